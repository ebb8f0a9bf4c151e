#pragma once
// Request state: a token that lets a request be repeated with the user's answers, bound to the
// request by a fingerprint, to the party by a digest of its principal, and to a lifetime.
//
// Token: base64(payload) "." base64(HMAC-SHA-256 of the payload). The payload is the compact
// JSON object {"d": fingerprint, "k": input keys, "m": method, "p": SHA-256 hex of the
// principal, "s": handler state, "x": expiry in Unix seconds}. A token of more than 262144
// bytes, one that does not split at its first "." into two strict base64 parts, a MAC that
// differs (compared without an early exit), a payload that is not a JSON object within the
// default JSON limits, or a member that does not match is refused with one message,
// "requestState is invalid or expired". A token is valid through its expiry second.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "mcp/protocol.hpp"

namespace moltravine::mcp {

inline constexpr size_t kMaxRequestStateBytes = 262144;

// SHA-256 hex of method, 0x00, name, 0x00, the compact JSON of `arguments` (empty when it does
// not fit the default limits), 0x00.
std::string request_fingerprint(std::string_view method, std::string_view name, const json::JsonValue& arguments);

enum class InputAction { Accept, Decline, Cancel };
struct InputResponse {
  InputAction action = InputAction::Cancel;
  json::JsonObject content;  // accept only
};
struct InputRequest {
  std::string key;
  std::string message;
  json::JsonValue requested_schema;
};
struct InputRequired {
  std::vector<InputRequest> requests;
  json::JsonValue state;
};

// A request that passed the request-state step.
struct AdmittedRequest {
  RevisionMode mode = RevisionMode::Handshake;
  std::string revision;
  std::optional<PeerInfo> client_info;
  std::optional<json::JsonValue> state;
  std::map<std::string, InputResponse, std::less<>> input_responses;
  CancelFlag cancel_flag;
  bool form_elicitation = false;
};

// True in PerRequest mode when the capabilities hold an "elicitation" object that is empty or
// has a "form" member.
bool allows_form_elicitation(const RequestContext& context);

// Checks "requestState" and reads "inputResponses" (PerRequest mode only; Handshake mode
// ignores both). Answers for keys the token did not ask for are ignored. `now` is the current
// Unix second.
std::expected<AdmittedRequest, JsonRpcError> check_request_state(const ServerConfig& config, RequestContext context,
                                                                 std::string_view fingerprint, uint64_t now);

// The input_required result with its "inputRequests" and a new token expiring at `now` plus
// the configured lifetime. Refused in Handshake mode, and without form elicitation when there
// is at least one question.
HandlerOutcome build_input_required(const ServerConfig& config, const RequestContext& context, bool form_elicitation,
                                    std::string_view method, std::string_view fingerprint, InputRequired required,
                                    uint64_t now);


}  // namespace moltravine::mcp
