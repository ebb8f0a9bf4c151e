#include "platform/upload.hpp"

#include <gtest/gtest.h>

#include "platform/internal/scripted_transport.hpp"

namespace moltravine::platform {
namespace {

using test::body_text;
using test::header_of;
using test::ScriptedClient;

const std::string kAdvice =
    ": serve large files from the game's own hosts as remote files (engine.remote.files= in moltravine.txt), or ask "
    "the platform to raise the game's limit";

json::JsonValue json_of(std::string_view text) { return parse_answer_body(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())); }

TEST(UploadRefusalMessage, Table) {
  struct Case {
    uint16_t status;
    std::string answer;
    std::string message;
  };
  const Case cases[] = {
      {403, R"({"code":"terms_acceptance_required","error":"x"})",
       "the account must accept the current Moltravine terms interactively; then publish again"},
      {403, R"({"code":"other","error":"nope"})", "upload refused (HTTP 403): nope"},
      {403, R"({"error":"nope"})", "upload refused (HTTP 403): nope"},
      {413, R"({"maxBytes":1.5e9})", "the bundle is over this game's upload limit of 1.5e9 bytes" + kAdvice},
      {413, R"({"maxBytes":10,"limitBytes":20})", "the bundle is over this game's upload limit of 10 bytes" + kAdvice},
      {413, R"({"maxBytes":"10","limitBytes":20})", "the bundle is over the hosting allowance (20 bytes left)" + kAdvice},
      {413, R"([1])", "the CDN refused a body this large; publish with --socket"},
      {413, "<html>", "the CDN refused a body this large; publish with --socket"},
      {507, "", "the platform has no room for uploads right now; try again later"},
      {500, R"({"message":"m"})", "upload refused (HTTP 500): "},
      {400, "{\"error\":\"line\\u001b]0;title\\u0007\"}", "upload refused (HTTP 400): line\\u{1b}]0;title\\u{7}"},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_refusal_message(c.status, json_of(c.answer)), c.message) << c.answer;
}

TEST(SocketOnlyMessage, ExplainsOnlyPastTheHttpLimit) {
  EXPECT_EQ(socket_only_message(94371840, ApiFailure{"boom"}), "boom");
  const std::string longer = socket_only_message(94371841, ApiFailure{"boom"});
  EXPECT_TRUE(longer.starts_with("boom. The bundle is 94371841 bytes (94.4 MB), past the about 100 MB the platform's "
                                 "CDN takes in one HTTP request, so it goes only over the upload socket: "))
      << longer;
  EXPECT_TRUE(longer.ends_with("which uploads them in parts of at most 64 MiB)"));
}

TEST(BundleUploadPath, Table) {
  struct Case {
    UploadTarget target;
    bool merge;
    std::string path;
  };
  const Case cases[] = {
      {{UploadTarget::Existing{"g-1"}}, false, "/api/v1/me/github-games/g-1/bundle"},
      {{UploadTarget::Existing{"g-1"}}, true, "/api/v1/me/github-games/g-1/bundle?mode=merge"},
      {{UploadTarget::New{"My Game/é"}}, false, "/api/v1/me/github-games/upload?displayName=My%20Game%2F%C3%A9"},
      {{UploadTarget::New{std::nullopt}}, false, "/api/v1/me/github-games/upload"},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_upload_path(c.target, c.merge), c.path);
}

TEST(UploadBundleHttp, RequestAndAnswers) {
  const std::vector<uint8_t> bundle = {0x1f, 0x8b, 0, 1, 2};
  ScriptedClient s("tok");
  s.transport->answer(201, "not json");
  auto r = upload_bundle_http(s.client, {UploadTarget::Existing{"g"}}, bundle, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  const auto& sent = s.transport->sent.at(0);
  EXPECT_EQ(sent.method, net::HttpMethod::Post);
  EXPECT_EQ(sent.headers, (net::HeaderList{{"content-type", "application/gzip"},
                                      {"accept", "application/json"},
                                      {"authorization", "Bearer tok"}}));
  EXPECT_EQ(sent.body, bundle);
  EXPECT_FALSE(sent.replayable);

  ScriptedClient refused;
  refused.transport->answer(429, "", {{"retry-after", "1"}});
  refused.transport->answer(413, R"({"limitBytes":7})");
  auto f = upload_bundle_http(refused.client, {UploadTarget::New{}}, bundle, false);
  ASSERT_FALSE(f);
  EXPECT_EQ(to_display_text(f.error()), "the bundle is over the hosting allowance (7 bytes left)" + kAdvice);
  EXPECT_EQ(refused.waits.size(), 1u);
  // Both attempts carried the whole bundle.
  EXPECT_EQ(refused.transport->sent.at(1).body, bundle);
}

struct PartRun {
  ScriptedClient s{"tok"};
  std::vector<uint64_t> acknowledged;
  std::expected<void, SdkError> run(const MissingObject& object, const std::vector<uint8_t>& bytes, uint64_t part) {
    return upload_remote_object(s.client, "game", object, bytes, part, core::new_cancellation_token(),
                                [this](uint64_t n) { acknowledged.push_back(n); });
  }
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : s.transport->sent) out.push_back(header_of(r, "content-range"));
    return out;
  }
};

std::vector<uint8_t> counting_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7);
  return v;
}

const std::string kSha(64, 'a');

TEST(UploadRemoteObject, PartsAndRanges) {
  PartRun p;
  const auto bytes = counting_bytes(700);
  p.s.transport->answer(202);
  p.s.transport->answer(202);
  p.s.transport->answer(201);
  ASSERT_TRUE(p.run({kSha, 700, 700, false}, bytes, 300));
  EXPECT_EQ(p.ranges(), (std::vector<std::string>{"bytes 0-299/700", "bytes 300-599/700", "bytes 600-699/700"}));
  EXPECT_EQ(p.acknowledged, (std::vector<uint64_t>{300, 600, 700}));
  const auto& first = p.s.transport->sent[0];
  EXPECT_EQ(first.method, net::HttpMethod::Put);
  EXPECT_EQ(first.path, "/api/v1/me/github-games/game/remote-objects/" + kSha);
  EXPECT_EQ(header_of(first, "x-remote-file-size"), "<none>");
  EXPECT_EQ(first.headers.front(), (std::pair<std::string, std::string>{"content-type", "application/octet-stream"}));
  EXPECT_EQ(header_of(first, "authorization"), "Bearer tok");
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 300, bytes.begin() + 600), *p.s.transport->sent[1].body);
}

TEST(UploadRemoteObject, ConflictResumesFromThePlatformsCount) {
  PartRun p;
  const auto bytes = counting_bytes(700);
  p.s.transport->answer(409, R"({"receivedBytes":450})");
  p.s.transport->answer(200);
  ASSERT_TRUE(p.run({kSha, 700, 700, false}, bytes, 300));
  EXPECT_EQ(p.ranges(), (std::vector<std::string>{"bytes 0-299/700", "bytes 450-699/700"}));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 450, bytes.end()), *p.s.transport->sent[1].body);
  EXPECT_EQ(p.acknowledged, (std::vector<uint64_t>{700}));
}

TEST(UploadRemoteObject, Failures) {
  struct Case {
    std::vector<std::pair<uint16_t, std::string>> answers;
    uint64_t size, part;
    size_t sent;
    std::string display;
  };
  const Case cases[] = {
      {{{202, ""}}, 100, 300, 1, "the platform took every part of aa/" + kSha + " without storing it"},
      {{{202, ""}, {202, ""}, {202, ""}}, 700, 300, 3, "the platform took every part of aa/" + kSha + " without storing it"},
      {{{409, R"({"receivedBytes":0})"}, {409, R"({"receivedBytes":0})"}, {409, R"({"receivedBytes":0})"},
        {409, R"({"error":"Try again","receivedBytes":0})"}},
       700, 300, 4, "Try again (409)"},
      {{{409, R"({"error":"Full.","receivedBytes":700})"}}, 700, 300, 1, "Full. (409)"},
      {{{409, R"({"receivedBytes":"5"})"}}, 700, 300, 1, "HTTP 409 (409)"},
      {{{409, "text"}}, 700, 300, 1, "text (409)"},
      {{{429, ""}}, 700, 300, 1, "HTTP 429 (429)"},
      {{{500, R"({"code":"boom","error":"down"})"}}, 700, 300, 1, "down (500 boom)"},
  };
  for (const auto& c : cases) {
    PartRun p;
    for (const auto& [status, body] : c.answers) p.s.transport->answer(status, body);
    auto r = p.run({kSha, c.size, c.size, false}, counting_bytes(c.size), c.part);
    ASSERT_FALSE(r) << c.display;
    EXPECT_EQ(to_display_text(r.error()), c.display);
    EXPECT_EQ(p.s.transport->sent.size(), c.sent) << c.display;
  }
}

TEST(UploadRemoteObject, SmallEmptyCompressedAndCappedParts) {
  PartRun empty;
  empty.s.transport->answer(200);
  ASSERT_TRUE(empty.run({kSha, 0, 0, false}, {}, 300));
  EXPECT_EQ(empty.ranges(), (std::vector<std::string>{"<none>"}));
  EXPECT_TRUE(empty.s.transport->sent[0].body->empty());

  PartRun packed;
  packed.s.transport->answer(201);
  ASSERT_TRUE(packed.run({kSha, 4096, 10, true}, counting_bytes(10), 300));
  EXPECT_EQ(packed.s.transport->sent[0].path, "/api/v1/me/github-games/game/remote-objects/" + kSha + ".z");
  EXPECT_EQ(header_of(packed.s.transport->sent[0], "x-remote-file-size"), "4096");
  EXPECT_EQ(packed.ranges(), (std::vector<std::string>{"<none>"}));

  // A 200 to the first of several parts stores the object at once.
  PartRun early;
  early.s.transport->answer(200);
  ASSERT_TRUE(early.run({kSha, 700, 700, false}, counting_bytes(700), 300));
  EXPECT_EQ(early.acknowledged, (std::vector<uint64_t>{700}));

  // Parts above 64 MiB are cut to 64 MiB.
  PartRun big;
  big.s.transport->answer(202);
  big.s.transport->answer(201);
  const uint64_t total = kMaxRemotePartBytes + 5;
  ASSERT_TRUE(big.run({kSha, total, total, false}, std::vector<uint8_t>(total), 1ull << 40));
  EXPECT_EQ(big.ranges(), (std::vector<std::string>{"bytes 0-67108863/67108869", "bytes 67108864-67108868/67108869"}));
}

}  // namespace
}  // namespace moltravine::platform
