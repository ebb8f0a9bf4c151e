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
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tools.hpp"

namespace moltravine::mcp {

inline constexpr size_t kReadSize = 65536;
inline constexpr size_t kLineCap = 16777216;  // bytes of one line, its LF included
inline constexpr json::JsonLimits kIncomingLimits = {16777216, 64, 1000000, 16777216};
inline constexpr json::JsonLimits kOutgoingLimits = {67108864, 64, 1000000, 67108864};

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

// The items from the reader to the session.
struct LineItem {
  std::string text;
};
struct TooLargeItem {};
struct EndItem {};
using StdinItem = std::variant<LineItem, TooLargeItem, EndItem>;

// Unbounded first-in-first-out channel from the reader to the session.
class ItemChannel {
 public:
  // False when the receiver has gone.
  bool send(StdinItem item);
  // Waits for items and moves every queued one into `out` (in order).
  void receive_all(std::deque<StdinItem>& out);
  // The receiver is gone; later sends fail.
  void close_receiver();
  // The sender is gone; a waiting receiver then sees an `EndItem`.
  void close_sender();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<StdinItem> queue_;
  bool receiver_closed_ = false;
  bool sender_closed_ = false;
};

// The request the main thread is serving, so the reader can cancel it as soon as the client
// asks. The lock is held only for the store, the release and the reader's comparison.
class InFlightSlot {
 public:
  void set(const json::JsonValue& id, CancelFlag flag);
  void clear();
  // Sets the flag of the request in flight when its id equals `id` (same JSON type and text).
  void cancel(const json::JsonValue& id);

 private:
  std::mutex mutex_;
  std::optional<json::JsonValue> id_;
  CancelFlag flag_;
};

// Input cut into lines, step by step: `feed` takes the next bytes, `finish` the end of input.
// Each complete line goes to `line` (without its LF, possibly with CRs); a line of more than
// `cap` bytes (its LF included) is dropped and reported once to `too_large` when its LF (or the
// end) arrives.
class LineCutter {
 public:
  LineCutter(std::function<bool(std::string_view)> line, std::function<void()> too_large, size_t cap = kLineCap);
  // False when `line` asked to stop.
  bool feed(std::string_view bytes);
  bool finish();

 private:
  std::function<bool(std::string_view)> line_;
  std::function<void()> too_large_;
  size_t cap_;
  std::string current_;
  bool discarding_ = false;
};

// A raw line as the session sees it: lossy UTF-8 with trailing CRs and LFs removed; none when
// nothing but whitespace is left.
std::optional<std::string> line_text(std::string_view raw);

// Early cancellation: when `text` is a "notifications/cancelled" message, cancels the request
// in flight whose id equals its "requestId".
void note_cancellation(std::string_view text, InFlightSlot& slot);

// Reads some bytes of input into the buffer: how many (0 at the end), or a failure, which also
// counts as the end.
using ReadSome = std::function<std::expected<size_t, std::string>(std::span<char>)>;

// The reader thread's body: reads until the end, then sends `EndItem`.
void run_stdin_reader(const ReadSome& read, ItemChannel& channel, InFlightSlot& slot);

// The source of the program's tools, asked anew for each request that needs them.
class ToolHost {
 public:
  virtual ~ToolHost() = default;
  // The tools in listing order.
  virtual std::vector<ToolDescriptor> list_public_tools() = 0;
  // Runs the tool `name` with `arguments` (an object already valid against its input schema).
  // A tool that runs for long watches `cancel` and stops when it is set.
  virtual std::expected<ToolOutcome, JsonRpcError> call_public_tool(std::string_view name,
                                                                    const json::JsonValue& arguments,
                                                                    const CancelFlag& cancel) = 0;
};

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
  const std::shared_ptr<InFlightSlot>& slot() const { return slot_; }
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
  std::shared_ptr<InFlightSlot> slot_ = std::make_shared<InFlightSlot>();
  SchemaCaches caches_;
  std::optional<std::string> agreed_revision_;
  std::vector<Subscription> subscriptions_;
  std::optional<IoError> drain_failure_;
};

// Runs `session` over the bytes `read` gives: starts the reader thread, handles items until the
// input ends (success) or a write fails (that error, returned without waiting for the reader).
std::expected<void, IoError> run_mcp_session(McpSession& session, ReadSome read);

}  // namespace moltravine::mcp
