#pragma once
// One MCP session: the state a client builds up (the agreed revision, subscriptions, compiled
// schemas) and the handling of its messages, spoken over a transport (transport.hpp).
//
// A line is parsed under the limits 16 MiB, depth 64, 1000000 values, 16 MiB per string. The
// session handles one item at a time, completely, and writes at most one line for it.
//
// Nothing a client sends ends the session: malformed lines get an error answer or none. The
// session ends with success at the end of input, and with an error when a write fails.
//
// Typical use, with the stdio transport:
//   McpSession session(config, tools, writer);
//   auto ended = run_stdio_session(session, read_stdin);

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tool_host.hpp"
#include "mcp/tools.hpp"
#include "mcp/transport.hpp"

namespace moltravine::mcp {

namespace internal {
class InFlightSlot;
struct SessionTestAccess;
}  // namespace internal

// The state of one session and its handling of single items, without threads.
class McpSession {
 public:
  McpSession(const ServerConfig& config, ToolHost& tools, MessageWriter& writer);
  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;

  // Handles one line. Fails only when a write fails.
  std::expected<void, IoError> handle_line(std::string_view text);
  // Answers an over-long line.
  std::expected<void, IoError> handle_too_large();
  // Writes out whatever answers the writer holds back.
  std::expected<void, IoError> drain() { return writer_.drain(); }
  // Handles the items `input` gives until the input ends (success) or a write fails.
  std::expected<void, IoError> serve(MessageReader& input);

  // The request in flight, shared with a transport that reads ahead.
  const std::shared_ptr<internal::InFlightSlot>& slot() const { return slot_; }

 private:
  friend struct internal::SessionTestAccess;

  struct Respond {
    json::JsonValue message;
  };
  struct Initialized {
    json::JsonValue message;
    std::string revision;
  };
  struct Subscribe {
    Subscription subscription;
  };
  struct Cancel {
    json::JsonValue id;
  };
  struct Ignore {};
  using MessageOutcome = std::variant<Respond, Initialized, Subscribe, Cancel, Ignore>;

  MessageOutcome outcome_of(json::JsonValue message, MessageSink& sink, const CancelFlag& cancel);
  MessageOutcome dispatch(const json::JsonValue& id, RequestContext context);
  HandlerOutcome list_tools(const json::JsonValue& params);
  HandlerOutcome call_tool(RequestContext context);
  std::expected<void, IoError> apply(MessageOutcome outcome, const CancelFlag& cancel);

  const ServerConfig& config_;
  ToolHost& tools_;
  MessageWriter& writer_;
  std::shared_ptr<internal::InFlightSlot> slot_;
  SchemaCaches caches_;
  std::optional<std::string> agreed_revision_;
  std::vector<Subscription> subscriptions_;
  std::optional<IoError> drain_failure_;
};

}  // namespace moltravine::mcp
