// JSON-RPC answers, peer information, revisions, initialize and discovery.

#include "base/utf8.hpp"
#include "mcp/protocol.hpp"

namespace moltravine::mcp {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

// The error has no data. The two helpers below only fix the code.
JsonRpcError jsonrpc_error(int64_t code, std::string message) { return JsonRpcError{code, std::move(message), {}}; }
JsonRpcError invalid_params_error(std::string message) { return jsonrpc_error(kInvalidParams, std::move(message)); }
JsonRpcError internal_error(std::string message) { return jsonrpc_error(kInternalError, std::move(message)); }

namespace {

// The byte limit applied to a peer's name, version and title.
constexpr size_t kPeerTextBytes = 128;

// Passed false for the initialize answer and true for discovery. Everything else in the
// capabilities is identical in both.
JsonValue capabilities_json(bool resources_subscribe) {
  JsonObject list_changed{{"listChanged", true}};
  return JsonObject{
      {"prompts", list_changed},
      {"resources", JsonObject{{"listChanged", true}, {"subscribe", resources_subscribe}}},
      {"tools", list_changed},
  };
}

}  // namespace

JsonValue peer_info_json(const PeerInfo& info) {
  JsonObject out{{"name", info.name}, {"version", info.version}};
  if (info.title) out.insert_or_assign("title", *info.title);
  return out;
}

// Only a string name is required. Version and title are skipped when absent or not strings,
// leaving version at its default and title unset. Each kept text is cut with
// `base::utf8_prefix_bytes` to the 128-byte limit.
std::optional<PeerInfo> parse_peer_info(const JsonValue& value) {
  const JsonValue* name = value.get("name");
  if (!name || !name->is_string()) return std::nullopt;
  PeerInfo info;
  info.name = std::string(base::utf8_prefix_bytes(name->as_string(), kPeerTextBytes));
  if (const JsonValue* version = value.get("version"); version && version->is_string()) {
    info.version = std::string(base::utf8_prefix_bytes(version->as_string(), kPeerTextBytes));
  }
  if (const JsonValue* title = value.get("title"); title && title->is_string()) {
    info.title = std::string(base::utf8_prefix_bytes(title->as_string(), kPeerTextBytes));
  }
  return info;
}

// The key is absorbed into the HMAC state once here, so each `mac` call starts from this state
// rather than rehashing the key.
StateKey::StateKey(std::span<const uint8_t, 32> key) : keyed_(crypto::hmac_sha256_new(key)) {}

ServerConfig::ServerConfig(std::span<const uint8_t, 32> key, std::string name, std::optional<std::string> instructions)
    : name(std::move(name)), version(MOLTRAVINE_VERSION), instructions(std::move(instructions)), state_key(key) {}

crypto::HmacTag StateKey::mac(std::span<const uint8_t> message) const {
  // Working on a copy leaves `keyed_` untouched, which lets `mac` be const and reusable for any
  // number of messages.
  crypto::HmacSha256 state = keyed_;
  // The token is capped far below SHA-256's length limit, so the update cannot fail here.
  (void)crypto::hmac_sha256_update(state, message);
  return crypto::hmac_sha256_finish(std::move(state));
}

JsonValue jsonrpc_success(const JsonValue& id, JsonValue result) {
  return JsonObject::from_unique_members(
      {{"id", json::clone_json_value(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

// When `id` is null, the error answer has no "id" member at all.
JsonValue jsonrpc_response(const JsonValue* id, JsonRpcError error) {
  JsonObject body{{"code", JsonValue::from_i64(error.code)}, {"message", std::move(error.message)}};
  if (error.data) body.insert_or_assign("data", std::move(*error.data));
  JsonObject out{{"error", std::move(body)}, {"jsonrpc", "2.0"}};
  if (id) out.insert_or_assign("id", json::clone_json_value(*id));
  return out;
}

JsonValue jsonrpc_notification(std::string_view method, JsonObject params) {
  return JsonObject{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

// In handshake mode the members go out unchanged. In per-request mode "resultType" and the server
// info in `_meta` are added, and "ttlMs" and "cacheScope" are added only when a cache scope was
// set.
JsonValue finish_response(const ServerConfig& config, const JsonValue& id, RevisionMode mode,
                          HandlerOutcome outcome) {
  if (!outcome) {
    JsonRpcError error = std::move(outcome.error());
    // Per-request clients never see the resource-not-found code: for example, `read_resource`'s
    // -32002 reaches them as -32602.
    if (mode == RevisionMode::PerRequest && error.code == kResourceNotFound) error.code = kInvalidParams;
    return jsonrpc_response(&id, std::move(error));
  }
  HandlerResult& result = *outcome;
  if (mode == RevisionMode::PerRequest) {
    result.members.insert_or_assign("resultType",
                                    result.kind == ResultKind::Complete ? "complete" : "input_required");
    if (result.cache_scope) {
      result.members.insert_or_assign("ttlMs", JsonValue::from_u64(result.ttl_ms));
      result.members.insert_or_assign("cacheScope", *result.cache_scope);
    }
    result.members.insert_or_assign(
        "_meta", JsonObject{{std::string(kMetaServerInfo), peer_info_json(config.peer_info())}});
  }
  return jsonrpc_success(id, std::move(result.members));
}

// Lists the per-request revision first, then the handshake revisions in their declared order.
JsonValue supported_versions() {
  JsonArray out{JsonValue(kPerRequestRevision)};
  for (std::string_view revision : kHandshakeRevisions) out.emplace_back(revision);
  return out;
}

namespace {

bool is_handshake_revision(std::string_view text) {
  for (std::string_view revision : kHandshakeRevisions) {
    if (text == revision) return true;
  }
  return false;
}

}  // namespace

// Picks the revision in priority order: an explicit `_meta` protocol version, then the revision
// agreed at initialize, then the first handshake revision for ping only. Anything else is an error
// that lists the supported versions.
std::expected<RequestContext, JsonRpcError> negotiate_request_meta(std::string_view method, JsonValue params,
                                                                  const std::optional<std::string>& agreed_revision,
                                                                  std::string_view principal, MessageSink* sink,
                                                                  CancelFlag cancel_flag) {
  RequestContext context;
  context.client_capabilities = JsonObject{};
  context.method = std::string(method);
  context.principal = std::string(principal);
  context.sink = sink;
  context.cancel_flag = std::move(cancel_flag);

  const JsonValue* meta = params.get("_meta");
  // An absent `_meta` is fine, but one that is present must be an object.
  if (meta && !meta->is_object()) return std::unexpected(invalid_params_error("_meta must be an object"));
  const JsonValue* version = meta ? meta->get(kMetaProtocolVersion) : nullptr;
  if (version) {
    if (!version->is_string()) return std::unexpected(invalid_params_error("The protocol version must be a string"));
    const std::string& text = version->as_string();
    // The per-request revision needs a client capabilities object. Client info is optional, and a
    // malformed one leaves `client_info` empty because `parse_peer_info` gives none.
    if (text == kPerRequestRevision) {
      const JsonValue* capabilities = meta->get(kMetaClientCapabilities);
      if (!capabilities || !capabilities->is_object()) {
        return std::unexpected(invalid_params_error("_meta needs the client capabilities object"));
      }
      context.mode = RevisionMode::PerRequest;
      context.revision = text;
      context.client_capabilities = json::clone_json_value(*capabilities);
      if (const JsonValue* info = meta->get(kMetaClientInfo)) context.client_info = parse_peer_info(*info);
    } else if (is_handshake_revision(text)) {
      context.mode = RevisionMode::Handshake;
      context.revision = text;
    } else {
      JsonRpcError error = jsonrpc_error(kUnsupportedVersion, "Unsupported protocol version");
      error.data = JsonObject{{"requested", text}, {"supported", supported_versions()}};
      return std::unexpected(std::move(error));
    }
  } else if (agreed_revision) {
    context.revision = *agreed_revision;
  } else if (method == "ping") {
    context.revision = std::string(kHandshakeRevisions[0]);
  } else {
    JsonRpcError error = invalid_params_error(
        "Requests need _meta \"" + std::string(kMetaProtocolVersion) + "\" (or an initialize handshake first)");
    error.data = JsonObject{{"supported", supported_versions()}};
    return std::unexpected(std::move(error));
  }
  // `meta` and `capabilities` point into `params`, so `params` may only be moved after every check
  // above. A non-object `params` becomes an empty object, so handlers always look members up in an
  // object.
  context.params = params.is_object() ? std::move(params) : JsonValue(JsonObject{});
  return context;
}

// Only a missing or non-string version is an error. An unknown string falls back to the first
// handshake revision. The agreed revision is returned beside the answer, and none on error.
InitializeAnswer handle_initialize(const ServerConfig& config, const JsonValue& id, const JsonValue& params) {
  const JsonValue* requested = params.get("protocolVersion");
  if (!requested || !requested->is_string()) {
    return {jsonrpc_response(&id, invalid_params_error("initialize needs a protocolVersion")), std::nullopt};
  }
  std::string agreed = is_handshake_revision(requested->as_string()) ? requested->as_string()
                                                                      : std::string(kHandshakeRevisions[0]);
  JsonObject result{
      {"capabilities", capabilities_json(false)},
      {"protocolVersion", agreed},
      {"serverInfo", peer_info_json(config.peer_info())},
  };
  if (config.instructions) result.insert_or_assign("instructions", *config.instructions);
  return {jsonrpc_success(id, std::move(result)), std::move(agreed)};
}

// Unlike initialize, discovery advertises resource subscriptions and may be cached publicly for
// 3600000 ms, one hour.
HandlerResult discover_server(const ServerConfig& config) {
  HandlerResult result;
  result.members.insert_or_assign("supportedVersions", supported_versions());
  result.members.insert_or_assign("capabilities", capabilities_json(true));
  if (config.instructions) result.members.insert_or_assign("instructions", *config.instructions);
  result.ttl_ms = 3600000;
  result.cache_scope = "public";
  return result;
}

}  // namespace moltravine::mcp
