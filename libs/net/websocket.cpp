#include "net/websocket.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/ascii.hpp"
#include "base/bytes.hpp"
#include "base/decimal.hpp"
#include "base/unicode_tables.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"
#include "crypto/secret.hpp"
#include "net/internal/http1.hpp"
#include "net/internal/response_future.hpp"
#include "net/internal/text.hpp"
#include "net/internal/tls_stream.hpp"
#include "net/internal/websocket_plain.hpp"
#include "net/internal/ws_frames.hpp"
#include "sys/operating_system.hpp"
#include "sys/random.hpp"
#include "sys/thread.hpp"

namespace moltravine::net {

std::string to_display_text(const SocketError& error) {
  if (auto* refused = std::get_if<SocketError::UpgradeRefused>(&error.value))
    return "socket upgrade refused with HTTP " + std::to_string(refused->status);
  return to_display_text(std::get<TransportError>(error.value));
}

std::string websocket_accept_key(std::string_view key) {
  auto digest = crypto::sha1(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  return crypto::to_base64(digest);
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kLoopSlice = milliseconds(10);
constexpr auto kUpgradeSlice = milliseconds(100);
constexpr auto kPingEvery = seconds(25);
constexpr auto kSilentAfter = seconds(60);
constexpr auto kCloseReplyWait = seconds(2);
constexpr size_t kMaxUpgradeHead = 16384;
constexpr size_t kMaxRefusalBody = 4096;
// The last word names the operating system.
std::string user_agent() {
  return "moltravine-engine/" MOLTRAVINE_VERSION " (" + std::string(sys::kOperatingSystemName) + ")";
}
constexpr std::string_view kUpgradeRefused[] = {
    "host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version", "sec-websocket-extensions",
    "sec-websocket-protocol", "content-length", "transfer-encoding"};

// ---- Channels: neither side ever waits ------------------------------------------------------------

template <typename T>
struct Channel {
  std::mutex mutex;
  std::deque<T> items;
  bool sender_gone = false;
  bool receiver_gone = false;
  // Items sent with `send_counted` that the receiving side has not yet released, and their bytes:
  // what the receiver holds counts as much as what still sits in the channel.
  size_t held_items = 0;
  uint64_t held_bytes = 0;
};

template <typename T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<Channel<T>> c) : channel_(std::move(c)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ~ChannelSender() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->sender_gone = true;
  }
  // False when the receiving side is gone.
  bool send(T item) {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_gone) return false;
    channel_->items.push_back(std::move(item));
    return true;
  }
  // As `send`, and the item with its `bytes` counts as held until the receiver releases it.
  bool send_counted(T item, uint64_t bytes) {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_gone) return false;
    channel_->items.push_back(std::move(item));
    channel_->held_items += 1;
    channel_->held_bytes += bytes;
    return true;
  }
  // True while more than `items` or more than `bytes` are held; never once the receiver is gone,
  // since nothing held will be taken any more.
  bool holds_more_than(size_t items, uint64_t bytes) {
    std::lock_guard lock(channel_->mutex);
    return !channel_->receiver_gone && (channel_->held_items > items || channel_->held_bytes > bytes);
  }
  // The bytes of counted items not yet released; 0 once the receiver is gone.
  uint64_t held_bytes() {
    std::lock_guard lock(channel_->mutex);
    return channel_->receiver_gone ? 0 : channel_->held_bytes;
  }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

template <typename T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<Channel<T>> c) : channel_(std::move(c)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ~ChannelReceiver() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    channel_->items.clear();
  }
  // Everything queued now; `closed` tells whether the sender is gone.
  std::deque<T> take_all(bool& closed) {
    std::lock_guard lock(channel_->mutex);
    closed = channel_->sender_gone;
    return std::exchange(channel_->items, {});
  }
  // Counted items the receiver has handed on.
  void release(size_t items, uint64_t bytes) {
    std::lock_guard lock(channel_->mutex);
    channel_->held_items -= items;
    channel_->held_bytes -= bytes;
  }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

struct SocketCommand {
  std::optional<SocketMessage> message;  // or a close:
  uint16_t code = 1000;
  std::vector<uint8_t> reason;
};

// What the caller may wait on between its turns: the worker counts every message it has written
// or dropped and every event it has handed over, and wakes a waiting caller.
class Progress {
 public:
  void advance() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  // Waits at most `limit` for the count to pass `seen`, which then becomes the count.
  void wait_past(uint64_t& seen, milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return count_ != seen; });
    seen = count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t count_ = 0;
};

// ---- The byte link under the frames: TLS, or plain TCP for a local peer --------------------------

enum class Slice : uint8_t { Data, Idle, Closed };

// The wait for one slice on `socket`: at most `slice` (0 only looks), less when under a second of
// the deadline remains; cancellation and a passed deadline fail.
std::expected<int64_t, SocketFailure> slice_wait(const TimedSocket& socket, milliseconds slice) {
  if (socket.token().is_cancelled()) return std::unexpected(SocketFailure{TransportFailure::Cancelled, {}});
  auto remaining = socket.deadline() - Clock::now();
  if (remaining <= Clock::duration::zero()) return std::unexpected(SocketFailure{TransportFailure::Deadline, {}});
  if (remaining >= seconds(1) || slice.count() == 0) return slice.count();
  return std::clamp<int64_t>(std::chrono::ceil<milliseconds>(remaining).count(), 1, slice.count());
}

class Link {
 public:
  virtual ~Link() = default;
  // Waits at most one slice; new bytes are appended to `out`.
  virtual std::expected<Slice, SocketFailure> read_slice(milliseconds slice, std::vector<uint8_t>& out) = 0;
  virtual std::expected<void, SocketFailure> write_all(std::span<const uint8_t> bytes) = 0;
  virtual void close_notify() = 0;
  virtual TimedSocket& socket() = 0;
};

// One receive of at most 16384 bytes after a wait of at most one slice.
std::expected<std::optional<std::span<const uint8_t>>, SocketFailure> receive_slice(TimedSocket& socket, milliseconds slice,
                                                                                     std::array<uint8_t, 16384>& buffer,
                                                                                     bool& closed) {
  closed = false;
  auto wait = slice_wait(socket, slice);
  if (!wait) return std::unexpected(wait.error());
  auto ready = socket.socket().wait_readable(*wait);
  if (!ready) return std::unexpected(SocketFailure{TransportFailure::System, ready.error().message()});
  if (!*ready) return std::nullopt;
  auto n = socket.socket().receive(buffer);
  if (!n) {
    if (n.error().would_block) return std::nullopt;
    return std::unexpected(SocketFailure{TransportFailure::System, n.error().message()});
  }
  if (*n == 0) closed = true;
  return std::span<const uint8_t>(buffer).first(*n);
}

class TlsLink final : public Link {
 public:
  explicit TlsLink(TlsStream stream) : stream_(std::move(stream)) {}
  std::expected<Slice, SocketFailure> read_slice(milliseconds slice, std::vector<uint8_t>& out) override {
    if (stream_.peer_done()) return Slice::Closed;
    bool closed = false;
    auto got = receive_slice(stream_.socket(), slice, buffer_, closed);
    if (!got) return std::unexpected(got.error());
    if (closed) return Slice::Closed;
    if (!*got) return Slice::Idle;
    if (auto r = stream_.absorb(**got); !r) return std::unexpected(r.error());
    stream_.take_buffered(out);
    return Slice::Data;
  }
  std::expected<void, SocketFailure> write_all(std::span<const uint8_t> bytes) override {
    return stream_.write_all(bytes);
  }
  void close_notify() override { stream_.close(); }
  TimedSocket& socket() override { return stream_.socket(); }

 private:
  TlsStream stream_;
  std::array<uint8_t, 16384> buffer_;
};

class PlainLink final : public Link {
 public:
  explicit PlainLink(TimedSocket socket) : socket_(std::move(socket)) {}
  std::expected<Slice, SocketFailure> read_slice(milliseconds slice, std::vector<uint8_t>& out) override {
    bool closed = false;
    auto got = receive_slice(socket_, slice, buffer_, closed);
    if (!got) return std::unexpected(got.error());
    if (closed) return Slice::Closed;
    if (!*got) return Slice::Idle;
    out.insert(out.end(), (*got)->begin(), (*got)->end());
    return Slice::Data;
  }
  std::expected<void, SocketFailure> write_all(std::span<const uint8_t> bytes) override { return socket_.write_all(bytes); }
  void close_notify() override {}
  TimedSocket& socket() override { return socket_; }

 private:
  TimedSocket socket_;
  std::array<uint8_t, 16384> buffer_;
};

using LinkOpener = std::function<std::expected<std::unique_ptr<Link>, TransportError>(core::CancellationToken, Deadline)>;

struct SocketJob {
  LinkOpener open_link;
  std::string authority;
  std::chrono::milliseconds timeout;
  SocketRequest request;
  core::CancellationToken token;
};

SocketError failed(std::string text) { return SocketError{TransportError::failed(std::move(text))}; }

// ---- Opening -------------------------------------------------------------------------------------

struct Upgraded {
  std::unique_ptr<Link> link;
  std::vector<uint8_t> after_head;  // the first frame bytes
  std::array<uint8_t, 32> mask_key;
};

std::expected<std::string, SocketError> upgrade_head(const SocketJob& job, const std::string& key) {
  const std::string& path = job.request.path;
  if (path.size() < 4 || !path.starts_with("/ws/")) return std::unexpected(failed("socket paths start with /ws/"));
  if (std::any_of(path.begin(), path.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F || c == ' ';
      }))
    return std::unexpected(failed("invalid request path"));
  std::string head = "GET " + path + " HTTP/1.1\r\nhost: " + job.authority +
                     "\r\nupgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-key: " + key +
                     "\r\nsec-websocket-version: 13\r\n";
  bool own_agent = std::any_of(job.request.headers.begin(), job.request.headers.end(),
                               [](const auto& h) { return base::equals_ascii_nocase(h.first, "user-agent"); });
  if (!own_agent) head += "user-agent: " + user_agent() + "\r\n";
  if (auto r = write_caller_headers(job.request.headers, kUpgradeRefused, head); !r) return std::unexpected(SocketError{r.error()});
  return head + "\r\n";
}

// The answer head's status and headers; `bytes` holds the head and what followed it.
struct AnswerHead {
  uint16_t status = 0;
  HeaderList headers;
  size_t head_end = 0;  // index of the first byte after the blank line
};

std::optional<AnswerHead> parse_answer_head(const std::vector<uint8_t>& bytes) {
  std::string_view text = base::as_text(bytes);
  size_t end = text.find("\r\n\r\n");
  AnswerHead head;
  head.head_end = end + 4;
  text = text.substr(0, end);
  size_t line_end = text.find("\r\n");
  std::string_view status_line = text.substr(0, line_end);
  if (status_line.size() < 9 || !status_line.starts_with("HTTP/1.1 ")) return std::nullopt;
  auto status = base::number_text_to_u64(status_line.substr(9, 3));
  if (!status || *status > 65535) return std::nullopt;
  head.status = static_cast<uint16_t>(*status);
  while (line_end != std::string_view::npos) {
    text.remove_prefix(line_end + 2);
    line_end = text.find("\r\n");
    std::string_view line = text.substr(0, line_end);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.emplace_back(base::to_lower_ascii(base::trim_unicode_white_space(line.substr(0, colon))),
                              std::string(base::trim_unicode_white_space(line.substr(colon + 1))));
  }
  return head;
}

std::expected<Upgraded, SocketError> open_connection(SocketJob& job) {
  std::array<uint8_t, 48> random;
  if (auto drawn = sys::fill_random(random); !drawn)
    return std::unexpected(failed("randomness: " + std::string(drawn.error().message())));
  std::string key = crypto::to_base64(std::span<const uint8_t>(random).first(16));
  Upgraded up;
  std::copy(random.begin() + 16, random.end(), up.mask_key.begin());
  crypto::wipe_secret(random.data(), random.size());
  auto head = upgrade_head(job, key);
  if (!head) return std::unexpected(head.error());

  Deadline deadline = Clock::now() + job.timeout;
  auto link = job.open_link(job.token, deadline);
  if (!link) return std::unexpected(SocketError{link.error()});
  up.link = std::move(*link);
  auto head_bytes = std::span(reinterpret_cast<const uint8_t*>(head->data()), head->size());
  if (auto w = up.link->write_all(head_bytes); !w) return std::unexpected(SocketError{transport_error_from_failure(w.error())});

  std::vector<uint8_t>& got = up.after_head;
  auto has_blank_line = [&] {
    return got.size() >= 4 && std::search(got.begin(), got.end(), std::begin("\r\n\r\n"), std::begin("\r\n\r\n") + 4) != got.end();
  };
  while (!has_blank_line()) {
    if (got.size() > kMaxUpgradeHead) return std::unexpected(failed("oversized upgrade response"));
    auto slice = up.link->read_slice(kUpgradeSlice, got);
    if (!slice) return std::unexpected(SocketError{transport_error_from_failure(slice.error())});
    if (*slice == Slice::Closed) return std::unexpected(failed("connection closed during the upgrade"));
    if (Clock::now() > deadline) return std::unexpected(failed("request timed out"));
  }
  auto answer = parse_answer_head(got);
  if (!answer) return std::unexpected(failed("malformed upgrade response"));
  if (answer->status != 101) {
    size_t wanted = 0;
    if (auto length = find_header(answer->headers, "content-length"))
      if (auto n = base::number_text_to_u64(*length)) wanted = static_cast<size_t>(std::min<uint64_t>(*n, kMaxRefusalBody));
    while (got.size() - answer->head_end < wanted) {
      auto slice = up.link->read_slice(kUpgradeSlice, got);
      if (!slice || *slice == Slice::Closed) break;
      if (*slice == Slice::Idle && Clock::now() > deadline) break;
    }
    up.link->close_notify();
    size_t body_end = std::min(got.size(), answer->head_end + wanted);
    return std::unexpected(SocketError{SocketError::UpgradeRefused{
        answer->status, std::vector<uint8_t>(got.begin() + static_cast<ptrdiff_t>(answer->head_end),
                                             got.begin() + static_cast<ptrdiff_t>(body_end))}});
  }
  auto upgrade = find_header(answer->headers, "upgrade");
  auto connection = find_header(answer->headers, "connection");
  auto accept = find_header(answer->headers, "sec-websocket-accept");
  bool valid = upgrade && detail::header_has_token(*upgrade, "websocket") && connection &&
               detail::header_has_token(*connection, "upgrade") && accept && *accept == websocket_accept_key(key) &&
               !find_header(answer->headers, "sec-websocket-extensions") &&
               !find_header(answer->headers, "sec-websocket-protocol");
  if (!valid) {
    up.link->close_notify();
    return std::unexpected(failed("invalid WebSocket upgrade response"));
  }
  got.erase(got.begin(), got.begin() + static_cast<ptrdiff_t>(answer->head_end));
  return up;
}

// ---- The open connection ---------------------------------------------------------------------------

class Session {
 public:
  Session(Upgraded up, const WebSocketLimits& limits, ChannelReceiver<SocketCommand> commands,
          ChannelSender<SocketEvent> events, std::shared_ptr<Progress> progress)
      : link_(std::move(up.link)),
        masks_(up.mask_key),
        commands_(std::move(commands)),
        events_(std::move(events)),
        progress_(std::move(progress)) {
    crypto::wipe_secret(up.mask_key.data(), up.mask_key.size());
    frames_.buffer = std::move(up.after_head);
    frames_.max_text_in = limits.max_text_in;
    frames_.max_binary_in = limits.max_binary_in;
  }

  void run() {
    auto now = Clock::now();
    last_received_ = last_ping_ = now;
    bool arrived = !frames_.buffer.empty();
    for (;;) {
      if (arrived && !handle_frames()) return;
      if (!write_next_command()) return;
      now = Clock::now();
      if (close_started_ && now - *close_started_ > kCloseReplyWait) return end("no close reply");
      if (now - last_received_ > kSilentAfter) return end("connection silent");
      if (!close_started_ && now - last_ping_ > kPingEvery) {
        last_ping_ = now;
        if (!write_frame(kWsPing, {})) return;
      }
      arrived = false;
      if (events_.holds_more_than(kMaxWaitingMessages, kMaxWaitingBytes)) {
        // The caller is behind: the peer's bytes stay in the socket, so TCP holds the peer back.
        // The pause is the caller's doing, not the peer's silence.
        last_received_ = Clock::now();
        if (queued_.empty()) std::this_thread::sleep_for(kLoopSlice);
        continue;
      }
      // With frames still queued, only look: they go out between reads.
      bind_deadline();
      auto slice = link_->read_slice(queued_.empty() ? kLoopSlice : milliseconds(0), frames_.buffer);
      if (!slice) return end(failure_reason(slice.error(), to_display_text(transport_error_from_failure(slice.error()))));
      if (*slice == Slice::Closed) return end("connection closed");
      arrived = *slice == Slice::Data;
    }
  }

 private:
  // Every read and write runs under the timers that end the connection: silence since the last
  // bytes heard and, once our close frame went, the close reply's wait. A peer that stops reading
  // therefore cannot hold a write, and with it the worker, past them.
  Clock::time_point bound() const {
    Clock::time_point bound = last_received_ + kSilentAfter;
    if (close_started_) bound = std::min(bound, *close_started_ + kCloseReplyWait);
    return bound;
  }
  void bind_deadline() { link_->socket().rebind(link_->socket().token(), bound()); }

  // A read or write that ran into `bound()` ends with the reason of the timer that set it.
  std::string failure_reason(const SocketFailure& failure, std::string otherwise) const {
    if (failure.kind != TransportFailure::Deadline) return otherwise;
    bool close_wait_first = close_started_ && *close_started_ + kCloseReplyWait <= last_received_ + kSilentAfter;
    return close_wait_first ? "no close reply" : "connection silent";
  }

  // False when the connection ended.
  bool write_frame(uint8_t opcode, std::span<const uint8_t> payload) {
    bind_deadline();
    auto written = link_->write_all(encode_ws_frame(masks_, opcode, payload));
    if (written) return true;
    end(failure_reason(written.error(), "write failed"));
    return false;
  }
  // The close wait starts before the frame is written, so that it bounds the write as well; a
  // failed close frame changes nothing.
  void write_close(uint16_t code, std::span<const uint8_t> reason) {
    close_started_ = Clock::now();
    bind_deadline();
    (void)link_->write_all(encode_close_frame(masks_, code, reason));
  }

  void end(std::string reason, std::optional<uint16_t> code = std::nullopt) {
    // close_notify is a courtesy, given no longer than a close reply.
    link_->socket().rebind(link_->socket().token(), std::min(bound(), Clock::now() + kCloseReplyWait));
    link_->close_notify();
    if (close_started_) wind_down();
    (void)events_.send(SocketEvent{.kind = SocketEvent::Kind::Ended, .reason = std::move(reason), .code = code});
    progress_->advance();
  }

  // Once our close frame went, the peer ends the TCP connection (its close frame, if any, is
  // the last it sends). A socket closed while the peer's bytes are still unread answers them with
  // a reset, which can make the peer drop what it has not read yet, our close frame among it. So
  // our side ends its sending, and what still comes is read and dropped until the peer's end,
  // within the close reply's wait; the end is told only then, so a caller that ends the process
  // on it cuts nothing.
  void wind_down() {
    (void)link_->socket().socket().shut_down_sending();
    std::array<uint8_t, 16384> dropped;
    for (;;) {
      bool closed = false;
      auto got = receive_slice(link_->socket(), kLoopSlice, dropped, closed);
      if (!got || closed) return;
    }
  }

  // False when the connection ended.
  bool handle_frames() {
    last_received_ = Clock::now();
    auto actions = parse_frames(frames_);
    if (!actions) {
      auto error = actions.error();
      write_close(error.close_code, std::span(reinterpret_cast<const uint8_t*>(error.text.data()), error.text.size()));
      end(std::string(error.text), error.close_code);
      return false;
    }
    for (auto& action : *actions) {
      switch (action.kind) {
        case FrameAction::Kind::Deliver: {
          const uint64_t size = action.payload.size();
          (void)events_.send_counted(
              SocketEvent{.kind = SocketEvent::Kind::Message, .binary = action.binary, .data = std::move(action.payload)},
              size);
          progress_->advance();
          break;
        }
        case FrameAction::Kind::PongReply:
          if (!write_frame(kWsPong, action.payload)) return false;
          break;
        case FrameAction::Kind::PongSeen: break;
        case FrameAction::Kind::CloseReceived:
          if (!close_started_) write_close(action.code.value_or(1000), {});
          end(std::move(action.reason), action.code);
          return false;
      }
    }
    return true;
  }

  // Takes the new commands and writes at most one message frame, so that the peer is read
  // between the frames of a long queue. False when the connection ended.
  bool write_next_command() {
    bool handle_gone = false;
    for (auto& command : commands_.take_all(handle_gone)) queued_.push_back(std::move(command));
    handle_gone_ = handle_gone_ || handle_gone;
    while (!queued_.empty()) {
      SocketCommand command = std::move(queued_.front());
      queued_.pop_front();
      if (!command.message) {
        if (!close_started_) write_close(command.code, command.reason);
        continue;
      }
      // The message leaves the caller's count of unsent bytes once written or dropped.
      const uint64_t size = command.message->data.size();
      const bool written = close_started_ || write_frame(command.message->kind == SocketMessage::Kind::Text ? kWsText : kWsBinary,
                                                         command.message->data);
      commands_.release(1, size);
      progress_->advance();
      if (close_started_) continue;  // after our close frame, messages are dropped
      return written;
    }
    if (handle_gone_ && !close_started_) write_close(1000, {});
    return true;
  }

  std::unique_ptr<Link> link_;
  MaskGenerator masks_;
  ReceiveState frames_;
  ChannelReceiver<SocketCommand> commands_;
  ChannelSender<SocketEvent> events_;
  std::shared_ptr<Progress> progress_;
  std::deque<SocketCommand> queued_;  // taken from the channel, not yet written
  bool handle_gone_ = false;
  Clock::time_point last_received_, last_ping_;
  std::optional<Clock::time_point> close_started_;
};

}  // namespace

struct WebSocketClient::Channels {
  Channels(std::shared_ptr<Channel<SocketCommand>> c, std::shared_ptr<Channel<SocketEvent>> e,
           std::shared_ptr<Progress> p)
      : commands(std::move(c)), events(std::move(e)), progress(std::move(p)) {}
  ChannelSender<SocketCommand> commands;
  ChannelReceiver<SocketEvent> events;
  std::shared_ptr<Progress> progress;
  uint64_t progress_seen = 0;
};

namespace {

void websocket_session(SocketJob job, core::CompletionSender<SocketReady> ready) {
  auto up = open_connection(job);
  if (!up) {
    (void)ready.send(std::unexpected(up.error()));
    return;
  }
  auto commands = std::make_shared<Channel<SocketCommand>>();
  auto events = std::make_shared<Channel<SocketEvent>>();
  auto progress = std::make_shared<Progress>();
  auto channels = std::make_unique<WebSocketClient::Channels>(commands, events, progress);
  // Nobody waiting any more: the handle goes at once, and the session closes with 1000.
  (void)ready.send(std::make_unique<WebSocketClient>(std::move(channels), job.request.limits));
  Session(std::move(*up), job.request.limits, ChannelReceiver<SocketCommand>(commands), ChannelSender<SocketEvent>(events),
          std::move(progress))
      .run();
}

WebSocketConnect spawn_socket_worker(SocketJob job) {
  auto [start_error, receiver] = spawn_with_completion<SocketReady>(
      "moltravine-wss", [job = std::move(job)](core::CompletionSender<SocketReady> ready) mutable {
        websocket_session(std::move(job), std::move(ready));
      });
  return WebSocketConnect(std::move(start_error), std::move(receiver));
}

}  // namespace


WebSocketClient::WebSocketClient(std::unique_ptr<Channels> channels, WebSocketLimits limits)
    : channels_(std::move(channels)), limits_(limits) {}

WebSocketClient::~WebSocketClient() = default;

std::expected<void, TransportError> WebSocketClient::send(SocketMessage message) {
  if (closed_) return std::unexpected(TransportError::failed("socket is closed"));
  uint64_t limit = message.kind == SocketMessage::Kind::Text ? limits_.max_text_out : limits_.max_binary_out;
  if (message.data.size() > limit) return std::unexpected(TransportError::too_large());
  const uint64_t size = message.data.size();
  if (!channels_->commands.send_counted(SocketCommand{std::move(message), 0, {}}, size))
    return std::unexpected(TransportError::failed("socket is closed"));
  return {};
}

uint64_t WebSocketClient::unsent_bytes() { return channels_->commands.held_bytes(); }

void WebSocketClient::wait_for_progress(std::chrono::milliseconds limit) {
  channels_->progress->wait_past(channels_->progress_seen, limit);
}

std::vector<SocketEvent> WebSocketClient::receive(size_t max_count) {
  bool worker_gone = false;
  for (auto& event : channels_->events.take_all(worker_gone)) {
    if (event.kind == SocketEvent::Kind::Ended) closed_ = true;
    pending_.push_back(std::move(event));
  }
  if (worker_gone && !closed_) {
    pending_.push_back(SocketEvent{.kind = SocketEvent::Kind::Ended, .reason = "socket worker stopped"});
    closed_ = true;
  }
  size_t n = std::min(max_count, pending_.size());
  std::vector<SocketEvent> out(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.begin() + static_cast<ptrdiff_t>(n)));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
  size_t messages = 0;
  uint64_t bytes = 0;
  for (const auto& event : out) {
    if (event.kind != SocketEvent::Kind::Message) continue;
    messages += 1;
    bytes += event.data.size();
  }
  channels_->events.release(messages, bytes);
  return out;
}

void WebSocketClient::close(uint16_t code, std::span<const uint8_t> reason) {
  (void)channels_->commands.send(SocketCommand{std::nullopt, code, {reason.begin(), reason.end()}});
}

std::optional<SocketReady> WebSocketConnect::poll(const core::Waker& waker) {
  if (start_error_) {
    auto text = std::exchange(start_error_, std::nullopt);
    return SocketReady(std::unexpected(failed(*text)));
  }
  auto polled = receiver_.poll(waker);
  using State = core::CompletionPoll<SocketReady>::State;
  if (polled.state == State::Pending) return std::nullopt;
  if (polled.state == State::NoValue) return SocketReady(std::unexpected(failed("socket worker stopped")));
  return std::move(*polled.value);
}

WebSocketConnect connect_websocket(const HttpsClient& client, SocketRequest request) {
  LinkOpener opener = [host = client.host, port = client.port, trust = client.trust](core::CancellationToken token,
                                                                                      Deadline deadline)
      -> std::expected<std::unique_ptr<Link>, TransportError> {
    auto stream = tls_connect(host, port, trust, std::move(token), deadline);
    if (!stream) return std::unexpected(stream.error());
    return std::make_unique<TlsLink>(std::move(*stream));
  };
  return spawn_socket_worker(SocketJob{std::move(opener), client.authority, client.timeout, std::move(request),
                                       core::new_cancellation_token()});
}

WebSocketConnect connect_websocket_plain_for_testing(std::string authority, sys::SocketAddress address,
                                                     SocketRequest request, std::chrono::milliseconds timeout) {
  LinkOpener opener = [address](core::CancellationToken token,
                                Deadline deadline) -> std::expected<std::unique_ptr<Link>, TransportError> {
    auto socket = connect_with_timeout(std::span(&address, 1), std::move(token), deadline);
    if (!socket) return std::unexpected(socket.error());
    return std::make_unique<PlainLink>(std::move(*socket));
  };
  return spawn_socket_worker(SocketJob{std::move(opener), std::move(authority), timeout, std::move(request),
                                       core::new_cancellation_token()});
}

}  // namespace moltravine::net
