#pragma once
// The stdio transport's plumbing between the reader thread and the session: the input cut into
// lines, the channel of items, early cancellation and the reader's body. stdio_transport.hpp is
// the public side of it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/internal/transport.hpp"
#include "mcp/stdio_transport.hpp"
#include "mcp/transport.hpp"

namespace moltravine::mcp::internal {

inline constexpr size_t kReadSize = 65536;

// Unbounded first-in-first-out channel from the reader to the session.
class ItemChannel final : public MessageReader {
 public:
  // False when the receiver has gone.
  bool send(InputItem item);
  // Waits for items and moves every queued one into `out` (in order).
  void receive_all(std::deque<InputItem>& out) override;
  // The receiver is gone; later sends fail.
  void close_receiver();
  // The sender is gone; a waiting receiver then sees an `EndItem`.
  void close_sender();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<InputItem> queue_;
  bool receiver_closed_ = false;
  bool sender_closed_ = false;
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

// The reader thread's body: reads until the end, then sends `EndItem`.
void run_stdin_reader(const ReadSome& read, ItemChannel& channel, InFlightSlot& slot);

}  // namespace moltravine::mcp::internal
