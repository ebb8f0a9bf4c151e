/*
 * Turns environment variables into a developer credential, either an access token or an Ed25519
 * deployment key checked against its stated public half, and signs in with such a key through a
 * two-step challenge exchange with the platform API. Secret text is held in types that wipe it
 * when they go away, and decoded seed bytes are wiped as soon as the key is derived.
 * `account_request` posts a JSON body and hands back the status, the parsed body when it parses
 * and the raw answer. `sign_in_with_key` calls it for the challenge, rebuilds the text to sign
 * with `challenge_signed_text`, signs it and calls it again to complete.
 */
#include "platform/account.hpp"

#include <array>

#include "base/format.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "crypto/base64.hpp"
#include "crypto/secret.hpp"
#include "sys/environment.hpp"

namespace moltravine::platform {

namespace {

// Returned when no token is set and at least one of the two key variables is missing or empty.
constexpr std::string_view kNoCredential =
    "publishing needs a developer credential: set MOLTRAVINE_ACCESS_TOKEN, or MOLTRAVINE_PUBLIC_KEY and "
    "MOLTRAVINE_PRIVATE_KEY for a deployment key (see the platform's CI/CD upload tutorial)";
constexpr std::string_view kBadSeed = "MOLTRAVINE_PRIVATE_KEY is not a base64 Ed25519 seed";
constexpr std::string_view kWrongPublicHalf = "MOLTRAVINE_PUBLIC_KEY is not the public half of MOLTRAVINE_PRIVATE_KEY";
constexpr std::string_view kNotRegistered = "Public key not registered or revoked.";
// A token field longer than this is treated as missing, the same as an empty one.
constexpr size_t kMaxTokenBytes = 16384;

// A variable that holds UTF-8 text, wiped when it goes away: the keys and tokens are secrets.
class SecretVariable {
 public:
  explicit SecretVariable(const char* name) : value_(sys::environment_variable(name)) {}
  // Copying is refused, so each secret value has exactly one holder and is wiped exactly once.
  SecretVariable(const SecretVariable&) = delete;
  SecretVariable& operator=(const SecretVariable&) = delete;
  ~SecretVariable() {
    if (value_) crypto::wipe_secret_text(*value_);
  }
  std::optional<std::string_view> text() const {
    // An empty or non-UTF-8 value reads as unset, so `credential_from_values` falls through to the
    // next source.
    if (!value_ || value_->empty() || !base::is_utf8(*value_)) return std::nullopt;
    return std::string_view(*value_);
  }

 private:
  std::optional<std::string> value_;
};

// The 32-byte seed, only for the canonical padded base64 form.
std::optional<crypto::Ed25519Bytes> decode_seed(std::string_view text) {
  // Malformed base64 gives no seed, which the caller reports as a bad seed.
  auto bytes = crypto::base64_decode(text);
  if (!bytes) return std::nullopt;
  std::optional<crypto::Ed25519Bytes> seed;
  // Re-encoding gives back the text only when the unused bits of the last group were zero.
  if (bytes->size() == 32 && crypto::to_base64(*bytes) == text) {
    seed.emplace();
    std::copy(bytes->begin(), bytes->end(), seed->begin());
  }
  // The decoded bytes are wiped whether or not they were accepted; for example, 32 bytes take 11
  // groups, so 44 characters with one '=' of padding.
  crypto::wipe_secret(bytes->data(), bytes->size());
  return seed;
}

SdkError decode_error(std::string message) { return SdkError::plain(SdkErrorKind::Decode, std::move(message)); }

// The names passed here are distinct literals, as `from_unique_members` needs.
json::JsonValue object_of(std::vector<json::JsonObject::value_type> members) {
  return json::JsonValue(json::JsonObject::from_unique_members(std::move(members)));
}

}  // namespace

// Signs the whole message with the held key and copies out the fixed 64-byte Ed25519 signature;
// this path never fails.
std::expected<std::vector<uint8_t>, SdkError> DeploymentKey::sign(std::span<const uint8_t> message) const {
  const crypto::Ed25519Signature signature = crypto::ed25519_sign(key_, message);
  return std::vector<uint8_t>(signature.begin(), signature.end());
}

AccessTokenCredential::~AccessTokenCredential() { crypto::wipe_secret_text(token); }

AccountSession::~AccountSession() {
  crypto::wipe_secret_text(access_token);
  crypto::wipe_secret_text(refresh_token);
}

// A non-empty token wins outright, and the keys are considered only when both are non-empty. Both
// keys are trimmed of Unicode white space first, so a value ending in a newline still matches.
std::expected<DeveloperCredential, std::string> credential_from_values(std::optional<std::string_view> access_token,
                                                                       std::optional<std::string_view> public_key,
                                                                       std::optional<std::string_view> private_key) {
  if (access_token && !access_token->empty()) return AccessTokenCredential(std::string(*access_token));
  if (!public_key || public_key->empty() || !private_key || private_key->empty())
    return std::unexpected(std::string(kNoCredential));
  auto seed = decode_seed(base::trim_unicode_white_space(*private_key));
  if (!seed) return std::unexpected(std::string(kBadSeed));
  crypto::Ed25519SigningKey key = crypto::ed25519_signing_key_from_seed(*seed);
  // The seed copy is wiped once the signing key has been derived from it.
  crypto::wipe_secret(seed->data(), seed->size());
  const std::string_view public_text = base::trim_unicode_white_space(*public_key);
  // The public text is compared with the base64 of the public half derived from the seed, not
  // decoded, so it must be the canonical form.
  if (crypto::to_base64(key.public_key) != public_text) return std::unexpected(std::string(kWrongPublicHalf));
  return DeploymentKey(std::string(public_text), key);
}

std::expected<DeveloperCredential, std::string> credential_from_env() {
  // The key variables are not even read when a token is there.
  const SecretVariable token("MOLTRAVINE_ACCESS_TOKEN");
  // `text()` yields nothing for an empty token, so an empty MOLTRAVINE_ACCESS_TOKEN falls through
  // to the deployment key.
  if (auto text = token.text()) return credential_from_values(text, {}, {});
  const SecretVariable public_key("MOLTRAVINE_PUBLIC_KEY");
  const SecretVariable private_key("MOLTRAVINE_PRIVATE_KEY");
  return credential_from_values(std::nullopt, public_key.text(), private_key.text());
}

std::expected<AccountAnswer, SdkError> account_request(PlatformClient& client, std::string_view path,
                                                       const json::JsonValue& body,
                                                       const core::CancellationToken& cancel) {
  // A body that cannot be written within the API limits fails as Invalid before anything is sent.
  auto text = json::write_json(body, api_json_limits());
  if (!text) return std::unexpected(SdkError::plain(SdkErrorKind::Invalid, "request body: " + text.error().message()));
  net::HttpRequest request;
  request.method = net::HttpMethod::Post;
  // The path is prefixed, so "/auth/public-key/challenge" becomes
  // "/api/v1/auth/public-key/challenge".
  request.path = base::format("/api/v1{}", path);
  request.headers = {{"content-type", "application/json"}};
  request = with_header(std::move(request), "accept", "application/json");
  request.body = std::vector<uint8_t>(text->begin(), text->end());
  request.max_response_bytes = 16777216;
  // The request is marked not replayable and is sent once.
  request.replayable = false;
  auto answer = send_once(client, std::move(request), cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  AccountAnswer out;
  // A body that does not parse leaves `json` as constructed by default; the status is still set,
  // so callers check it before reading members.
  if (auto json = json::parse_json_bytes(answer->body, api_json_limits())) out.json = std::move(*json);
  out.status = answer->status;
  out.answer = std::move(*answer);
  return out;
}

std::expected<std::string, SdkError> challenge_signed_text(const json::JsonValue& payload) {
  // Each payload member is written under a renamed key, in this fixed order, whatever order the
  // server used.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kMembers = {{
      {"challengeId", "ChallengeId"},
      {"fingerprint", "Fingerprint"},
      {"issuer", "Issuer"},
      {"audience", "Audience"},
      {"expiry", "Expiry"},
      {"nonce", "Nonce"},
      {"clientTimestamp", "ClientTimestamp"},
  }};
  std::string out = "{";
  for (const auto& [member, name] : kMembers) {
    const json::JsonValue* value = payload.get(member);
    // Every member must be present and a string, or the whole text fails as a decode error.
    if (!value || !value->is_string()) return std::unexpected(decode_error(base::format("challenge payload lacks `{}`", member)));
    // A comma goes before every member except the first, found by the text still being just "{".
    if (out.size() > 1) out.push_back(',');
    json::append_json_string(out, name);
    out.push_back(':');
    json::append_json_string(out, value->as_string(),
                             {.short_backspace_formfeed = true, .plus_as_unicode = member == "nonce"});
  }
  out.push_back('}');
  return out;
}

std::expected<std::string, SdkError> required_token_field(const json::JsonValue& json, std::string_view name) {
  const json::JsonValue* value = json.get(name);
  // A field that is missing, not a string, empty or longer than kMaxTokenBytes fails with the same
  // message.
  if (!value || !value->is_string() || value->as_string().empty() || value->as_string().size() > kMaxTokenBytes)
    return std::unexpected(decode_error(base::format("token response lacks `{}`", name)));
  return value->as_string();
}

std::optional<std::string> optional_string_field(const json::JsonValue& json, std::string_view name) {
  const json::JsonValue* value = json.get(name);
  // A member of any type other than string counts as absent.
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

std::expected<std::optional<AccountSession>, SdkError> sign_in_with_key(PlatformClient& client,
                                                                        const DeploymentKeySigner& signer,
                                                                        const core::CancellationToken& cancel) {
  const std::string key_data = signer.public_key_text();
  const std::string key_type = signer.key_type();
  auto challenge = account_request(client, "/auth/public-key/challenge",
                                   object_of({{"keyData", key_data}, {"keyType", key_type}}), cancel);
  if (!challenge) return std::unexpected(std::move(challenge.error()));
  // A challenge answer other than 200 becomes an error built from the response, using the client's
  // clock.
  if (challenge->status != 200) return std::unexpected(error_from_response(challenge->answer, client_unix_now(client)));
  auto challenge_id = optional_string_field(challenge->json, "challengeId");
  if (!challenge_id) return std::unexpected(decode_error("challenge lacks `challengeId`"));
  const json::JsonValue* payload = challenge->json.get("payload");
  if (!payload) return std::unexpected(decode_error("challenge lacks `payload`"));
  auto text = challenge_signed_text(*payload);
  if (!text) return std::unexpected(std::move(text.error()));
  // The signature covers the UTF-8 bytes of the rebuilt text, not the payload as the server sent
  // it.
  auto signature = signer.sign(std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!signature) return std::unexpected(std::move(signature.error()));

  auto complete = account_request(client, "/auth/public-key/complete",
                                  object_of({{"challengeId", *challenge_id},
                                             {"keyData", key_data},
                                             {"keyType", key_type},
                                             {"signature", crypto::to_base64(*signature)}}),
                                  cancel);
  if (!complete) return std::unexpected(std::move(complete.error()));
  // On 200 both tokens are required and the user id is optional; a missing token fails the whole
  // sign-in.
  if (complete->status == 200) {
    AccountSession session;
    session.user_id = optional_string_field(complete->json, "userId");
    auto access = required_token_field(complete->json, "accessToken");
    if (!access) return std::unexpected(std::move(access.error()));
    auto refresh = required_token_field(complete->json, "refreshToken");
    if (!refresh) return std::unexpected(std::move(refresh.error()));
    session.access_token = std::move(*access);
    session.refresh_token = std::move(*refresh);
    // The answer held the tokens too.
    crypto::wipe_secret(complete->answer.body.data(), complete->answer.body.size());
    return std::optional<AccountSession>(std::move(session));
  }
  if (complete->status == 401) {
    // A 401 carrying exactly the not-registered message yields an empty session rather than an
    // error, so callers can tell an unknown or revoked key apart from a failure.
    if (auto error = optional_string_field(complete->json, "error"); error && *error == kNotRegistered)
      return std::optional<AccountSession>();
  }
  // Any other status, including a 401 with a different message, becomes an error built from the
  // response.
  return std::unexpected(error_from_response(complete->answer, client_unix_now(client)));
}

}  // namespace moltravine::platform
