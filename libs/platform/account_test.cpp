/*
 * Tests credential parsing from the three environment values, signing against an RFC 8032 vector,
 * the canonical challenge text, and the two-request key sign-in. The sign-in tests use a scripted
 * client: answers are queued on its transport ahead of time, and it records each request sent, so
 * the tests check both the outcome and the exact paths, headers and bodies. The same key pair
 * built by `credential_from_values` feeds the signing and sign-in tests.
 */
#include "platform/account.hpp"

#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "platform/internal/scripted_transport.hpp"

namespace moltravine::platform {
namespace {

using test::body_text;
using test::ScriptedClient;

// RFC 8032 section 7.1, test 1.
const std::string kSeed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
const std::string kPublic = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// RFC 8032 section 7.1, test 2: another key.
const std::string kOtherPublic = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";

constexpr std::string_view kNoCredential =
    "publishing needs a developer credential: set MOLTRAVINE_ACCESS_TOKEN, or MOLTRAVINE_PUBLIC_KEY and "
    "MOLTRAVINE_PRIVATE_KEY for a deployment key (see the platform's CI/CD upload tutorial)";
constexpr std::string_view kBadSeed = "MOLTRAVINE_PRIVATE_KEY is not a base64 Ed25519 seed";
constexpr std::string_view kWrongHalf = "MOLTRAVINE_PUBLIC_KEY is not the public half of MOLTRAVINE_PRIVATE_KEY";

TEST(CredentialFromValues, Table) {
  using Opt = std::optional<std::string>;
  // The seed is 44 characters, so dropping the last one removes its padding and strict padded
  // parsing must refuse it.
  const std::string seed(kSeed);
  const std::string unpadded = seed.substr(0, 43);
  // The same 32 bytes with a non-zero bit after the last one.
  std::string stray = seed;
  stray[42] = 'B';
  // Both encodings are well-formed base64 but decode to 31 and 33 bytes, so only the length check
  // can reject them.
  const std::string seed31 = crypto::to_base64(std::string(31, 'a'));
  const std::string seed33 = crypto::to_base64(std::string(33, 'a'));
  struct Case {
    Opt token, pub, priv;
    std::string failure;  // empty: accepted
    bool is_token = false;
  };
  // The first case shows that a token wins even over junk key values and is kept untrimmed. The
  // second shows that an empty token counts as absent. Missing or empty key halves give the
  // credential sentence. White space around both halves is trimmed. "   " trims to nothing and
  // fails as a seed, and a 43-character public text fails the byte-for-byte comparison.
  const Case cases[] = {
      {" tok ", "junk", "junk", "", true},
      {"", kPublic, kSeed, ""},
      {std::nullopt, kPublic, kSeed, ""},
      {std::nullopt, std::nullopt, kSeed, std::string(kNoCredential)},
      {std::nullopt, "", kSeed, std::string(kNoCredential)},
      {std::nullopt, kPublic, std::nullopt, std::string(kNoCredential)},
      {std::nullopt, std::nullopt, std::nullopt, std::string(kNoCredential)},
      {std::nullopt, "  " + std::string(kPublic) + "\n", " " + seed + "\n", ""},
      {std::nullopt, kPublic, unpadded, std::string(kBadSeed)},
      {std::nullopt, kPublic, stray, std::string(kBadSeed)},
      {std::nullopt, kPublic, seed31, std::string(kBadSeed)},
      {std::nullopt, kPublic, seed33, std::string(kBadSeed)},
      {std::nullopt, kPublic, "   ", std::string(kBadSeed)},
      {std::nullopt, kPublic, seed + "=", std::string(kBadSeed)},
      {std::nullopt, kOtherPublic, kSeed, std::string(kWrongHalf)},
      {std::nullopt, std::string(kPublic.substr(0, 43)), kSeed, std::string(kWrongHalf)},
  };
  for (const auto& c : cases) {
    // Cases own their strings while the call takes views, so each present value is viewed in place
    // and an absent one stays absent.
    auto view = [](const Opt& o) { return o ? std::optional<std::string_view>(*o) : std::nullopt; };
    auto r = credential_from_values(view(c.token), view(c.pub), view(c.priv));
    const std::string label = std::string(c.pub.value_or("-")) + " / " + std::string(c.priv.value_or("-"));
    if (!c.failure.empty()) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), c.failure) << label;
      continue;
    }
    // gtest evaluates the streamed message only when the assertion fails, so `r.error()` is read
    // only when `r` holds an error.
    ASSERT_TRUE(r) << label << ": " << r.error();
    if (c.is_token) {
      EXPECT_EQ(std::get<AccessTokenCredential>(*r).token, " tok ");
    } else {
      auto& key = std::get<DeploymentKey>(*r);
      EXPECT_EQ(key.public_key_text(), kPublic);
      EXPECT_EQ(key.key_type(), "Ed25519");
    }
  }
}

// The empty span is the empty message of the RFC vector, and Ed25519 is deterministic, so the
// signature must match exactly.
TEST(DeploymentKey, SignsAsTheStandardSays) {
  auto r = credential_from_values(std::nullopt, kPublic, kSeed);
  ASSERT_TRUE(r);
  auto sig = std::get<DeploymentKey>(*r).sign({});
  ASSERT_TRUE(sig);
  // RFC 8032 section 7.1, test 1: the signature of the empty message.
  EXPECT_EQ(crypto::to_base64(*sig),
            "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==");
}

TEST(ChallengeSignedText, Table) {
  auto payload = [](std::string nonce, std::string expiry = "2030-01-01T00:00:00+01:00") {
    json::JsonObject o{{"challengeId", "c1"}, {"fingerprint", "SHA256:ab/c"}, {"issuer", "moltravine"},
                       {"audience", "publish"}, {"expiry", json::JsonValue(expiry)}, {"nonce", json::JsonValue(nonce)},
                       {"clientTimestamp", "t\xC3\xA9"}, {"extra", "ignored"}};
    return json::JsonValue(std::move(o));
  };
  auto text = challenge_signed_text(payload("a+b/c"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"ChallengeId\":\"c1\",\"Fingerprint\":\"SHA256:ab/c\",\"Issuer\":\"moltravine\",\"Audience\":\"publish\","
            "\"Expiry\":\"2030-01-01T00:00:00+01:00\",\"Nonce\":\"a\\u002Bb/c\",\"ClientTimestamp\":\"t\xC3\xA9\"}");

  struct Escape {
    std::string in, out;
  };
  const Escape escapes[] = {
      {"\t", "\\t"}, {"\v", "\\u000b"}, {"\b\f\n\r", "\\b\\f\\n\\r"}, {"\"\\", "\\\"\\\\"},
      {"\x1f\x7f", "\\u001f\x7f"}, {"/", "/"},
  };
  for (const auto& e : escapes) {
    auto t = challenge_signed_text(payload("n", e.in));
    ASSERT_TRUE(t);
    // Matching the surrounding quotes and the comma pins both ends of the Expiry value, so no
    // stray escape can hide before or after it.
    EXPECT_NE(t->find("\"Expiry\":\"" + e.out + "\","), std::string::npos) << *t;
  }

  struct Missing {
    json::JsonValue payload;
    std::string message;
  };
  json::JsonValue no_nonce = payload("n");
  no_nonce.as_object().erase("nonce");
  json::JsonValue number_issuer = payload("n");
  number_issuer.set("issuer", json::JsonValue::from_u64(1));
  // A non-object payload and an empty object both report `challengeId`, so members are checked in
  // the listed order. A number counts as lacking just as an absent member does.
  const Missing missing[] = {
      {json::JsonValue("text"), "challenge payload lacks `challengeId`"},
      {json::JsonValue(json::JsonObject{}), "challenge payload lacks `challengeId`"},
      {no_nonce, "challenge payload lacks `nonce`"},
      {number_issuer, "challenge payload lacks `issuer`"},
  };
  for (const auto& m : missing) {
    auto t = challenge_signed_text(m.payload);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, SdkErrorKind::Decode);
    EXPECT_EQ(t.error().message, m.message);
  }
}

const std::string kChallenge =
    R"({"challengeId":"top","payload":{"challengeId":"inner","fingerprint":"f","issuer":"i","audience":"a",)"
    R"("expiry":"e","nonce":"n+","clientTimestamp":"c"}})";

// Sign-in must make exactly two requests, and neither may carry an authorization header: the
// header list checked below has only content type and accept.
TEST(SignInWithKey, SendsTheChallengeAndTheSignature) {
  auto key = credential_from_values(std::nullopt, kPublic, kSeed);
  ASSERT_TRUE(key);
  ScriptedClient s("");
  s.transport->answer(200, kChallenge);
  s.transport->answer(200, R"({"accessToken":"A","refreshToken":"R"})");
  auto session = sign_in_with_key(s.client, std::get<DeploymentKey>(*key), core::new_cancellation_token());
  ASSERT_TRUE(session);
  ASSERT_TRUE(*session);
  EXPECT_EQ((*session)->access_token, "A");
  // The token answer has no `userId`, so the session has no user id.
  EXPECT_FALSE((*session)->user_id);
  ASSERT_EQ(s.transport->sent.size(), 2u);
  const auto& challenge = s.transport->sent[0];
  EXPECT_EQ(challenge.path, "/api/v1/auth/public-key/challenge");
  EXPECT_EQ(challenge.method, net::HttpMethod::Post);
  EXPECT_EQ(challenge.headers, (net::HeaderList{{"content-type", "application/json"}, {"accept", "application/json"}}));
  EXPECT_EQ(body_text(challenge), R"({"keyData":")" + std::string(kPublic) + R"(","keyType":"Ed25519"})");
  const auto& complete = s.transport->sent[1];
  EXPECT_EQ(complete.path, "/api/v1/auth/public-key/complete");
  // The top-level id goes back; the payload's is what was signed.
  const std::string signed_text =
      R"({"ChallengeId":"inner","Fingerprint":"f","Issuer":"i","Audience":"a","Expiry":"e","Nonce":"n\u002B","ClientTimestamp":"c"})";
  // The signature is recomputed from the expected signed text, so the completion body is checked
  // against it byte for byte.
  auto sig = std::get<DeploymentKey>(*key).sign(std::span(reinterpret_cast<const uint8_t*>(signed_text.data()), signed_text.size()));
  EXPECT_EQ(body_text(complete), R"({"challengeId":"top","keyData":")" + std::string(kPublic) +
                                     R"(","keyType":"Ed25519","signature":")" + crypto::to_base64(*sig) + R"("})");
}

// Each case scripts the challenge answer and, when `complete_status` is non-zero, the completion
// answer. A 401 counts as an unknown key only for the exact sentence with its final period;
// without the period it is an ordinary error. 201 and 429 fail at once, and a 16,385-byte token is
// over the limit.
TEST(SignInWithKey, Answers) {
  struct Case {
    uint16_t challenge_status;
    std::string challenge;
    uint16_t complete_status;
    std::string complete;
    std::string outcome;  // "session", "unknown", or the error's Display text
  };
  const Case cases[] = {
      {200, kChallenge, 200, R"({"accessToken":"A","refreshToken":"R","userId":"u"})", "session"},
      {200, kChallenge, 401, R"({"error":"Public key not registered or revoked."})", "unknown"},
      {200, kChallenge, 401, R"({"error":"Public key not registered or revoked"})",
       "Public key not registered or revoked (401)"},
      {201, kChallenge, 0, "", "HTTP 201 (201)"},
      {200, "not json", 0, "", "challenge lacks `challengeId`"},
      {200, R"({"challengeId":"x"})", 0, "", "challenge lacks `payload`"},
      {200, R"({"challengeId":"x","payload":[]})", 0, "", "challenge payload lacks `challengeId`"},
      {429, R"({"error":"slow down"})", 0, "", "slow down (429)"},
      {200, kChallenge, 200, R"({"accessToken":"A"})", "token response lacks `refreshToken`"},
      {200, kChallenge, 200, R"({"accessToken":"","refreshToken":"R"})", "token response lacks `accessToken`"},
      {200, kChallenge, 200, R"({"accessToken":")" + std::string(16385, 'a') + R"(","refreshToken":"R"})",
       "token response lacks `accessToken`"},
      {200, kChallenge, 503, "busy", "busy (503)"},
  };
  auto key = credential_from_values(std::nullopt, kPublic, kSeed);
  ASSERT_TRUE(key);
  for (const auto& c : cases) {
    ScriptedClient s("");
    s.transport->answer(c.challenge_status, c.challenge);
    if (c.complete_status) s.transport->answer(c.complete_status, c.complete);
    auto r = sign_in_with_key(s.client, std::get<DeploymentKey>(*key), core::new_cancellation_token());
    // An error becomes its display text, an empty optional becomes "unknown", and a session
    // becomes "session".
    std::string outcome = !r ? to_display_text(r.error()) : *r ? "session" : "unknown";
    EXPECT_EQ(outcome, c.outcome) << c.challenge << " / " << c.complete;
    // When the challenge fails, the completion must never be sent.
    EXPECT_EQ(s.transport->sent.size(), c.complete_status ? 2u : 1u);
  }
}

}  // namespace
}  // namespace moltravine::platform
