// Signed request state and elicitation.

#include "base/bytes.hpp"
#include "base/decimal.hpp"
#include "base/format.hpp"
#include "crypto/base64.hpp"
#include "crypto/ct_mask.hpp"
#include "crypto/hash.hpp"
#include "mcp/request_state.hpp"

namespace moltravine::mcp {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

namespace {

// Inputs here are request texts of at most a few MiB, far below the hash's length limit.
std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes).value_or(std::string()); }

using base::as_bytes;

// A missing member, a non-string value or different text all count as a mismatch, so
// verified_payload refuses the token in each case.
bool string_member_is(const JsonValue& object, std::string_view key, std::string_view expected) {
  const JsonValue* value = object.get(key);
  return value && value->is_string() && value->as_string() == expected;
}

// The payload of a genuine, unexpired token for this request, or none.
std::optional<JsonValue> verified_payload(const ServerConfig& config, std::string_view token, std::string_view method,
                                          std::string_view fingerprint, std::string_view principal, uint64_t now) {
  // The size limit is checked before any decoding, so an oversized token costs no base64 or MAC
  // work.
  if (token.size() > kMaxRequestStateBytes) return std::nullopt;
  // The token splits at the first '.'. Any further '.' stays in the MAC part, which then fails
  // strict base64 decoding.
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload = crypto::base64_decode(token.substr(0, dot));
  auto mac = crypto::base64_decode(token.substr(dot + 1));
  if (!payload || !mac) return std::nullopt;
  // The time taken says nothing about where a forged MAC first differs.
  if (!crypto::constant_time_equal(config.state_key.mac(*payload), *mac)) return std::nullopt;
  // The MAC is checked before parsing, so only bytes this key signed ever reach the JSON parser.
  auto value = json::parse_json_bytes(std::span<const uint8_t>(*payload), json::default_json_limits());
  if (!value) return std::nullopt;
  // The expiry must be a JSON number whose text reads as an unsigned 64-bit integer. The tests
  // show that "1000.0", the string "1000" and 18446744073709551616 (one past the largest uint64)
  // are all refused.
  const JsonValue* expiry = value->get("x");
  const std::string* expiry_text = expiry ? expiry->if_number_text() : nullptr;
  // A plain decimal integer: number_text_to_u64 also takes a "+", which JSON never writes.
  std::optional<uint64_t> expires = expiry_text && !expiry_text->starts_with('+')
                                        ? base::number_text_to_u64(*expiry_text)
                                        : std::nullopt;
  if (!expires) return std::nullopt;
  // Method, fingerprint and principal digest tie the token to this exact request and party. The
  // caller reports each mismatch with the same message it uses for a forged MAC.
  if (!string_member_is(*value, "m", method)) return std::nullopt;
  if (!string_member_is(*value, "d", fingerprint)) return std::nullopt;
  if (!string_member_is(*value, "p", sha256_hex(principal))) return std::nullopt;
  // The comparison is strict, so the token is still accepted at its expiry second. For example,
  // with x = 1800000900 it is accepted at 1800000900 and refused at 1800000901.
  if (*expires < now) return std::nullopt;
  return std::move(*value);
}

// Action words must match exactly and are case-sensitive, so "Accept" is refused. Only accept
// reads "content". Decline and cancel ignore it, even when it is not an object.
std::expected<InputResponse, JsonRpcError> read_input_response(const JsonValue& answer) {
  const JsonValue* action = answer.get("action");
  const std::string* word = action ? action->if_string() : nullptr;
  InputResponse response;
  if (word && *word == "accept") {
    response.action = InputAction::Accept;
    // An absent or null content leaves an accepted answer with empty content; any other non-object
    // is invalid params.
    if (const JsonValue* content = answer.get("content"); content && !content->is_null()) {
      const JsonObject* members = content->if_object();
      if (!members) return std::unexpected(invalid_params_error("elicitation content must be an object"));
      // The content is cloned, so the response owns a copy that does not depend on the request's
      // params.
      response.content = json::clone_json_value(*content).as_object();
    }
    return response;
  }
  if (word && *word == "decline") {
    response.action = InputAction::Decline;
    return response;
  }
  if (word && *word == "cancel") {
    response.action = InputAction::Cancel;
    return response;
  }
  return std::unexpected(invalid_params_error("each input response needs action accept, decline or cancel"));
}

}  // namespace

// The NUL separators keep fields apart: method "a" with name "bc" hashes differently from method
// "ab" with name "c". The writer emits object members in key order, so {"a":1,"b":2} and
// {"b":2,"a":1} share a fingerprint. Arguments that cannot be written add nothing, but their
// closing NUL is still appended.
std::string request_fingerprint(std::string_view method, std::string_view name, const JsonValue& arguments) {
  std::string bytes;
  bytes.append(method);
  bytes.push_back('\0');
  bytes.append(name);
  bytes.push_back('\0');
  if (auto text = json::json_to_string(arguments)) bytes.append(*text);
  bytes.push_back('\0');
  return sha256_hex(bytes);
}

// "elicitation" must be an object, so true is refused. The value of "form" is never inspected, so
// {"form":false} still allows form elicitation.
bool allows_form_elicitation(const RequestContext& context) {
  if (context.mode != RevisionMode::PerRequest) return false;
  const JsonValue* elicitation = context.client_capabilities.get("elicitation");
  const JsonObject* members = elicitation ? elicitation->if_object() : nullptr;
  return members && (members->empty() || members->contains("form"));
}

// In Handshake mode, or when params is not an object, the request is admitted with no state and no
// answers. The same happens when no token is sent.
std::expected<AdmittedRequest, JsonRpcError> check_request_state(const ServerConfig& config, RequestContext context,
                                                                 std::string_view fingerprint, uint64_t now) {
  AdmittedRequest admitted;
  admitted.form_elicitation = allows_form_elicitation(context);
  admitted.mode = context.mode;
  admitted.revision = std::move(context.revision);
  admitted.client_info = std::move(context.client_info);
  admitted.cancel_flag = std::move(context.cancel_flag);
  if (admitted.mode == RevisionMode::Handshake || !context.params.is_object()) return admitted;

  const JsonValue* token = context.params.get("requestState");
  if (!token) return admitted;
  // A token that is present but not a string gets its own message; every other token failure
  // shares one.
  if (!token->is_string()) return std::unexpected(invalid_params_error("requestState must be a string"));
  std::optional<JsonValue> payload =
      verified_payload(config, token->as_string(), context.method, fingerprint, context.principal, now);
  if (!payload) return std::unexpected(invalid_params_error("requestState is invalid or expired"));

  // Once a token verifies, state is always set: a missing "s" becomes a default JsonValue.
  const JsonValue* state = payload->get("s");
  admitted.state = state ? json::clone_json_value(*state) : JsonValue();
  // Only string entries of "k" are kept, so ["K",1] asks only for "K".
  std::vector<std::string> keys;
  if (const JsonValue* listed = payload->get("k"); listed && listed->is_array()) {
    for (const JsonValue& key : listed->as_array()) {
      if (key.is_string()) keys.push_back(key.as_string());
    }
  }
  // When inputResponses is absent or not an object, such as [1], the request is admitted with the
  // token's state and no answers.
  const JsonValue* answers = context.params.get("inputResponses");
  if (!answers || !answers->is_object()) return admitted;
  // The loop walks the token's keys, not the answers. Answers for keys the token did not ask for
  // are never read or validated. The first bad answer for an asked key fails the whole request.
  for (const std::string& key : keys) {
    const JsonValue* answer = answers->get(key);
    if (!answer) continue;
    auto response = read_input_response(*answer);
    if (!response) return std::unexpected(std::move(response.error()));
    admitted.input_responses.insert_or_assign(key, std::move(*response));
  }
  return admitted;
}

HandlerOutcome build_input_required(const ServerConfig& config, const RequestContext& context, bool form_elicitation,
                                    std::string_view method, std::string_view fingerprint, InputRequired required,
                                    uint64_t now) {
  // The Handshake check comes first, so such clients get -32603 even when there are no questions.
  if (context.mode == RevisionMode::Handshake) {
    return std::unexpected(internal_error("This request needs the user's input, which clients of revision " +
                                          context.revision + " cannot provide"));
  }
  // A missing form capability matters only when there is at least one question. The error data
  // names the exact capability needed.
  if (!form_elicitation && !required.requests.empty()) {
    JsonRpcError error = jsonrpc_error(kMissingCapability, "This request needs the elicitation capability (form mode)");
    error.data = JsonObject{{"requiredCapabilities", JsonObject{{"elicitation", JsonObject{{"form", JsonObject{}}}}}}};
    return std::unexpected(std::move(error));
  }
  HandlerResult result;
  result.kind = ResultKind::InputRequired;
  JsonObject questions;
  JsonArray keys;
  // "k" keeps the handler's order of questions, while the "inputRequests" object is written in key
  // order. Each key is copied into keys before it is moved into questions.
  for (InputRequest& request : required.requests) {
    keys.emplace_back(request.key);
    JsonObject params{{"message", std::move(request.message)},
                      {"mode", "form"},
                      {"requestedSchema", std::move(request.requested_schema)}};
    questions.insert_or_assign(std::move(request.key),
                               JsonObject{{"method", "elicitation/create"}, {"params", std::move(params)}});
  }
  // With no questions, "inputRequests" is left out and the result holds only "requestState".
  if (!questions.empty()) result.members.insert_or_assign("inputRequests", std::move(questions));

  // The expiry is now plus the lifetime: 1800000000 + 900 gives 1800000900.
  JsonObject payload{
      {"d", fingerprint},
      {"k", std::move(keys)},
      {"m", method},
      {"p", sha256_hex(context.principal)},
      {"s", std::move(required.state)},
      {"x", JsonValue::from_u64(now + config.request_state_lifetime_s)},
  };
  // A payload too large for the default limits becomes empty, and its token never verifies.
  std::string payload_text = json::json_to_string(payload).value_or(std::string());
  // The MAC covers the exact payload bytes that are base64-encoded into the token. Verification
  // therefore checks the decoded bytes directly and never re-serializes.
  const crypto::HmacTag mac = config.state_key.mac(as_bytes(payload_text));
  result.members.insert_or_assign("requestState", crypto::to_base64(payload_text) + "." + crypto::to_base64(mac));
  return result;
}

}  // namespace moltravine::mcp
