#pragma once
// The Model Context Protocol server's message layer: JSON-RPC 2.0 answers and their errors, the
// protocol revisions and what a request's `_meta` says, initialize and discovery, paged
// catalogues and subscriptions, content blocks, the signed request state, and the empty
// resource and prompt catalogues.
//
// Everything here is a pure function of its inputs and the `ServerConfig`; nothing writes or
// reads a stream. The session (session.hpp) decides what to call and writes what comes back.
//
// Answers are JSON values whose object members are written in key order by the JSON writer.
// An error answer to a message whose id is not known has no "id" member at all.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/hmac.hpp"
#include "json/json.hpp"

namespace moltravine::mcp {

// JSON-RPC and MCP error codes.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;
inline constexpr int64_t kResourceNotFound = -32002;
inline constexpr int64_t kMissingCapability = -32021;
inline constexpr int64_t kUnsupportedVersion = -32022;

// The per-request revision, and the handshake revisions from the latest down.
inline constexpr std::string_view kPerRequestRevision = "2026-07-28";
inline constexpr std::array<std::string_view, 3> kHandshakeRevisions = {"2025-11-25", "2025-06-18", "2025-03-26"};

// The `_meta` keys a request may carry.
inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view kMetaSubscriptionId = "io.modelcontextprotocol/subscriptionId";

// An error answer: code, message and optional data.
struct JsonRpcError {
  int64_t code = 0;
  std::string message;
  std::optional<json::JsonValue> data;
};
JsonRpcError jsonrpc_error(int64_t code, std::string message);
JsonRpcError invalid_params_error(std::string message);
JsonRpcError internal_error(std::string message);

// A party's name, version and optional title.
struct PeerInfo {
  std::string name;
  std::string version;
  std::optional<std::string> title;
};
// {"name", "title" (when present), "version"}.
json::JsonValue peer_info_json(const PeerInfo& info);
// A client's information from `value`: none unless it is an object with a string "name";
// "version" defaults to the empty text, "title" is kept only when a string. Each text is cut to
// its longest prefix of at most 128 bytes that ends on a character boundary.
std::optional<PeerInfo> parse_peer_info(const json::JsonValue& value);

// The 32-byte key that signs request state, held only as a keyed MAC state that wipes itself.
// It is drawn at every start of the server and never leaves the process.
class StateKey {
 public:
  explicit StateKey(std::span<const uint8_t, 32> key);
  // HMAC-SHA-256 of `message` under the key.
  crypto::HmacTag mac(std::span<const uint8_t> message) const;

 private:
  crypto::HmacSha256 keyed_;
};

inline constexpr std::string_view kServerInstructions =
    "Tools for this script game: validate its package, package web and native uploads, and optionally run native "
    "execution checks. Uploads and remote objects are prepared on disk; publishing requires the developer's separate "
    "CLI command. Structural validation does not execute scripts or replace runtime testing.";

// The server's fixed description and settings. There is no default key: the caller draws one.
struct ServerConfig {
  explicit ServerConfig(std::span<const uint8_t, 32> key) : state_key(key) {}
  std::string name = "moltravine-tools";
  std::string version = "1.58.0";
  std::optional<std::string> title;
  std::optional<std::string> instructions = std::string(kServerInstructions);
  uint64_t request_state_lifetime_s = 900;
  uint64_t page_size = 100;
  uint64_t ttl_ms = 60000;
  StateKey state_key;

  PeerInfo peer_info() const { return PeerInfo{name, version, title}; }
};

// What a request handler built: the result object, and how long and by whom it may be cached.
enum class ResultKind { Complete, InputRequired };
struct HandlerResult {
  ResultKind kind = ResultKind::Complete;
  json::JsonObject members;
  uint64_t ttl_ms = 0;
  std::optional<std::string> cache_scope;  // "private" or "public"; none: ttl_ms is not written
};
using HandlerOutcome = std::expected<HandlerResult, JsonRpcError>;

enum class RevisionMode { PerRequest, Handshake };

// {"id", "jsonrpc": "2.0", "result"}.
json::JsonValue jsonrpc_success(const json::JsonValue& id, json::JsonValue result);
// {"error": {"code", "message", "data" when present}, "id" only when given, "jsonrpc": "2.0"}.
json::JsonValue jsonrpc_response(const json::JsonValue* id, JsonRpcError error);
// {"jsonrpc": "2.0", "method", "params"}.
json::JsonValue jsonrpc_notification(std::string_view method, json::JsonObject params);

// The response for a handler's outcome. In PerRequest mode a result also gets "resultType",
// "ttlMs" and "cacheScope" (when it has a cache scope) and "_meta" with the server's
// information, and a -32002 error is written as -32602; in Handshake mode both pass unchanged.
json::JsonValue finish_response(const ServerConfig& config, const json::JsonValue& id, RevisionMode mode,
                                HandlerOutcome outcome);

// ["2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26"].
json::JsonValue supported_versions();

// Writes messages on behalf of a request while it runs. A failed write is kept, and every later
// message of the same request is dropped unwritten; the session reads the kept failure when the
// request is done.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void send(const json::JsonValue& message) = 0;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The decoded context of one request other than initialize.
struct RequestContext {
  RevisionMode mode = RevisionMode::Handshake;
  std::string revision;
  std::optional<PeerInfo> client_info;      // PerRequest mode only
  json::JsonValue client_capabilities;      // an object; empty in Handshake mode
  std::string method;
  json::JsonValue params;                   // an object; empty when the request had none
  std::string principal;                    // "stdio" for the standard-input transport
  MessageSink* sink = nullptr;
  CancelFlag cancel_flag;
};

// Decides the revision of a request from its params' `_meta` and the revision agreed by the
// last initialize, in this order: a `_meta` that is not an object, a version that is not a
// string, "2026-07-28" without a capabilities object, and a version that is none of the four
// are refused; a handshake revision named in `_meta` wins over the agreed one; without a
// version the agreed revision applies, and before any handshake only "ping" is served (in
// "2025-11-25"). Takes `params` over into the context.
std::expected<RequestContext, JsonRpcError> negotiate_request_meta(std::string_view method, json::JsonValue params,
                                                                  const std::optional<std::string>& agreed_revision,
                                                                  std::string_view principal, MessageSink* sink,
                                                                  CancelFlag cancel_flag);

// initialize: the response, and the revision it agreed (none when it refused). The agreed
// revision is the requested one when it is a handshake revision, "2025-11-25" for any other text.
struct InitializeAnswer {
  json::JsonValue response;
  std::optional<std::string> agreed_revision;
};
InitializeAnswer handle_initialize(const ServerConfig& config, const json::JsonValue& id,
                                   const json::JsonValue& params);

// server/discover: the supported revisions, the capabilities and the instructions, cacheable
// publicly for an hour.
HandlerResult discover_server(const ServerConfig& config);

// The cursor of the page that starts at entry `index`: base64 of "offset:" and the index.
std::string page_cursor(uint64_t index);

// One page of `entries` under `member`, from the params' "cursor" (absent or null: the first
// page). A cursor must be strict base64 of UTF-8 "offset:" and an unsigned decimal (one
// optional "+", leading zeros allowed) no greater than the number of entries; anything else is
// "Invalid cursor". "nextCursor" is present only when entries remain after the page. A page size
// of 0 counts as 1.
HandlerOutcome page_list(uint64_t page_size, uint64_t ttl_ms, const json::JsonValue& params, std::string_view member,
                         std::vector<json::JsonValue> entries);

// An accepted subscriptions/listen filter.
struct Subscription {
  std::vector<std::string> resource_uris;  // at most 256, each at most 4096 bytes
  json::JsonValue request_id;
  bool tools_list_changed = false;
  bool prompts_list_changed = false;
  bool resources_list_changed = false;
};
inline constexpr size_t kMaxResourceSubscriptions = 256;
inline constexpr size_t kMaxUriBytes = 4096;
std::expected<Subscription, JsonRpcError> listen_subscriptions(const json::JsonValue& id,
                                                               const json::JsonValue& params);
// The notification "notifications/subscriptions/acknowledged" for `subscription`.
json::JsonValue subscription_acknowledgement(const Subscription& subscription);

// Content of tool results and resource reads.
struct ResourceDescriptor {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};
struct ResourceContents {
  std::string uri;
  std::optional<std::string> mime_type;
  std::variant<std::string, std::vector<uint8_t>> body;  // text or blob
};
struct TextContent {
  std::string text;
};
struct ImageContent {
  std::vector<uint8_t> data;
  std::string mime_type;
};
struct AudioContent {
  std::vector<uint8_t> data;
  std::string mime_type;
};
struct ResourceLinkContent {
  ResourceDescriptor resource;
};
struct EmbeddedResourceContent {
  ResourceContents resource;
};
using ContentBlock =
    std::variant<TextContent, ImageContent, AudioContent, ResourceLinkContent, EmbeddedResourceContent>;
json::JsonValue resource_entry_json(const ResourceDescriptor& resource);
json::JsonValue content_block_json(const ContentBlock& block);
json::JsonValue resource_contents_json(const ResourceContents& contents);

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

// The server's resource and prompt catalogues are empty: these check their parameters in a
// fixed order and answer that the resource or prompt does not exist.
HandlerOutcome read_resource(const ServerConfig& config, RequestContext context, uint64_t now);
HandlerOutcome get_prompt(const RequestContext& context);

}  // namespace moltravine::mcp
