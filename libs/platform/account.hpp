#pragma once
// The developer credential and the sign-in with a deployment key.
//
// `credential_from_env` reads MOLTRAVINE_ACCESS_TOKEN, else MOLTRAVINE_PUBLIC_KEY and
// MOLTRAVINE_PRIVATE_KEY (a variable counts only when set, valid UTF-8 and not empty), before
// anything is sent. Its only refusals:
//   "publishing needs a developer credential: set MOLTRAVINE_ACCESS_TOKEN, or MOLTRAVINE_PUBLIC_KEY
//    and MOLTRAVINE_PRIVATE_KEY for a deployment key (see the platform's CI/CD upload tutorial)"
//   "MOLTRAVINE_PRIVATE_KEY is not a base64 Ed25519 seed" (after trimming white space: strict
//    padded base64 of exactly 32 bytes, unused bits of the last group zero)
//   "MOLTRAVINE_PUBLIC_KEY is not the public half of MOLTRAVINE_PRIVATE_KEY" (the trimmed text
//    must equal the padded base64 of the derived public key, byte for byte)
//
// `sign_in_with_key` asks POST /api/v1/auth/public-key/challenge for a challenge, signs the
// canonical text of its payload with Ed25519 and sends the signature to
// /api/v1/auth/public-key/complete; both go once, without authorization and without 429 waits.
// Its `SdkError`s: the answer's `error_from_response` for a status other than 200 (and for a
// completion 401 other than the unknown-key answer); Decode "challenge lacks `challengeId`",
// "challenge lacks `payload`", "challenge payload lacks `{member}`", "token response lacks
// `accessToken`" / "`refreshToken`"; the transport's. A key the platform does not know gives no
// session rather than an error, since it is the user's key to mend, not the platform's answer:
// its sentence is `kUnknownKeyMessage`.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/task.hpp"
#include "crypto/ed25519.hpp"
#include "json/json.hpp"
#include "platform/client.hpp"
#include "platform/error.hpp"

namespace moltravine::platform {

inline constexpr std::string_view kUnknownKeyMessage =
    "the deployment key is not registered with an account, or was revoked";

class DeploymentKeySigner {
 public:
  virtual ~DeploymentKeySigner() = default;
  virtual std::string key_type() const = 0;         // "Ed25519"
  virtual std::string public_key_text() const = 0;  // base64 of the public key
  virtual std::expected<std::vector<uint8_t>, SdkError> sign(std::span<const uint8_t> message) const = 0;
};

// An Ed25519 key pair; its secret halves are wiped when it is released.
class DeploymentKey final : public DeploymentKeySigner {
 public:
  DeploymentKey(std::string public_key_text, crypto::Ed25519SigningKey key)
      : public_key_text_(std::move(public_key_text)), key_(key) {}
  std::string key_type() const override { return "Ed25519"; }
  std::string public_key_text() const override { return public_key_text_; }
  // The 64-byte RFC 8032 signature; never fails.
  std::expected<std::vector<uint8_t>, SdkError> sign(std::span<const uint8_t> message) const override;
  const crypto::Ed25519Bytes& public_key_bytes() const { return key_.public_key; }

 private:
  std::string public_key_text_;
  crypto::Ed25519SigningKey key_;
};

// An access token exactly as the environment holds it (not trimmed); wiped when released.
struct AccessTokenCredential {
  std::string token;
  AccessTokenCredential() = default;
  explicit AccessTokenCredential(std::string t) : token(std::move(t)) {}
  AccessTokenCredential(AccessTokenCredential&&) = default;
  AccessTokenCredential& operator=(AccessTokenCredential&&) = default;
  ~AccessTokenCredential();
};

using DeveloperCredential = std::variant<AccessTokenCredential, DeploymentKey>;

std::expected<DeveloperCredential, std::string> credential_from_env();
// The same from given values (absent: unset, empty or not UTF-8).
std::expected<DeveloperCredential, std::string> credential_from_values(std::optional<std::string_view> access_token,
                                                                       std::optional<std::string_view> public_key,
                                                                       std::optional<std::string_view> private_key);

// What a sign-in gives; the tokens are wiped when it is released.
struct AccountSession {
  std::string access_token;   // 1 to 16,384 bytes
  std::string refresh_token;  // 1 to 16,384 bytes
  std::optional<std::string> user_id;
  AccountSession() = default;
  AccountSession(AccountSession&&) = default;
  AccountSession& operator=(AccountSession&&) = default;
  ~AccountSession();
};

struct AccountAnswer {
  json::JsonValue json;  // null when the body is not UTF-8 JSON within `api_json_limits`
  uint16_t status = 0;
  net::HttpResponse answer;
};

// POST "/api/v1{path}" with `body` as compact JSON, through `send_once`.
std::expected<AccountAnswer, SdkError> account_request(PlatformClient& client, std::string_view path,
                                                       const json::JsonValue& body,
                                                       const core::CancellationToken& cancel);

// A session, nothing for a key the platform does not know, or the error.
std::expected<std::optional<AccountSession>, SdkError> sign_in_with_key(PlatformClient& client,
                                                                        const DeploymentKeySigner& signer,
                                                                        const core::CancellationToken& cancel);

// The text that is signed: the seven payload members challengeId, fingerprint, issuer, audience,
// expiry, nonce, clientTimestamp as {"ChallengeId":"…",…}, with JSON escapes (control characters
// as \b \t \n \f \r or \u00xx, nothing else escaped) and "+" in the nonce as \u002B.
std::expected<std::string, SdkError> challenge_signed_text(const json::JsonValue& payload);

// The member as text when it is a string of 1 to 16,384 bytes, else Decode "token response lacks
// `{name}`".
std::expected<std::string, SdkError> required_token_field(const json::JsonValue& json, std::string_view name);
// The member when it is a string (the empty one included).
std::optional<std::string> optional_string_field(const json::JsonValue& json, std::string_view name);

}  // namespace moltravine::platform
