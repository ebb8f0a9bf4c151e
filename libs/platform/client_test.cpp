/*
 * Tests the request layers of the platform client against a ScriptedClient, whose transport hands
 * back queued answers in order and records every request it was given, and which also collects the
 * rate-limit waits and notice lines. Each test queues its answers first, then makes one or more
 * calls and checks both the result and what actually reached the transport. Every test builds its
 * own ScriptedClient, so the retry budget, jitter state and token cell start fresh each time.
 */
#include "platform/client.hpp"

#include <gtest/gtest.h>

#include "platform/internal/scripted_transport.hpp"

namespace moltravine::platform {
namespace {

using test::header_of;
using test::ScriptedClient;

// Only the path is set; every other field keeps its default, so the retry tests set `replayable`
// themselves.
net::HttpRequest get(std::string path) {
  net::HttpRequest r;
  r.path = std::move(path);
  return r;
}

// The prefix check is case-sensitive and needs the trailing slash: "/api" and "/API/v1" are
// refused while a bare "/ws/" passes. A refused path must reach the transport zero times, which
// the sent count checks.
TEST(SendApiRequest, PathsOutsideTheApiAreRefusedBeforeSending) {
  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {"/ws/v1/game-upload", true}, {"/api/v1/me/github-games/upload", true}, {"/ws/", true},
      {"/api", false},              {"/wss/x", false},                       {"api/v1/x", false},
      {"/API/v1", false},           {"", false},
  };
  for (const auto& c : cases) {
    // A fresh client per case, so the sent count of one path never includes another path's
    // request.
    ScriptedClient s;
    s.transport->answer(200);
    auto r = send_api_request(s.client, get(c.path), core::new_cancellation_token());
    EXPECT_EQ(r.has_value(), c.allowed) << c.path;
    EXPECT_EQ(s.transport->sent.size(), c.allowed ? 1u : 0u) << c.path;
    if (!c.allowed) {
      EXPECT_EQ(r.error().kind, SdkErrorKind::Invalid);
      EXPECT_EQ(to_display_text(r.error()), "request paths start with /api/ or /ws/");
    }
  }
}

// Three holders are compared: a real token, an empty-text token and none at all. An empty text
// still counts as a token and yields "Bearer " with nothing after it.
TEST(SendApiRequest, BearerHeaderFromTheHolder) {
  ScriptedClient with("t0k");
  with.transport->answer(200);
  net::HttpRequest r = get("/api/x");
  r.headers = {{"authorization", "old"}, {"Authorization", "Caps"}, {"accept", "a"}};
  ASSERT_TRUE(send_api_request(with.client, r, core::new_cancellation_token()));
  // Only the lower-case name is replaced; the new pair goes last.
  EXPECT_EQ(with.transport->sent[0].headers,
            (net::HeaderList{{"Authorization", "Caps"}, {"accept", "a"}, {"authorization", "Bearer t0k"}}));

  ScriptedClient empty_text("");
  empty_text.transport->answer(200);
  ASSERT_TRUE(send_api_request(empty_text.client, get("/api/x"), core::new_cancellation_token()));
  EXPECT_EQ(header_of(empty_text.transport->sent[0], "authorization"), "Bearer ");

  ScriptedClient none(std::nullopt);
  none.transport->answer(401);
  auto answer = send_api_request(none.client, get("/api/x"), core::new_cancellation_token());
  ASSERT_TRUE(answer);  // a request without a token gets its 401 back
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(header_of(none.transport->sent[0], "authorization"), "<none>");
}

// The first call never uses the queued 200. The 401 makes MemoryTokenHolder empty its cell, which
// still holds "t0k", and answer NoCredential, so send_api_request fails without resending. The 200
// then answers the next request.
TEST(SendApiRequest, RejectedTokenSignsTheClientOut) {
  ScriptedClient s("t0k");
  s.transport->answer(401);
  s.transport->answer(200);
  auto r = send_api_request(s.client, get("/api/x"), core::new_cancellation_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SdkErrorKind::SignedOut);
  EXPECT_EQ(to_display_text(r.error()), "no valid Moltravine credential");
  // The cell is shared with the holder, and its being empty is what makes the following request go
  // without authorization.
  EXPECT_FALSE(s.cell->token);
  // The next request goes without authorization.
  ASSERT_TRUE(send_api_request(s.client, get("/api/y"), core::new_cancellation_token()));
  EXPECT_EQ(header_of(s.transport->sent[1], "authorization"), "<none>");
}

// A holder whose token is replaced while the request is out, as another part of the program
// would after a renewed sign-in.
class ReplacingHolder final : public AccessTokenHolder {
 public:
  // inner_ and cell_ point at the same cell, so writing "fresh" before delegating makes the inner
  // holder see a token other than the rejected one and answer UseCurrentToken.
  explicit ReplacingHolder(std::shared_ptr<TokenCell> cell) : inner_(cell), cell_(std::move(cell)) {}
  std::optional<std::string> current_token() override { return inner_.current_token(); }
  RefreshOutcome refresh(std::string_view rejected, const core::CancellationToken& cancel) override {
    cell_->token = "fresh";
    return inner_.refresh(rejected, cancel);
  }

 private:
  MemoryTokenHolder inner_;
  std::shared_ptr<TokenCell> cell_;
};

TEST(SendApiRequest, ReplacedTokenIsTriedOnce) {
  ScriptedClient s("old");
  s.client.token_holder = std::make_shared<ReplacingHolder>(s.cell);
  s.transport->answer(401);
  s.transport->answer(401);
  auto r = send_api_request(s.client, get("/api/x"), core::new_cancellation_token());
  ASSERT_TRUE(r);  // the second 401 is an answer, not a second refresh
  EXPECT_EQ(r->status, 401);
  ASSERT_EQ(s.transport->sent.size(), 2u);
  EXPECT_EQ(header_of(s.transport->sent[0], "authorization"), "Bearer old");
  EXPECT_EQ(header_of(s.transport->sent[1], "authorization"), "Bearer fresh");
}

// Always reports token "t", so every 401 reaches refresh, then answers one fixed outcome; one loop
// can then cover every outcome except UseCurrentToken.
class FixedOutcome final : public AccessTokenHolder {
 public:
  explicit FixedOutcome(RefreshOutcome o) : outcome_(o) {}
  std::optional<std::string> current_token() override { return "t"; }
  RefreshOutcome refresh(std::string_view, const core::CancellationToken&) override { return outcome_; }

 private:
  RefreshOutcome outcome_;
};

TEST(SendApiRequest, RefreshOutcomes) {
  struct Case {
    RefreshOutcome outcome;
    std::optional<SdkErrorKind> kind;  // none: the 401 comes back
    std::string message;
  };
  const Case cases[] = {
      {RefreshOutcome::KeepAnswer, std::nullopt, ""},
      {RefreshOutcome::NoCredential, SdkErrorKind::SignedOut, "no valid Moltravine credential"},
      {RefreshOutcome::TermsPending, SdkErrorKind::TermsRequired, "the player must accept the current terms"},
      {RefreshOutcome::AccountChanged, SdkErrorKind::SignedOut, "the credential now belongs to another account"},
  };
  for (const auto& c : cases) {
    ScriptedClient s;
    s.client.token_holder = std::make_shared<FixedOutcome>(c.outcome);
    s.transport->answer(401);
    auto r = send_api_request(s.client, get("/api/x"), core::new_cancellation_token());
    if (!c.kind) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 401);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.kind);
    EXPECT_EQ(r.error().message, c.message);
    // Errors made from a refresh outcome carry no status, so their display text is the message
    // alone, without "(401)".
    EXPECT_FALSE(r.error().status);
  }
}

// A token cancelled before the call wins over the queued 200. The answer queue is cleared
// afterwards, whether or not that 200 was taken, so the transport failure is the only answer left.
TEST(SendOnce, CancelledTokenWinsAndTransportErrorsMap) {
  ScriptedClient s;
  s.transport->answer(200);
  auto token = core::new_cancellation_token();
  token.cancel();
  auto r = send_api_request(s.client, get("/api/x"), token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SdkErrorKind::Cancelled);
  EXPECT_EQ(r.error().message, "request cancelled");

  s.transport->answers.clear();
  s.transport->answers.push_back(std::unexpected(net::TransportError::failed("request timed out")));
  auto t = send_api_request(s.client, get("/api/x"), core::new_cancellation_token());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, SdkErrorKind::Transport);
  // The text after "transport failed: " is the transport error's own display text, passed through
  // sdk_error_from_transport unchanged.
  EXPECT_EQ(to_display_text(t.error()), "transport failed: request timed out");
}

// rate_limit_wait_seconds: "0" becomes 1, "+7" is accepted, 121 is capped to 120, and fractions,
// negatives, empty text and even an HTTP date all fall back to 10. Only the first Retry-After
// counts, whatever its case: "3" beats the later "50".
TEST(RetryRateLimited, WaitTable) {
  struct Case {
    net::HeaderList headers;
    int64_t wait;
  };
  const Case cases[] = {
      {{{"retry-after", "0"}}, 1},          {{{"retry-after", "+7"}}, 7},
      {{{"retry-after", "121"}}, 120},      {{{"retry-after", "120"}}, 120},
      {{{"retry-after", "2.5"}}, 10},       {{{"retry-after", "-1"}}, 10},
      {{{"retry-after", ""}}, 10},          {{{"retry-after", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 10},
      {{}, 10},                             {{{"Retry-After", "3"}, {"retry-after", "50"}}, 3},
  };
  for (const auto& c : cases) {
    ScriptedClient s;
    // One 429 and then a 200, so exactly one wait is recorded and the notice holds that wait once.
    s.transport->answer(429, "", c.headers);
    s.transport->answer(200, "ok");
    auto r = retry_rate_limited(s.client, get("/api/x"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(s.waits.size(), 1u);
    EXPECT_EQ(s.waits[0].count(), c.wait);
    EXPECT_EQ(s.notices, "moltravine: rate limited; waiting " + std::to_string(c.wait) + "s as Retry-After asks\n");
  }
}

// Six 429s give six sends and six waits: the sixth 429 is waited out as well before the call
// fails.
TEST(RetryRateLimited, SixAttemptsAtMost) {
  ScriptedClient s;
  for (int i = 0; i < 6; ++i) s.transport->answer(429, "", {{"retry-after", "2"}});
  auto r = retry_rate_limited(s.client, get("/api/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_display_text(r.error()), "still rate limited after six attempts");
  EXPECT_EQ(s.transport->sent.size(), 6u);
  EXPECT_EQ(s.waits.size(), 6u);

  // The sixth attempt succeeds here, so only five waits occur. Each 429 without a header is waited
  // out for 10 s, as the table above shows.
  ScriptedClient last;
  for (int i = 0; i < 5; ++i) last.transport->answer(429);
  last.transport->answer(200);
  auto ok = retry_rate_limited(last.client, get("/api/x"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(last.waits.size(), 5u);
  // Every attempt carried the whole request.
  for (const auto& sent : last.transport->sent) EXPECT_EQ(sent.path, "/api/x");
}

// Without a sleeper, even a replayable 503 comes back after one send, and the budget of 5 is
// neither spent nor refilled.
TEST(SendWithRetries, WithoutASleeperEachRequestGoesOnce) {
  ScriptedClient s;
  s.client.retry_budget = 5;
  s.transport->answer(503);
  net::HttpRequest r = get("/api/x");
  r.replayable = true;
  auto answer = send_with_retries(s.client, r, core::new_cancellation_token());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(s.transport->sent.size(), 1u);
  EXPECT_EQ(s.client.retry_budget, 5u);
}

// Records each delay it is asked for and always reports that the wait finished, so no retry is cut
// short and no real time passes.
class RecordingSleeper final : public Sleeper {
 public:
  std::vector<std::chrono::milliseconds> slept;
  bool sleep(std::chrono::milliseconds d, const core::CancellationToken&) override {
    slept.push_back(d);
    return true;
  }
};

// 503, then a reset, then 200: two retries with base delays of 500 ms and 1000 ms. The budget
// starts at the default of 16, loses one per retry and gains one back on success.
TEST(SendWithRetries, BackOffWithJitterAndBudget) {
  auto sleeper = std::make_shared<RecordingSleeper>();
  ClientSettings settings;
  settings.sleeper = sleeper;
  ScriptedClient s("t", settings);
  s.transport->answer(503);
  s.transport->answers.push_back(std::unexpected(net::TransportError::failed("reset")));
  s.transport->answer(200);
  net::HttpRequest r = get("/api/x");
  r.replayable = true;
  auto answer = send_with_retries(s.client, r, core::new_cancellation_token());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // 500 ms and 1000 ms, each scaled by 0.5 + (x mod 1000) / 2000 along the xorshift sequence that
  // starts at 0x9e3779b9.
  uint32_t x = 0x9e3779b9u;
  std::vector<int64_t> expected;
  // The state advances once per delay, so the second delay uses the state left by the first, as
  // the client's sequence does.
  for (int64_t base : {500, 1000}) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    expected.push_back(static_cast<int64_t>(static_cast<double>(base) * (0.5 + (x % 1000) / 2000.0)));
  }
  ASSERT_EQ(sleeper->slept.size(), 2u);
  EXPECT_EQ(sleeper->slept[0].count(), expected[0]);
  EXPECT_EQ(sleeper->slept[1].count(), expected[1]);
  EXPECT_EQ(s.client.retry_budget, 15u);  // two down, one up

  // A Retry-After above max_delay is handed back unchanged; one within it is the delay.
  ScriptedClient far("t", settings);
  far.transport->answer(429, "", {{"retry-after", "31"}});
  auto r2 = send_with_retries(far.client, r, core::new_cancellation_token());
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 429);
  EXPECT_EQ(far.transport->sent.size(), 1u);
  // The sleeper is shared by all three clients, so its earlier record is cleared before the next
  // count.
  sleeper->slept.clear();
  // A Retry-After of 2 s replaces the computed back-off. With max_attempts 3 there are three sends
  // and two sleeps, and the third 429 is the answer.
  ScriptedClient near("t", settings);
  near.transport->answer(429, "", {{"retry-after", "2"}});
  near.transport->answer(429, "", {{"retry-after", "2"}});
  near.transport->answer(429, "", {{"retry-after", "2"}});
  auto r3 = send_with_retries(near.client, r, core::new_cancellation_token());
  ASSERT_TRUE(r3);
  EXPECT_EQ(near.transport->sent.size(), 3u);  // max_attempts
  EXPECT_EQ(sleeper->slept, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(2)}));
}

// The name is lower-cased first and then every pair with exactly that name is dropped; this is why
// "Authorization" survived in BearerHeaderFromTheHolder.
TEST(WithHeader, ReplacesEveryEarlierPair) {
  net::HttpRequest r;
  r.headers = {{"accept", "a"}, {"x", "1"}, {"accept", "b"}};
  r = with_header(std::move(r), "Accept", "json");
  EXPECT_EQ(r.headers, (net::HeaderList{{"x", "1"}, {"accept", "json"}}));
}

// An empty text gives one "%2E", and a dot is encoded only when the whole text is dots. Multi-byte
// input is encoded byte by byte, and "%" itself is encoded. game_endpoint_path encodes only the id
// and leaves the tail's "?" and space alone.
TEST(PercentEncodeSegment, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "%2E"},          {".", "%2E"},         {"..", "%2E%2E"},       {"...", "%2E%2E%2E"},
      {"a.b", "a.b"},       {"a/b", "a%2Fb"},     {"a b", "a%20b"},       {"\xC3\xA9", "%C3%A9"},
      {"-.:@_~", "-.:@_~"}, {"?&=#%", "%3F%26%3D%23%25"}, {"Az09", "Az09"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_segment(c.in), c.out) << c.in;
  EXPECT_EQ(game_endpoint_path("my game", "remote-objects/missing?x=a b"),
            "/api/v1/me/github-games/my%20game/remote-objects/missing?x=a b");
  EXPECT_EQ(remote_object_path("abcdef", true), "ab/abcdef.z");
  // With a one-character hash the prefix is just that character.
  EXPECT_EQ(remote_object_path("a", false), "a/a");
}

// 128 characters pass and 129 fail; the empty id, percent-encoded text and non-ASCII bytes fail
// too.
TEST(IsValidGameId, Table) {
  EXPECT_TRUE(is_valid_game_id("Game_1-x"));
  EXPECT_TRUE(is_valid_game_id(std::string(128, 'a')));
  EXPECT_FALSE(is_valid_game_id(std::string(129, 'a')));
  EXPECT_FALSE(is_valid_game_id(""));
  for (std::string bad : {"..", "a/b", "a?b", "a b", "a%2F", "\xC3\xA9"}) EXPECT_FALSE(is_valid_game_id(bad)) << bad;
}

}  // namespace
}  // namespace moltravine::platform
