// The stdio transport: the reader thread with its line cutting and early cancellation, the
// channel to the session, and the run that ties them to a session.

#include "mcp/stdio_transport.hpp"

#include <cstring>
#include <system_error>

#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "mcp/internal/stdio_transport.hpp"
#include "sys/thread.hpp"

namespace moltravine::mcp {
namespace internal {

using json::JsonValue;

bool ItemChannel::send(InputItem item) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return false;
    queue_.push_back(std::move(item));
  }
  ready_.notify_one();
  return true;
}

void ItemChannel::receive_all(std::deque<InputItem>& out) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !queue_.empty() || sender_closed_; });
  if (queue_.empty()) {
    out.emplace_back(EndItem{});
    return;
  }
  if (out.empty()) {
    out.swap(queue_);
  } else {
    for (InputItem& item : queue_) out.push_back(std::move(item));
    queue_.clear();
  }
}

void ItemChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  queue_.clear();
}

void ItemChannel::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
  }
  ready_.notify_one();
}

LineCutter::LineCutter(std::function<bool(std::string_view)> line, std::function<void()> too_large, size_t cap)
    : line_(std::move(line)), too_large_(std::move(too_large)), cap_(cap) {}

bool LineCutter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    const size_t take = found ? static_cast<size_t>(static_cast<const char*>(found) - bytes.data()) + 1 : bytes.size();
    const std::string_view piece = bytes.substr(0, take);
    bytes.remove_prefix(take);
    if (discarding_) {
      if (found) {
        discarding_ = false;
        too_large_();
      }
      continue;
    }
    if (current_.size() + piece.size() > cap_) {
      // Released at once: a hostile line costs the cap, never more.
      std::string().swap(current_);
      discarding_ = !found;
      if (found) too_large_();
      continue;
    }
    if (!found) {
      current_.append(piece);
      continue;
    }
    bool go_on;
    if (current_.empty()) {
      // The whole line is in this piece: no copy.
      go_on = line_(piece.substr(0, piece.size() - 1));
    } else {
      current_.append(piece.substr(0, piece.size() - 1));
      go_on = line_(current_);
      current_.clear();
    }
    if (!go_on) return false;
  }
  return true;
}

bool LineCutter::finish() {
  if (discarding_) {
    discarding_ = false;
    too_large_();
    return true;
  }
  if (current_.empty()) return true;
  std::string last;
  last.swap(current_);
  return line_(last);
}

std::optional<std::string> line_text(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  std::string text = base::lossy_utf8(raw);
  if (base::trim_unicode_white_space(text).empty()) return std::nullopt;
  return text;
}

void note_cancellation(std::string_view text, InFlightSlot& slot) {
  if (text.find("notifications/cancelled") == std::string_view::npos) return;
  auto message = json::parse_json(text, json::default_json_limits());
  if (!message) return;
  const JsonValue* method = message->get("method");
  if (!method || !method->is_string() || method->as_string() != "notifications/cancelled") return;
  const JsonValue* params = message->get("params");
  if (!params || !params->is_object()) return;
  if (const JsonValue* id = params->get("requestId")) slot.cancel(*id);
}

void run_stdin_reader(const ReadSome& read, ItemChannel& channel, InFlightSlot& slot) {
  bool session_gone = false;
  LineCutter cutter(
      [&](std::string_view raw) {
        std::optional<std::string> text = line_text(raw);
        if (!text) return true;
        note_cancellation(*text, slot);
        if (!channel.send(LineItem{std::move(*text)})) {
          session_gone = true;
          return false;
        }
        return true;
      },
      [&] { channel.send(TooLargeItem{}); });
  std::vector<char> buffer(kReadSize);
  for (;;) {
    auto got = read(buffer);
    // A read failure ends the input like its end does; it is not reported.
    if (!got || *got == 0) break;
    if (!cutter.feed(std::string_view(buffer.data(), *got))) return;
  }
  if (!cutter.finish() || session_gone) return;
  channel.send(EndItem{});
}

}  // namespace internal

namespace {

using internal::InFlightSlot;
using internal::ItemChannel;

// What the reader thread touches. The reader may outlive the session (a failed write returns
// without waiting for it), so this is shared with it rather than lent.
struct ReaderShare {
  ItemChannel channel;
  ReadSome read;
  std::shared_ptr<InFlightSlot> slot;
};

std::expected<sys::NamedThread, IoError> start_reader(const std::shared_ptr<ReaderShare>& share) {
  try {
    return sys::NamedThread("moltravine-mcp-stdin", 0, [share] {
      struct CloseSender {
        ItemChannel& channel;
        ~CloseSender() { channel.close_sender(); }
      } close{share->channel};
      internal::run_stdin_reader(share->read, share->channel, *share->slot);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(IoError{e.what()});
  }
}

}  // namespace

std::expected<void, IoError> run_stdio_session(McpSession& session, ReadSome read) {
  auto share = std::make_shared<ReaderShare>();
  share->read = std::move(read);
  share->slot = session.slot();
  auto reader = start_reader(share);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::expected<void, IoError> ended = session.serve(share->channel);
  share->channel.close_receiver();
  if (ended) {
    reader->join();  // the reader sent its last item and is ending
  } else {
    reader->detach();  // it may be blocked on input that never comes
  }
  return ended;
}

}  // namespace moltravine::mcp
