#include "package/manifest/internal/link.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "package/manifest/manifest.hpp"
#include "support/peer.hpp"

namespace moltravine::package {
namespace {

TEST(CheckLinkUrl, RebuildsAcceptedUrls) {
  struct Case {
    std::string_view input;
    std::string_view rebuilt;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM./Docs?q=1#Top", "https://example.com/Docs?q=1#Top"},
      {"https://example.com", "https://example.com/"},
      {"https://example.com?x=1", "https://example.com/?x=1"},
      {"https://example.com#a", "https://example.com/#a"},
      {"https://example.0xyz", "https://example.0xyz/"},
      {"https://localhost.example.com", "https://localhost.example.com/"},
      {"https://example.com/...x", "https://example.com/...x"},
      {"https://example.com/a.b", "https://example.com/a.b"},
      {"https://example.com/%41%2e%2E%2e", "https://example.com/%41%2e%2E%2e"},
  };
  for (const auto& c : cases) {
    auto r = check_link_url(c.input);
    ASSERT_TRUE(r) << c.input << ": " << link_problem_code(r.error());
    EXPECT_EQ(*r, c.rebuilt);
  }
  std::string exact = "https://example.com/" + std::string(2048 - 20, 'a');
  ASSERT_EQ(exact.size(), 2048u);
  EXPECT_TRUE(check_link_url(exact));
}

TEST(CheckLinkUrl, RefusesWithTheFirstProblem) {
  struct Case {
    std::string input;
    std::string_view code;
  };
  const Case cases[] = {
      {"https://example.com/" + std::string(2029, 'a'), "too_long"},
      {"https://example.com/a b", "bad_byte"},
      {"https://b\xC3\xBC" "cher.example", "bad_byte"},
      {"https://example.com/a\\b", "backslash"},
      {"https://example.com/{x}", "unsafe_char"},
      {"https://example.com/^", "unsafe_char"},
      {"https://example.com/%4", "bad_escape"},
      {"https://example.com/%zz", "bad_escape"},
      {"http://example.com", "scheme"},
      {"example.com", "scheme"},
      {"https:example.com", "slashes"},
      {"https:///path", "empty_host"},
      {"https://./", "empty_host"},
      {"https://user@example.com", "userinfo"},
      {"https://example.com:443", "port"},
      {"https://exa_mple.example", "host_chars"},
      {"https://" + std::string(250, 'a') + ".com", "host_too_long"},
      {"https://a..example", "empty_label"},
      {"https://" + std::string(64, 'a') + ".example", "label_too_long"},
      {"https://-a.example", "label_hyphen"},
      {"https://10.0.0.1", "numeric_host"},
      {"https://example.123", "numeric_host"},
      {"https://example.0x1f", "numeric_host"},
      {"https://example.0x", "numeric_host"},
      {"https://localhost", "reserved_host"},
      {"https://printer.local", "reserved_host"},
      {"https://x.internal", "reserved_host"},
      {"https://a.b.localhost", "reserved_host"},
      {"https://intranet", "single_label"},
      {"https://example.com/a%2Fb", "encoded_slash"},
      {"https://example.com/?a=%5C", "encoded_slash"},
      {"https://example.com/a/%2E%2e/b", "dot_segment"},
      {"https://example.com/?p=..", "dot_segment"},
      {"https://example.com/a/./b", "dot_segment"},
  };
  for (const auto& c : cases) {
    auto r = check_link_url(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(link_problem_code(r.error()), c.code) << c.input;
  }
}

TEST(CheckLinkUrl, ManifestErrorNamesTheKey) {
  auto m = parse_manifest(
      "name=G\nengine.api=1\nengine.minor=24\nengine.entry=main.js\nengine.link.docs=https://example.com:8443/\n");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "moltravine.txt engine.link.docs: the link names a port (links use https's own) (port)");
  EXPECT_EQ(link_error("engine.link.x", LinkProblem::UnsafeChar).message(),
            "moltravine.txt engine.link.x: the link holds one of \" < > ` { } | ^ (unsafe_char)");
  // A refused 17th link fails during the scan, before any count rule.
  std::string text = "name=G\nengine.api=1\nengine.entry=main.js\n";
  for (int i = 0; i < 16; ++i) text += "engine.link.l" + std::to_string(i) + "=https://example.com/\n";
  auto seventeenth = parse_manifest(text + "engine.link.bad=https://intranet/\n");
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().message(),
            "moltravine.txt engine.link.bad: the link has a host without a dot (single_label)");
}

// Every accepted URL of a hostile corpus must be, to Node's WHATWG URL, an https URL with the
// same host and no port or user.
TEST(CheckLinkUrl, AcceptedUrlsParseInNode) {
  const std::vector<std::string> prefixes = {"https://", "HTTPS://", "https:/", "https:", "http://", "https://user@",
                                             "https://user:pw@", "hTtPs://"};
  const std::vector<std::string> hosts = {
      "example.com", "EXAMPLE.COM", "example.com.", "a-b.example", "xn--bcher-kva.example", "1.2.3.4", "example.1",
      "0x7f.0x1", "example.0xg", "[::1]", "localhost", "a.local", "a..b", ".example.com", "-a.com", "a-.com",
      "exa%41mple.com", "example.com:443", "example.com:", "a.b.c.d.e.f", "ex_ample.com", "com", "a.b1", "1a.b2c"};
  const std::vector<std::string> rests = {
      "", "/", "/a/b", "/a/../b", "/a/%2e%2E/b", "/a/.%2e", "/%2F", "/%5c", "/%2", "/%41", "?q=1", "?q=..&r=.",
      "?a/./b", "#frag", "#/../x", "/a?b#c", "/A/B?C=D#E", "/~!$&'()*+,;=:@", "/%00", "//x", "/.../a", "/a b",
      "/\"", "/<", "/é", "/a\\b", "?%2e", "/;..", "/x/..;/y"};
  std::mt19937 rng(611);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::vector<std::string> corpus;
  for (int i = 0; i < 12000; ++i) corpus.push_back(pick(prefixes) + pick(hosts) + pick(rests) + pick(rests));
  std::vector<std::string> accepted;
  std::string input;
  for (const auto& url : corpus) {
    if (auto r = check_link_url(url)) {
      accepted.push_back(*r);
      input += *r + "\n";
    }
  }
  ASSERT_GT(accepted.size(), 300u);
  auto node = test::run_peer(
      "node -e '"
      "const lines = require(\"fs\").readFileSync(0, \"utf8\").split(\"\\n\").slice(0, -1);"
      "for (const l of lines) { try { const u = new URL(l);"
      " console.log([u.protocol, u.hostname, u.port, u.username, u.password].join(\"\\t\")); }"
      " catch (e) { console.log(\"ERROR\"); } }'",
      input);
  ASSERT_EQ(node.status, 0) << "node is needed for this test";
  std::istringstream out(node.output);
  std::string line;
  for (const auto& url : accepted) {
    ASSERT_TRUE(std::getline(out, line));
    size_t host_start = 8;
    size_t host_end = url.find_first_of("/?#", host_start);
    std::string host = url.substr(host_start, host_end - host_start);
    EXPECT_EQ(line, "https:\t" + host + "\t\t\t") << url;
  }
}

TEST(CheckLinkUrl, NoCrashOnArbitraryBytes) {
  std::mt19937 rng(7);
  const std::string alphabet = "htps:/.%2eEfFcC5@?#&=-x0a\\\" \x80\xff";
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    size_t n = rng() % 40;
    for (size_t k = 0; k < n; ++k) s.push_back(alphabet[rng() % alphabet.size()]);
    if (rng() % 2) s = "https://" + s;
    (void)check_link_url(s);
  }
}

}  // namespace
}  // namespace moltravine::package
