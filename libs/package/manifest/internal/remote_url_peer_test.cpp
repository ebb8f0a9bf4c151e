// Base URLs of engine.remote.urls against two independent URL parsers: every URL the manifest
// accepts must mean the same scheme, host, port and path to Node's WHATWG URL (what the runtime
// fetches with) and to python3's urlsplit, and bracketed IPv6 hosts must be addresses that python3's
// ipaddress accepts.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "package/manifest/manifest.hpp"
#include "support/peer.hpp"

namespace moltravine::package {
namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> make_corpus() {
  const std::vector<std::string> schemes = {"https://", "HTTPS://", "http://", "HtTp://", "ftp://", "https:/", "https:"};
  const std::vector<std::string> hosts = {
      "example.com", "EXAMPLE.Com", "a-b.c0", "localhost", "LocalHost", "127.0.0.1", "[::1]", "[::]",
      "[2001:db8::1]", "[2001:DB8:0:0:0:0:0:1]", "[::ffff:1.2.3.4]", "[1:2:3:4:5:6:7::]", "[::1.2.3.4]",
      "[1::2:3:4:5:6:7]", "[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8:9]", "[::01.2.3.4]", "[fe80::1%25eth0]",
      "[12345::]", "[:1]", "[1:]", "1.2.3.4", "01.2.3.4", "1.2.3", "123", "0x7f.1", "999.1.1.1", "a.123", "a.0x1f", "0x", "1.2.3.4.5", "255.255.255.255", "256.1.1.1", "1e3.com", "a.1b",
      "xn--nxasmq6b.com", "a_b.com", "-a.com", "a-.com", "a..b", "", "user@host", "h%41", "ex ample.com",
      std::string(63, 'a') + ".com", std::string(64, 'a') + ".com", "a.b.c.d.e", "com.", "\xC3\xA9.com",
  };
  const std::vector<std::string> ports = {"", ":443", ":80", ":8080", ":0", ":65535", ":65536", ":080", ":", ":+1"};
  const std::vector<std::string> paths = {"", "/", "/Assets", "/a/b/", "/%41%zz", "/~x/+!$&'()*,;=:@", "/a/../b",
                                          "/./", "//x", "/a?b", "/a#f", "/\xC3\xA9", "/a b", "/a\\b", "/A/B/C",
                                          "/a.b/c..d/...", "/-._~"};
  std::vector<std::string> corpus;
  for (const auto& host : hosts) {
    for (const auto& port : {std::string(), std::string(":8443")}) corpus.push_back("https://" + host + port + "/Path");
    corpus.push_back("http://" + host + "/");
  }
  std::mt19937 rng(20261214);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  for (int i = 0; i < 6000; ++i) corpus.push_back(pick(schemes) + pick(hosts) + pick(ports) + pick(paths));
  return corpus;
}

TEST(RemoteUrlPeers, AcceptedUrlsAgreeWithNodeAndPython) {
  std::vector<RemoteUrl> accepted;
  std::string input;
  size_t refused = 0;
  for (const auto& text : make_corpus()) {
    auto url = parse_remote_base_url(text);
    if (!url) {
      ++refused;
      continue;
    }
    accepted.push_back(*url);
    input += text + "\n";
  }
  ASSERT_GT(accepted.size(), 250u);
  ASSERT_GT(refused, 300u);

  // Node: protocol, hostname, port ("" for the default), pathname; or ERROR.
  auto node = test::run_peer(
      "node -e '"
      "const lines = require(\"fs\").readFileSync(0, \"utf8\").split(\"\\n\").slice(0, -1);"
      "for (const l of lines) { try { const u = new URL(l);"
      " console.log([u.protocol, u.hostname, u.port, u.pathname].join(\"\\t\")); }"
      " catch (e) { console.log(\"ERROR\"); } }'",
      input);
  ASSERT_EQ(node.status, 0) << "node is needed for this test";
  // python3: scheme, hostname, port (or -), path; and for a bracketed host its compressed address.
  auto python = test::run_peer(std::string(test::python()) +
                                   " -c '"
                                   "import sys, ipaddress, urllib.parse\n"
                                   "for l in sys.stdin.read().split(\"\\n\")[:-1]:\n"
                                   "  s = urllib.parse.urlsplit(l)\n"
                                   "  h = s.hostname\n"
                                   "  v6 = ipaddress.IPv6Address(h).compressed if \":\" in h else \"-\"\n"
                                   "  print(\"\\t\".join([s.scheme, h, str(s.port) if s.port else \"-\", s.path, v6]))'",
                               input);
  ASSERT_EQ(python.status, 0) << "python3 is needed for this test";

  auto node_lines = split_lines(node.output);
  auto python_lines = split_lines(python.output);
  auto texts = split_lines(input);
  ASSERT_EQ(node_lines.size(), accepted.size());
  ASSERT_EQ(python_lines.size(), accepted.size());
  for (size_t i = 0; i < accepted.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const RemoteUrl& ours = accepted[i];
    if (ours.url == "platform") continue;
    // Our origin: scheme://host[:port].
    size_t scheme_end = ours.origin.find("://");
    std::string scheme = ours.origin.substr(0, scheme_end);
    std::string host_port = ours.origin.substr(scheme_end + 3);
    std::string host = host_port, port;
    if (size_t colon = host_port.rfind(':'); colon != std::string::npos && host_port.find(']', colon) == std::string::npos) {
      host = host_port.substr(0, colon);
      port = host_port.substr(colon + 1);
    }
    std::string path = ours.url.substr(ours.origin.size());

    std::istringstream n(node_lines[i]);
    std::string n_protocol, n_host, n_port, n_path;
    ASSERT_NE(node_lines[i], "ERROR");
    std::getline(n, n_protocol, '\t');
    std::getline(n, n_host, '\t');
    std::getline(n, n_port, '\t');
    std::getline(n, n_path, '\t');
    EXPECT_EQ(n_protocol, scheme + ":");
    EXPECT_EQ(n_port, port);
    if (!n_path.ends_with('/')) n_path += "/";
    EXPECT_EQ(n_path, path);

    std::istringstream p(python_lines[i]);
    std::string p_scheme, p_host, p_port, p_path, p_v6;
    std::getline(p, p_scheme, '\t');
    std::getline(p, p_host, '\t');
    std::getline(p, p_port, '\t');
    std::getline(p, p_path, '\t');
    std::getline(p, p_v6, '\t');
    EXPECT_EQ(p_scheme, scheme);
    if (!port.empty()) {
      EXPECT_EQ(p_port, port);
    }
    std::string p_full_path = p_path.empty() || !p_path.ends_with('/') ? p_path + "/" : p_path;
    EXPECT_EQ(p_full_path, path);

    if (host.starts_with('[')) {
      // Node writes the address compressed; ours keeps it as written, lower-cased.
      std::string literal = host.substr(1, host.size() - 2);
      EXPECT_EQ(p_host, literal);
      EXPECT_EQ("[" + p_v6 + "]", n_host);
    } else {
      EXPECT_EQ(n_host, host);
      EXPECT_EQ(p_host, host);
    }
  }
}

}  // namespace
}  // namespace moltravine::package
