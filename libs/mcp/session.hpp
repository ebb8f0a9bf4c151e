#pragma once
// The MCP server over a byte stream: one JSON-RPC message per line in, one compact JSON line per
// answer out.
//
// A reader thread ("moltravine-mcp-stdin") cuts the input into lines and queues them on an
// unbounded channel, so it keeps reading while the main thread serves a request and can see the
// client cancel that request at once. The main thread takes one item at a time, handles it
// completely and writes at most one line for it; answers leave in the order requests arrived.
//
// Lines: at most 16777216 bytes counting the LF (a longer line is dropped and answered with
// "Message too large"); invalid UTF-8 becomes U+FFFD; trailing CR and LF characters are removed;
// blank and all-whitespace lines are dropped. A line is parsed under the limits 16 MiB, depth
// 64, 1000000 values, 16 MiB per string.
//
// Nothing a client sends ends the session: malformed lines get an error answer or none. The
// session ends with success at the end of input, and with an error when a write fails.
//
// Typical use:
//   McpSession session(config, tools, writer);
//   auto ended = run_mcp_session(session, read_stdin);

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "mcp/catalogue.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tool_host.hpp"
#include "mcp/tools.hpp"

namespace moltravine::mcp {

// The failure that ends a session: a write that failed, or the reader thread not starting.
struct IoError {
  std::string message;
};

// Where answers go: the locked standard output, or a buffer in tests.
//
// `flush` ends a message. A writer may hold complete messages back until `drain`, which the
// session calls whenever it is about to wait for input, before a tool runs, and when the session
// ends; so a client that waits for an answer always gets it, while answers to requests that were
// sent together leave together.
class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  virtual std::expected<void, IoError> write_all(std::string_view bytes) = 0;
  virtual std::expected<void, IoError> flush() = 0;
  virtual std::expected<void, IoError> drain() { return {}; }
};

// Writes `message` compactly under the outgoing limits, then one LF, in one write, then
// flushes. A message that cannot be written within the limits writes nothing and fails with
// the JSON error's text.
std::expected<void, IoError> write_message(MessageWriter& writer, const json::JsonValue& message);

// Reads some bytes of input into the buffer: how many (0 at the end), or a failure, which also
// counts as the end.
using ReadSome = std::function<std::expected<size_t, std::string>(std::span<char>)>;

namespace internal {
class InFlightSlot;
}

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

  // The slot shared with the reader.
  const std::shared_ptr<internal::InFlightSlot>& slot() const { return slot_; }
  const std::optional<std::string>& agreed_revision() const { return agreed_revision_; }
  const std::vector<Subscription>& subscriptions() const { return subscriptions_; }
  size_t cached_input_schemas() const { return caches_.input_schemas.size(); }

 private:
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

// Runs `session` over the bytes `read` gives: starts the reader thread, handles items until the
// input ends (success) or a write fails (that error, returned without waiting for the reader).
std::expected<void, IoError> run_mcp_session(McpSession& session, ReadSome read);

}  // namespace moltravine::mcp
