// Paged catalogues, subscriptions, and the empty resource and prompt catalogues.

#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "crypto/base64.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/request_state.hpp"

namespace moltravine::mcp {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

namespace {

// `page_cursor` writes this text and `cursor_index` requires it. Changing it makes every cursor
// already handed out fail as "Invalid cursor".
constexpr std::string_view kCursorPrefix = "offset:";

// The entry index a cursor names, or none when it is not a cursor of this server.
std::optional<uint64_t> cursor_index(const JsonValue& cursor) {
  // Numbers, booleans, arrays and objects all give none here, and `page_list` turns that into
  // "Invalid cursor".
  const std::string* text = cursor.if_string();
  if (!text) return std::nullopt;
  // Strict decoding: the tests show that unpadded text and a trailing line break both fail at this
  // step.
  auto bytes = crypto::base64_decode(*text);
  if (!bytes) return std::nullopt;
  std::string_view decoded(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The whole decoded text must be valid UTF-8, so a stray 0xff byte after the prefix is rejected
  // before any parsing.
  if (base::valid_utf8_prefix(decoded) != decoded.size()) return std::nullopt;
  // The comparison is case-sensitive, so "Offset:1" is rejected.
  if (!decoded.starts_with(kCursorPrefix)) return std::nullopt;
  // Digits only, with one optional "+": exactly what an unsigned number text allows.
  return base::number_text_to_u64(decoded.substr(kCursorPrefix.size()));
}

}  // namespace

// `cursor_index` is the inverse: index 100 becomes base64 of "offset:100", and decoding that gives
// 100 back.
std::string page_cursor(uint64_t index) {
  return crypto::to_base64(std::string(kCursorPrefix) + json::number_text_from_u64(index));
}

// `entries` is taken by value so that the page's elements can be moved out rather than copied.
HandlerOutcome page_list(uint64_t page_size, uint64_t ttl_ms, const JsonValue& params, std::string_view member,
                         std::vector<JsonValue> entries) {
  const uint64_t count = entries.size();
  uint64_t start = 0;
  if (const JsonValue* cursor = params.get("cursor"); cursor && !cursor->is_null()) {
    std::optional<uint64_t> index = cursor_index(*cursor);
    // An index equal to `count` is allowed and gives an empty last page. Rejecting anything larger
    // also keeps `count - start` below from underflowing.
    if (!index || *index > count) return std::unexpected(invalid_params_error("Invalid cursor"));
    start = *index;
  }
  // Without this, a page size of 0 would produce an empty page whose next cursor names the same
  // start forever.
  const uint64_t size = page_size == 0 ? 1 : page_size;
  // Comparing the remainder instead of computing `start + size` avoids overflow for huge page
  // sizes. Example with 250 entries and size 100: start 200 leaves 50 < 100, so end is 250; start
  // 100 leaves 150, so end is 200.
  const uint64_t end = count - start < size ? count : start + size;
  JsonArray page(std::make_move_iterator(entries.begin() + static_cast<ptrdiff_t>(start)),
                 std::make_move_iterator(entries.begin() + static_cast<ptrdiff_t>(end)));
  HandlerResult result;
  result.members.insert_or_assign(std::string(member), std::move(page));
  // The next cursor names `end`, the first entry not yet returned. It is omitted once the page
  // reaches the last entry.
  if (end < count) result.members.insert_or_assign("nextCursor", page_cursor(end));
  result.ttl_ms = ttl_ms;
  // `finish_response` copies `ttlMs` and `cacheScope` into the answer only for per-request
  // clients.
  result.cache_scope = "private";
  return result;
}

std::expected<Subscription, JsonRpcError> listen_subscriptions(const JsonValue& id, const JsonValue& params) {
  const JsonValue* filter = params.get("notifications");
  if (!filter || !filter->is_object()) {
    return std::unexpected(invalid_params_error("subscriptions/listen needs a notifications filter"));
  }
  Subscription subscription;
  if (const JsonValue* uris = filter->get("resourceSubscriptions")) {
    const JsonArray* list = uris->if_array();
    if (!list || list->size() > kMaxResourceSubscriptions) {
      return std::unexpected(invalid_params_error("resourceSubscriptions must be at most 256 URIs"));
    }
    for (const JsonValue& uri : *list) {
      const std::string* text = uri.if_string();
      if (!text || text->size() > kMaxUriBytes) {
        return std::unexpected(invalid_params_error("resourceSubscriptions must be URIs"));
      }
      subscription.resource_uris.push_back(*text);
    }
  }
  auto flag = [&](std::string_view name) {
    const JsonValue* value = filter->get(name);
    return value && value->is_bool() && value->as_bool();
  };
  subscription.tools_list_changed = flag("toolsListChanged");
  subscription.prompts_list_changed = flag("promptsListChanged");
  subscription.resources_list_changed = flag("resourcesListChanged");
  subscription.request_id = json::clone_json_value(id);
  return subscription;
}

JsonValue subscription_acknowledgement(const Subscription& subscription) {
  JsonObject accepted;
  if (subscription.tools_list_changed) accepted.insert_or_assign("toolsListChanged", true);
  if (subscription.prompts_list_changed) accepted.insert_or_assign("promptsListChanged", true);
  if (subscription.resources_list_changed) accepted.insert_or_assign("resourcesListChanged", true);
  if (!subscription.resource_uris.empty()) {
    JsonArray uris;
    for (const std::string& uri : subscription.resource_uris) uris.emplace_back(uri);
    accepted.insert_or_assign("resourceSubscriptions", std::move(uris));
  }
  JsonObject params{
      {"_meta", JsonObject{{std::string(kMetaSubscriptionId), json::clone_json_value(subscription.request_id)}}},
      {"notifications", std::move(accepted)},
  };
  return jsonrpc_notification("notifications/subscriptions/acknowledged", std::move(params));
}

HandlerOutcome read_resource(const ServerConfig& config, RequestContext context, uint64_t now) {
  const JsonValue* uri = context.params.get("uri");
  const std::string* text = uri ? uri->if_string() : nullptr;
  if (!text || text->empty() || text->size() > kMaxUriBytes) {
    return std::unexpected(invalid_params_error("resources/read needs a uri"));
  }
  std::string requested = *text;
  const std::string fingerprint = request_fingerprint("resources/read", requested, JsonValue());
  auto admitted = check_request_state(config, std::move(context), fingerprint, now);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  // The catalogue is empty: every uri that passed the checks names nothing.
  JsonRpcError error = jsonrpc_error(kResourceNotFound, "Resource not found");
  error.data = JsonObject{{"uri", std::move(requested)}};
  return std::unexpected(std::move(error));
}

HandlerOutcome get_prompt(const RequestContext& context) {
  const JsonValue* name = context.params.get("name");
  if (!name || !name->is_string()) return std::unexpected(invalid_params_error("prompts/get needs a prompt name"));
  if (const JsonValue* arguments = context.params.get("arguments"); arguments && !arguments->is_null()) {
    const JsonObject* members = arguments->if_object();
    if (!members) return std::unexpected(invalid_params_error("arguments must be an object"));
    for (const auto& [key, value] : *members) {
      if (!value.is_string()) return std::unexpected(invalid_params_error("prompt arguments must be strings"));
    }
  }
  return std::unexpected(invalid_params_error("Unknown prompt: " + name->as_string()));
}

}  // namespace moltravine::mcp
