#pragma once
// Paged catalogues, subscriptions, and the empty resource and prompt catalogues.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "mcp/protocol.hpp"

namespace moltravine::mcp {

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


// The server's resource and prompt catalogues are empty: these check their parameters in a
// fixed order and answer that the resource or prompt does not exist.
HandlerOutcome read_resource(const ServerConfig& config, RequestContext context, uint64_t now);
HandlerOutcome get_prompt(const RequestContext& context);


}  // namespace moltravine::mcp
