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
#include <vector>

#include "core/task.hpp"
#include "crypto/tls.hpp"
#include "sdk/http1.hpp"
#include "sdk/trust_store.hpp"

namespace moltravine::sdk {

// One owner at a time; moved, never shared. Dropping it closes the socket without close_notify
// and erases the key material.
struct TlsStream {
  crypto::TlsClient tls;
  TimedSocket socket;
  std::vector<uint8_t> read_buffer;  // application data taken from the client, not yet read
  size_t read_pos = 0;

  bool drained() const { return read_pos == read_buffer.size(); }
  // Established and not closed by the peer: may carry another request once drained.
  bool open_for_reuse() const { return drained() && tls.state == crypto::TlsState::Connected && !tls.peer_closed; }
};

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

// What one fill step found: data (possibly none, after a handshake or ticket message) or the end
// of the socket.
enum class FillOutcome : uint8_t { Progress, EndOfSocket };

// One timed read of at most 16384 bytes fed to the TLS client; its answers (a KeyUpdate reply,
// an alert) are sent at once, and new application data joins `read_buffer`.
std::expected<FillOutcome, SocketFailure> tls_stream_fill(TlsStream& stream);

// Feeds bytes that arrived some other way (a probe) through the same steps as a fill.
std::expected<void, SocketFailure> tls_stream_absorb(TlsStream& stream, std::span<const uint8_t> bytes);

// Seals `bytes` into records of at most 16384 bytes and sends them with one write.
std::expected<void, SocketFailure> tls_stream_write_all(TlsStream& stream, std::span<const uint8_t> bytes);

// Sends close_notify once and flushes it under the socket's token and deadline; errors are
// ignored. The socket stays open until the stream is dropped.
void close_tls_stream(TlsStream& stream);

}  // namespace moltravine::sdk
