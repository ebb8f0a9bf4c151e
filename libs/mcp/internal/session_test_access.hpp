#pragma once
// Test access to what a session keeps between messages: the agreed revision, the subscriptions
// and the compiled input schemas.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "mcp/session.hpp"

namespace moltravine::mcp::internal {

struct SessionTestAccess {
  static const std::optional<std::string>& agreed_revision(const McpSession& session) {
    return session.agreed_revision_;
  }
  static const std::vector<Subscription>& subscriptions(const McpSession& session) { return session.subscriptions_; }
  static size_t cached_input_schemas(const McpSession& session) { return session.caches_.input_schemas.size(); }
};

}  // namespace moltravine::mcp::internal
