#pragma once
// A client for one WebSocket connection (RFC 6455) over TLS to the platform's origin.
//
// The connection runs on a "moltravine-wss" thread of its own: it connects, performs the
// HTTP/1.1 upgrade, reads and writes frames, answers pings, pings a silent server every 25 s,
// ends a connection silent for 60 s, and carries out the closing handshake (waiting 2 s for the
// server's close frame). Once its close frame went, the worker ends its sending and lets the
// server end the TCP connection, dropping what still comes, within the same 2 s: closing a
// socket with bytes unread would answer them with a reset, which can cost the server its last
// unread bytes, our close frame among them. The `Ended` event comes after that, so a caller may
// end the process on it. The caller's `WebSocketClient` talks to it through two channels and
// never blocks; the worker reacts within one 10 ms read slice.
//
// Bounds a peer cannot push past:
// - Incoming: while more than `kMaxWaitingMessages` messages, or more than `kMaxWaitingBytes`
//   bytes of messages, wait for the caller (in the channel or taken by the handle and not yet
//   handed out), the worker stops reading the socket, so TCP holds the peer back. One read of at
//   most 16384 bytes can add its messages beyond the bound; the pause does not count as silence.
// - Outgoing: every write runs under the timers that bound reads, 60 s after the last bytes heard
//   and, once our close frame went, its 2 s wait. A write that runs into one ends the connection
//   with that timer's reason ("connection silent", "no close reply"), so a peer that stops reading
//   cannot hold the worker. Queued messages go out one frame per turn, with a look for the
//   peer's bytes between frames.
//
// Opening refusals (as `SocketError`): "socket paths start with /ws/", "invalid request path",
// the head writer's "invalid header {name}" (nine names are the client's own: host, upgrade,
// connection, sec-websocket-key, -version, -extensions, -protocol, content-length,
// transfer-encoding), the TLS connection's errors, "oversized upgrade response" (no blank line in
// 16384 bytes), "connection closed during the upgrade", "request timed out", "malformed upgrade
// response", "invalid WebSocket upgrade response" (the accept value, upgrade and connection
// tokens, or an extension or subprotocol the client never offered), and `UpgradeRefused` for a
// status other than 101. After the upgrade nothing fails towards the caller: every end is one
// `Ended` event with its reason.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/oneshot.hpp"
#include "net/http.hpp"
#include "net/https.hpp"

namespace moltravine::net {

// The count bounds what small messages cost beside their bytes; it leaves a caller that takes 64
// at a time many turns of work in hand.
inline constexpr size_t kMaxWaitingMessages = 1024;
inline constexpr uint64_t kMaxWaitingBytes = 32u << 20;

struct WebSocketLimits {
  uint64_t max_text_out = 0;
  uint64_t max_binary_out = 0;
  uint64_t max_text_in = 0;
  uint64_t max_binary_in = 0;
};

struct SocketRequest {
  std::string path;        // begins with "/ws/"; the query is part of it
  HeaderList headers{};    // extra headers
  WebSocketLimits limits{};
};

struct SocketMessage {
  enum class Kind : uint8_t { Text = 0, Binary = 1 };
  Kind kind = Kind::Text;
  std::vector<uint8_t> data;
};

struct SocketEvent {
  enum class Kind : uint8_t { Message, Ended };
  Kind kind = Kind::Message;
  bool binary = false;                // Message
  std::vector<uint8_t> data{};        // Message
  std::string reason{};               // Ended
  std::optional<uint16_t> code{};     // Ended: the server's, or ours after a protocol error
};

struct SocketError {
  struct UpgradeRefused {
    uint16_t status = 0;
    std::vector<uint8_t> body;  // carried, never shown
  };
  std::variant<UpgradeRefused, TransportError> value;
};
// "socket upgrade refused with HTTP {status}", or the transport error's text.
std::string to_display_text(const SocketError& error);

// The accept value the server must answer for `key`: base64 of SHA-1 of the key and the
// protocol's fixed GUID.
std::string websocket_accept_key(std::string_view key);

namespace detail {
template <typename T>
struct ChannelState;
}

// The caller's side of a connection; one thread at a time.
class WebSocketClient {
 public:
  ~WebSocketClient();
  // Queues a message. Fails with `TooLarge` over its outgoing limit, with "socket is closed" once
  // the connection ended.
  std::expected<void, TransportError> send(SocketMessage message);
  // At most `max_count` events that arrived; never waits.
  std::vector<SocketEvent> receive(size_t max_count);
  // Asks the worker to close with `code` and `reason`.
  void close(uint16_t code, std::span<const uint8_t> reason);
  // The bytes of messages that `send` queued and the worker has not yet written (or dropped):
  // what the queue holds in memory, which a sender bounds by waiting.
  uint64_t unsent_bytes();
  // Waits at most `limit`, returning sooner once the worker has written or dropped a message or
  // handed over an event since the previous wait.
  void wait_for_progress(std::chrono::milliseconds limit);

  struct Channels;
  explicit WebSocketClient(std::unique_ptr<Channels> channels, WebSocketLimits limits);

 private:
  std::unique_ptr<Channels> channels_;
  WebSocketLimits limits_;
  bool closed_ = false;
  std::deque<SocketEvent> pending_;
};

using SocketReady = std::expected<std::unique_ptr<WebSocketClient>, SocketError>;

// The result of `connect_websocket`: poll until the worker has opened the connection or failed.
class WebSocketConnect {
 public:
  WebSocketConnect(std::optional<std::string> start_error, core::CompletionReceiver<SocketReady> receiver)
      : start_error_(std::move(start_error)), receiver_(std::move(receiver)) {}
  std::optional<SocketReady> poll(const core::Waker& waker);

 private:
  std::optional<std::string> start_error_;
  core::CompletionReceiver<SocketReady> receiver_;
};

// Opens a connection to the client's origin (the pool is not used).
WebSocketConnect connect_websocket(const HttpsClient& client, SocketRequest request);

}  // namespace moltravine::net
