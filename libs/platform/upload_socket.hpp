#pragma once
// The bundle upload over the platform's upload socket: one WebSocket connection to
//   /ws/v1/game-upload?gameId={id}&access_token={token}[&mode=merge]        (an existing game)
//   /ws/v1/game-upload?displayName={name}&access_token={token}[&mode=merge] (a new game, named)
//   /ws/v1/game-upload?access_token={token}[&mode=merge]                    (a new game)
// with every value percent-encoded. The platform carries the token in the query; the client never
// shows the path, so the token appears in no message.
//
// The platform speaks in JSON text messages with a "type": "ready" (optional "limitBytes"),
// "ack" ("bytesReceived": a whole number of at least zero in any spelling, "1e3" as 1000; others
// are ignored), "result" (the answer) and "error" (optional "status" and the members
// `upload_refusal_message` reads). Nothing is sent before "ready". The bundle then goes in binary
// pieces of 512 KiB, never more than 32 MiB beyond the last acknowledged count and never more than
// 4 MiB queued in this process ahead of the connection's writes (so a slow reader cannot make the
// upload hold the window a second time in memory), followed by
// {"type":"complete"}; a bundle larger than the ready message's "limitBytes" is answered with
// {"type":"abort"} and a close with 1000, and refused with the hosting-allowance text once the
// connection has ended (so both reach the platform before the caller goes on). A "result" closes
// the socket with 1000 "done" and is the answer, whenever it comes, likewise once the connection
// has ended: the caller's end (of the process, perhaps) never cuts the close.
//
// Failures (an `ApiFailure` holding a sentence, or the `TransportError` of a failed send):
//   "upload socket: {SocketError}" when connecting or the upgrade fails
//   "the upload socket closed before a result (Some(1011) reason)" / "(None connection silent)"
//   "the upload socket went quiet for three minutes ({no ready heard|ready heard}; sent {n} of
//    {size} bytes, {acked} acknowledged[, complete sent])" after `quiet_limit` without any event
//   "the platform acknowledged {n} bytes, more than the {sent} bytes sent" for an "ack" past what
//    was sent (past 64 bits too), at once, {n} as the platform wrote it
//   the `upload_refusal_message` of an "error" message (its "status", 0 when absent) or the abort
// Reasons and texts from the platform are shown with their control characters escaped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "net/https.hpp"
#include "platform/error.hpp"
#include "platform/upload.hpp"
#include "net/websocket.hpp"

namespace moltravine::platform {

struct UploadSocketSettings {
  std::chrono::milliseconds quiet_limit{180000};  // silence that ends the upload
  std::chrono::milliseconds idle_sleep{20};       // the pause of a turn that sent nothing
};

inline constexpr uint64_t kSocketPieceBytes = 524288;
inline constexpr uint64_t kSocketWindowBytes = 33554432;
inline constexpr uint64_t kSocketQueuedBytes = 4194304;

// What the upload talks to: the WebSocket handle, or anything that delivers the same events, so
// the upload's rules can run without a connection.
class UploadChannel {
 public:
  virtual ~UploadChannel() = default;
  virtual std::expected<void, net::TransportError> send(net::SocketMessage message) = 0;
  virtual std::vector<net::SocketEvent> receive(size_t max_count) = 0;
  virtual void close(uint16_t code, std::span<const uint8_t> reason) = 0;
  // Bytes handed to `send` that have not gone out yet.
  virtual uint64_t unsent_bytes() { return 0; }
  // The pause of a turn that sent nothing: at most `limit`, shorter when the channel moved on.
  virtual void wait(std::chrono::milliseconds limit) { std::this_thread::sleep_for(limit); }
};

// The request path with its query; it holds the token, so it must never be shown.
std::string upload_socket_path(const UploadTarget& target, std::string_view access_token, bool merge);

// Connects with the limits 1 MiB text / 512 KiB binary each way and runs the upload.
std::expected<json::JsonValue, ApiFailure> upload_bundle_socket(const net::HttpsClient& client,
                                                                std::string_view access_token,
                                                                const UploadTarget& target,
                                                                std::span<const uint8_t> bundle, bool merge,
                                                                const UploadSocketSettings& settings = {});

// The upload over an open channel: the "result" message, or the failure.
std::expected<json::JsonValue, ApiFailure> run_upload_socket(UploadChannel& channel, std::span<const uint8_t> bundle,
                                                             const UploadSocketSettings& settings = {});

}  // namespace moltravine::platform
