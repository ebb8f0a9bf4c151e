#pragma once
// The Model Context Protocol server's message layer: JSON-RPC 2.0 answers and their errors, the
// protocol revisions and what a request's `_meta` says, the server's description, initialize
// and discovery. Paged catalogues and subscriptions are in catalogue.hpp, content blocks in
// content.hpp, the signed request state in request_state.hpp.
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
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/hmac.hpp"
#include "json/json.hpp"

namespace moltravine::mcp {

// What a message read may hold, and what one written may.
inline constexpr json::JsonLimits kIncomingLimits = {16777216, 64, 1000000, 16777216};
inline constexpr json::JsonLimits kOutgoingLimits = {67108864, 64, 1000000, 67108864};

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

// The server's description and settings. There is no default key: the caller draws one. The
// version is this build's; the name and the instructions are the program's own.
struct ServerConfig {
  ServerConfig(std::span<const uint8_t, 32> key, std::string name, std::optional<std::string> instructions = {});
  std::string name;
  std::string version;
  std::optional<std::string> title;
  std::optional<std::string> instructions;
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

}  // namespace moltravine::mcp
