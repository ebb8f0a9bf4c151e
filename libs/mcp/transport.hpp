#pragma once
// What a session speaks to: a reader that hands over the client's messages in the order they
// arrived, and a writer that takes each answer as one line. A transport (stdio_transport.hpp)
// provides both; the session knows nothing of threads, descriptors or how input is cut.

#include <cstddef>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"

namespace moltravine::mcp {

// The failure that ends a session: a write that failed, or the transport not starting.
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

// What the reader hands the session: one message's text, the mark of a message too large to
// keep, or the end of input.
struct LineItem {
  std::string text;
};
struct TooLargeItem {};
struct EndItem {};
using InputItem = std::variant<LineItem, TooLargeItem, EndItem>;

// Where a session's messages come from.
class MessageReader {
 public:
  virtual ~MessageReader() = default;
  // Waits for input, then moves every item that has arrived into `out`, in order. Once the input
  // has ended and nothing is left, gives an `EndItem`.
  virtual void receive_all(std::deque<InputItem>& out) = 0;
};

}  // namespace moltravine::mcp
