// Signed request state: tokens, answers, and when input may be asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"
#include "crypto/hmac.hpp"
#include "mcp/request_state.hpp"
#include "mcp/internal/test_support.hpp"

namespace moltravine::mcp {
namespace {

using json::JsonValue;
using namespace test;

// A token made the way an independent client would check it: HMAC-SHA-256 of the payload text.
std::string make_token(std::span<const uint8_t, 32> key, std::string_view payload) {
  // The MAC is computed from the raw key with hmac_sha256 rather than through StateKey. A match
  // therefore proves the issued token is plain HMAC-SHA-256 over the payload text.
  auto mac = crypto::hmac_sha256(key, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  return b64(payload) + "." + crypto::to_base64(mac);
}

// The lowercase hex SHA-256 of "stdio" is what the payload's "p" member holds for the
// standard-input principal.
std::string stdio_digest() { return base::hex_lower(*crypto::sha256_digest(std::string_view("stdio"))); }

TEST(RequestState, IssuedTokensVerifyForTheSameRequestOnly) {
  const auto key = test_key(7);
  ServerConfig config(key, "moltravine-tools");
  const uint64_t now = 1'800'000'000;
  const std::string fingerprint = request_fingerprint("tools/call", "t", parse(R"({"a":1,"b":2})"));
  InputRequired required;
  // The two questions are added out of key order, "k1" before "a0", so the test can tell handler
  // order from key order.
  required.requests.push_back({"k1", "first?", parse(R"({"type":"object"})")});
  required.requests.push_back({"a0", "second?", parse("true")});
  required.state = parse(R"({"step":3})");
  // A capabilities object with an empty "elicitation" object grants form mode, matching the true
  // passed alongside it.
  auto issued = build_input_required(config, per_request("{}", R"({"elicitation":{}})"), true, "tools/call",
                                     fingerprint, std::move(required), now);
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->kind, ResultKind::InputRequired);
  // "inputRequests" is written in key order, a0 before k1, while the payload's "k" below keeps the
  // handler's order, k1 then a0.
  EXPECT_EQ(text_of(issued->members.at("inputRequests")),
            R"({"a0":{"method":"elicitation/create","params":{"message":"second?","mode":"form","requestedSchema":true}},)"
            R"("k1":{"method":"elicitation/create","params":{"message":"first?","mode":"form","requestedSchema":{"type":"object"}}}})");
  const std::string token = issued->members.at("requestState").as_string();

  // The payload is what the token says it is, signed with the key.
  const std::string payload_text = R"({"d":")" + fingerprint + R"(","k":["k1","a0"],"m":"tools/call","p":")" +
                                   stdio_digest() + R"(","s":{"step":3},"x":1800000900})";
  EXPECT_EQ(token, make_token(key, payload_text));

  // Builds a per-request context with the given method and principal, then returns "ok" or the
  // refusal message.
  auto check = [&](std::string_view method, std::string_view fp, std::string_view principal, uint64_t at,
                   std::string_view params, const ServerConfig& with) {
    RequestContext context = per_request(params);
    context.method = std::string(method);
    context.principal = std::string(principal);
    auto admitted = check_request_state(with, std::move(context), fp, at);
    return admitted ? std::string("ok") : admitted.error().message;
  };
  const std::string params = R"({"requestState":")" + token + R"("})";
  const std::string refused = "requestState is invalid or expired";
  // The expiry second itself still verifies; one second later the token is refused.
  EXPECT_EQ(check("tools/call", fingerprint, "stdio", now + 900, params, config), "ok");
  EXPECT_EQ(check("tools/call", fingerprint, "stdio", now + 901, params, config), refused);
  EXPECT_EQ(check("resources/read", fingerprint, "stdio", now, params, config), refused);
  EXPECT_EQ(check("tools/call", request_fingerprint("tools/call", "t", parse(R"({"a":1,"b":3})")), "stdio", now,
                  params, config),
            refused);
  // Reordered arguments give the same fingerprint, because the compact JSON writes keys in order.
  EXPECT_EQ(check("tools/call", request_fingerprint("tools/call", "t", parse(R"({"b":2,"a":1})")), "stdio", now,
                  params, config),
            "ok");
  // Another principal gives a different digest in "p", so the token is refused.
  EXPECT_EQ(check("tools/call", fingerprint, "other", now, params, config), refused);
  // A config with a different key stands for a new process; tokens issued before the restart do
  // not verify.
  ServerConfig restarted(test_key(8), "moltravine-tools");
  EXPECT_EQ(check("tools/call", fingerprint, "stdio", now, params, restarted), refused);
}

TEST(RequestState, RefusesMalformedTokens) {
  const auto key = test_key(1);
  ServerConfig config(key, "moltravine-tools");
  const uint64_t now = 1000;
  const std::string fp = request_fingerprint("tools/call", "t", parse("{}"));
  const std::string good_payload =
      R"({"d":")" + fp + R"(","k":["q"],"m":"tools/call","p":")" + stdio_digest() + R"(","s":null,"x":1000})";
  const std::string good = make_token(key, good_payload);
  // Rewrites only the expiry text and signs the result again. Each such case passes the MAC check
  // and tests expiry reading alone.
  auto with_x = [&](std::string_view x) {
    std::string p = good_payload;
    // 8 is the length of "x":1000 including its quotes.
    p.replace(p.find("\"x\":1000"), 8, "\"x\":" + std::string(x));
    return make_token(key, p);
  };
  const std::string dot = good.substr(0, good.find('.'));
  const std::string mac = good.substr(good.find('.') + 1);
  std::string flipped = good;
  // Alters one character inside the MAC text, so the decoded tag no longer matches or fails to
  // decode.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  struct Case {
    std::string state_json;
    std::string expected;
  };
  const std::string refused = "requestState is invalid or expired";
  const Case cases[] = {
      {"\"" + good + "\"", "ok"},
      {"5", "requestState must be a string"},
      {"\"" + dot + mac + "\"", refused},                    // no "."
      {"\"" + good + ".\"", refused},                         // a second "." in the MAC part
      {"\"" + dot + ". " + mac + "\"", refused},
      {"\"" + flipped + "\"", refused},
      {"\"" + with_x("999") + "\"", refused},                  // the second before now
      {"\"" + with_x("1000.0") + "\"", refused},
      {"\"" + with_x("\"1000\"") + "\"", refused},
      {"\"" + with_x("18446744073709551616") + "\"", refused},
      {"\"" + make_token(key, "[1]") + "\"", refused},
      {"\"" + make_token(key, "\xff") + "\"", refused},
      {"\"" + std::string(262145, 'A') + "\"", refused},
  };
  for (const auto& c : cases) {
    auto admitted = check_request_state(config, per_request("{\"requestState\":" + c.state_json + "}"), fp, now);
    EXPECT_EQ(admitted ? std::string("ok") : admitted.error().message, c.expected) << c.state_json.substr(0, 80);
  }
  // URL-safe characters are not base64 here.
  std::string url_safe = good;
  // Checked only when the token actually contains '+' or '/'. Otherwise the rewrite leaves it
  // unchanged and still valid.
  for (char& ch : url_safe) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  if (url_safe != good) {
    EXPECT_FALSE(check_request_state(config, per_request("{\"requestState\":\"" + url_safe + "\"}"), fp, now));
  }
  // Handshake mode does not look at the token at all.
  RequestContext handshake = per_request(R"({"requestState":5,"inputResponses":7})");
  handshake.mode = RevisionMode::Handshake;
  EXPECT_TRUE(check_request_state(config, std::move(handshake), fp, now));
}

TEST(RequestState, ReadsAnswersForTheTokensKeysOnly) {
  const auto key = test_key(2);
  ServerConfig config(key, "moltravine-tools");
  const std::string fp = request_fingerprint("tools/call", "t", parse("{}"));
  // The token asks for "K" only, since the number 1 in "k" is skipped. Its state is 7 and it
  // expires at second 5, which is exactly the check time below.
  const std::string token = make_token(
      key, R"({"d":")" + fp + R"(","k":["K",1],"m":"tools/call","p":")" + stdio_digest() + R"(","s":7,"x":5})");
  struct Case {
    std::string responses;
    std::string expected;  // the answers as "key:action:content", or the error
  };
  const Case cases[] = {
      {R"({"K":{"action":"accept"}})", "K:accept:{} state 7"},
      {R"({"K":{"action":"accept","content":null}})", "K:accept:{} state 7"},
      {R"({"K":{"action":"accept","content":{"b":1}}})", R"(K:accept:{"b":1} state 7)"},
      {R"({"K":{"action":"decline","content":5}})", "K:decline:{} state 7"},
      {R"({"K":{"action":"accept","content":[]}})", "elicitation content must be an object"},
      {R"({"K":{"action":"Accept"}})", "each input response needs action accept, decline or cancel"},
      {R"({"K":"accept"})", "each input response needs action accept, decline or cancel"},
      {R"({"other":{"action":"nonsense"}})", " state 7"},
      {R"([1])", " state 7"},
  };
  // Each row sends the same valid token and prints the answers as key:action:content, then the
  // state.
  for (const auto& c : cases) {
    auto admitted = check_request_state(
        config, per_request(R"({"requestState":")" + token + R"(","inputResponses":)" + c.responses + "}"), fp, 5);
    std::string got;
    if (!admitted) {
      got = admitted.error().message;
    } else {
      for (const auto& [k, r] : admitted->input_responses) {
        const char* action = r.action == InputAction::Accept ? "accept" : r.action == InputAction::Decline ? "decline" : "cancel";
        got += k + ":" + action + ":" + text_of(json::JsonValue(r.content));
      }
      got += " state " + text_of(*admitted->state);
    }
    EXPECT_EQ(got, c.expected) << c.responses;
  }
}

TEST(RequestState, InputRequiredNeedsPerRequestModeAndFormElicitation) {
  ServerConfig config(test_key(3), "moltravine-tools");
  // The form flag is derived from the context the way a caller would derive it. Time 0 and
  // fingerprint "d" are enough here.
  auto build = [&](RequestContext context, size_t questions) {
    InputRequired required;
    for (size_t i = 0; i < questions; ++i) required.requests.push_back({"q", "?", JsonValue()});
    bool form = allows_form_elicitation(context);
    auto outcome = build_input_required(config, context, form, "tools/call", "d", std::move(required), 0);
    if (!outcome) {
      return std::to_string(outcome.error().code) + " " + outcome.error().message +
             (outcome.error().data ? " " + text_of(*outcome.error().data) : "");
    }
    std::string members;
    for (const auto& [k, v] : outcome->members) members += k + " ";
    return members;
  };
  RequestContext handshake = per_request("{}");
  handshake.mode = RevisionMode::Handshake;
  handshake.revision = "2025-06-18";
  EXPECT_EQ(build(handshake, 1),
            "-32603 This request needs the user's input, which clients of revision 2025-06-18 cannot provide");
  const std::string missing = "-32021 This request needs the elicitation capability (form mode) "
                              R"({"requiredCapabilities":{"elicitation":{"form":{}}}})";
  // Missing elicitation, a url-only object and a non-object value all give -32021 with the
  // required capability.
  EXPECT_EQ(build(per_request("{}", "{}"), 1), missing);
  EXPECT_EQ(build(per_request("{}", R"({"elicitation":{"url":{}}})"), 1), missing);
  EXPECT_EQ(build(per_request("{}", R"({"elicitation":true})"), 1), missing);
  // Only the presence of "form" is checked, so false still allows questions.
  EXPECT_EQ(build(per_request("{}", R"({"elicitation":{"form":false}})"), 1), "inputRequests requestState ");
  EXPECT_EQ(build(per_request("{}", R"({"elicitation":{}})"), 1), "inputRequests requestState ");
  // Zero questions need no capability and produce only a token.
  EXPECT_EQ(build(per_request("{}", "{}"), 0), "requestState ");
}


}  // namespace
}  // namespace moltravine::mcp
