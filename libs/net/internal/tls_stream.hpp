#pragma once
// TLS 1.3 client connections over TCP: policy check, name resolution, a connect under the
// request's deadline and cancellation token, the handshake with chain verification against a
// trust store, and reads and writes of application data.
//
// Only "http/1.1" is offered by ALPN; a server that selects another protocol is refused
// ("server chose another protocol"), one that selects none is accepted. Failures while
// connecting: the policy's refusal, "resolve {host}: {error}", the connect errors of
// `connect_with_timeout`, the TLS error's text, "connection closed during the TLS handshake".
// While reading, a socket that ends before the peer's close_notify gives "connection closed
// without TLS close_notify"; after the peer's close_notify reads give 0. Writes after our
// close_notify or a TLS failure give the stored TLS error's text, or "TLS connection is closed".

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/task.hpp"
#include "tls/tls.hpp"
#include "net/internal/http1.hpp"
#include "net/trust_store.hpp"

namespace moltravine::net {

// What one fill step found: data (possibly none, after a handshake or ticket message) or the end
// of the socket.
enum class FillOutcome : uint8_t { Progress, EndOfSocket };

// One established connection. One owner at a time; moved, never shared. Dropping it closes the
// socket without close_notify and erases the key material. Its TLS state and buffers are its own:
// a pool or a reader sees it only through these operations.
class TlsStream {
 public:
  TlsStream(tls::TlsClient tls, TimedSocket socket) : tls_(std::move(tls)), socket_(std::move(socket)) {}

  // The request's token and deadline for every read and write from now on.
  void rebind(core::CancellationToken token, Deadline deadline) { socket_.rebind(std::move(token), deadline); }
  TimedSocket& socket() { return socket_; }

  // Every byte of application data received was handed out.
  bool drained() const { return read_pos_ == read_buffer_.size(); }
  // Established and not closed by the peer: may carry another request once drained.
  bool open_for_reuse() const;
  // The peer sent close_notify or the connection failed: no more application data will come.
  bool peer_done() const;

  // One timed read of at most 16384 bytes fed to the TLS client; its answers (a KeyUpdate reply,
  // an alert) are sent at once, and new application data joins the unread bytes.
  std::expected<FillOutcome, SocketFailure> fill();
  // Feeds bytes that arrived some other way (a probe, a sliced read) through the same steps.
  std::expected<void, SocketFailure> absorb(std::span<const uint8_t> bytes);
  // Unread application data, at most `buffer.size()` bytes of it.
  size_t read_buffered(std::span<uint8_t> buffer);
  // Appends every unread byte of application data to `out`.
  void take_buffered(std::vector<uint8_t>& out);
  // Nothing arrived while the connection sat idle, apart from messages the TLS layer consumes
  // (a ticket, a key update); one non-blocking look, so it costs no wait.
  bool idle_and_alive();

  // Seals `bytes` into records of at most 16384 bytes and sends them with one write.
  std::expected<void, SocketFailure> write_all(std::span<const uint8_t> bytes);
  // Sends close_notify once and flushes it under the socket's token and deadline; errors are
  // ignored. The socket stays open until the stream is dropped.
  void close();

 private:
  friend std::expected<TlsStream, TransportError> tls_connect(const std::string& host, uint16_t port,
                                                              const TrustStore& trust, core::CancellationToken cancel,
                                                              Deadline deadline);
  // Sends the client's first flight and reads until the handshake is over.
  static std::expected<TlsStream, TransportError> finish_handshake(TlsStream stream);
  std::expected<void, SocketFailure> flush_outgoing();

  tls::TlsClient tls_;
  TimedSocket socket_;
  std::vector<uint8_t> read_buffer_;  // application data taken from the client, not yet read
  size_t read_pos_ = 0;
};

// Policy check, name resolution, connect and handshake (the failures are listed above).
std::expected<TlsStream, TransportError> tls_connect(const std::string& host, uint16_t port, const TrustStore& trust,
                                                     core::CancellationToken cancel, Deadline deadline);

// Reads application data; `answer_started` turns true once any byte was handed out.
class TlsReader final : public ByteReader {
 public:
  explicit TlsReader(TlsStream& stream) : stream_(stream) {}
  std::expected<size_t, SocketFailure> read(std::span<uint8_t> buffer) override;
  bool answer_started() const { return answer_started_; }

 private:
  TlsStream& stream_;
  bool answer_started_ = false;
};

}  // namespace moltravine::net
