/*
 * Drives a TLS client over a timed socket: bytes read from the socket are fed to the TLS state,
 * anything it queues in reply is flushed at once, and decrypted application data collects in a
 * read buffer handed out by position. tls_connect checks policy, parses or resolves the host,
 * connects, then runs the handshake loop in finish_handshake. TlsReader serves buffered data
 * before filling again, and idle_and_alive takes one non-blocking look for the pool's probe.
 */
#include "net/internal/tls_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "crypto/secret.hpp"
#include "sys/random.hpp"
#include "net/internal/outgoing_connections.hpp"
#include "sys/socket.hpp"

namespace moltravine::net {
namespace {

constexpr size_t kSocketReadBytes = 16384;

SocketFailure tls_failure(const tls::TlsError& error) { return SocketFailure::refused(tls::tls_error_message(error)); }

}  // namespace

// Unread data would belong to an earlier exchange, so a stream with anything left in its buffer is
// never reused.
bool TlsStream::open_for_reuse() const {
  return drained() && tls::is_connected(tls_) && !tls::peer_closed(tls_);
}

bool TlsStream::peer_done() const { return tls::peer_closed(tls_) || tls::is_closed(tls_); }

std::expected<void, SocketFailure> TlsStream::flush_outgoing() {
  auto out = tls::take_outgoing(tls_);
  if (out.empty()) return {};
  return socket_.write_all(out);
}

std::expected<void, SocketFailure> TlsStream::absorb(std::span<const uint8_t> bytes) {
  auto received = tls::tls_receive(tls_, bytes);
  // Whatever the client queued (a reply, or the alert of its failure) goes out first.
  auto written = flush_outgoing();
  if (!received) return std::unexpected(tls_failure(received.error()));
  if (!written) return std::unexpected(written.error());
  auto data = tls::take_plaintext(tls_);
  if (data.empty()) return {};
  // When everything was read, the new plaintext replaces the buffer instead of growing it: with
  // 300 bytes and read_pos_ 300, the buffer becomes the fresh data with read_pos_ 0.
  if (drained()) {
    read_buffer_ = std::move(data);
    read_pos_ = 0;
  } else {
    read_buffer_.insert(read_buffer_.end(), data.begin(), data.end());
  }
  return {};
}

std::expected<FillOutcome, SocketFailure> TlsStream::fill() {
  std::array<uint8_t, kSocketReadBytes> buffer;
  auto n = socket_.read(buffer);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return FillOutcome::EndOfSocket;
  if (auto r = absorb(std::span(buffer).first(*n)); !r) return std::unexpected(r.error());
  return FillOutcome::Progress;
}

size_t TlsStream::read_buffered(std::span<uint8_t> buffer) {
  size_t n = std::min(buffer.size(), read_buffer_.size() - read_pos_);
  std::memcpy(buffer.data(), read_buffer_.data() + read_pos_, n);
  read_pos_ += n;
  return n;
}

void TlsStream::take_buffered(std::vector<uint8_t>& out) {
  out.insert(out.end(), read_buffer_.begin() + static_cast<ptrdiff_t>(read_pos_), read_buffer_.end());
  read_buffer_.clear();
  read_pos_ = 0;
}

bool TlsStream::idle_and_alive() {
  std::array<uint8_t, kSocketReadBytes> buffer;
  for (;;) {
    auto n = socket_.socket().receive(buffer);
    // Would-block means nothing is pending, and the connection is alive only if the TLS state
    // still allows reuse. Any other error, the socket's end, a TLS failure or any application data
    // mean it is dead; a ticket or key update adds no plaintext, so the loop looks again.
    if (!n) return n.error().would_block && open_for_reuse();
    if (*n == 0) return false;
    if (!absorb(std::span(buffer).first(*n))) return false;
    if (!drained()) return false;
  }
}

std::expected<void, SocketFailure> TlsStream::write_all(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (auto sealed = tls::send_application_data(tls_, bytes); !sealed)
    return std::unexpected(tls_failure(sealed.error()));
  return flush_outgoing();
}

void TlsStream::close() {
  tls::send_close_notify(tls_);
  (void)flush_outgoing();
}

std::expected<TlsStream, TransportError> tls_connect(const std::string& host, uint16_t port, const TrustStore& trust,
                                                     core::CancellationToken cancel, Deadline deadline) {
  if (auto refusal = check_outgoing_connection(host, port))
    return std::unexpected(TransportError::failed(connection_refusal_message(*refusal)));
  std::vector<sys::SocketAddress> addresses;
  // An IP literal is used directly; a host containing '%' goes through resolution even when it
  // parses as a literal.
  if (auto literal = sys::SocketAddress::from_ip_literal(host, port); literal && host.find('%') == std::string::npos) {
    addresses.push_back(*literal);
  } else {
    auto resolved = sys::resolve_host(host, port);
    if (!resolved) return std::unexpected(TransportError::failed("resolve " + host + ": " + resolved.error().message()));
    addresses = std::move(*resolved);
  }
  auto socket = connect_with_timeout(addresses, std::move(cancel), deadline);
  if (!socket) return std::unexpected(socket.error());

  std::array<uint8_t, 96> random;
  if (auto drawn = sys::fill_random(random); !drawn)
    return std::unexpected(TransportError::failed("randomness: " + std::string(drawn.error().message())));
  tls::TlsConfig config;
  config.server_name = host;
  config.protocols = {"http/1.1"};
  config.verifier = std::make_unique<x509::ChainVerifier>(trust.certificates, std::make_unique<x509::SystemValidityClock>());
  auto client = tls::start_handshake(std::move(config), random);
  // The draw holds the key shares' private keys.
  crypto::wipe_secret(random.data(), random.size());
  if (!client) return std::unexpected(TransportError::failed(tls::tls_error_message(client.error())));

  return TlsStream::finish_handshake(TlsStream(std::move(*client), std::move(*socket)));
}

std::expected<TlsStream, TransportError> TlsStream::finish_handshake(TlsStream stream) {
  if (auto w = stream.flush_outgoing(); !w) return std::unexpected(transport_error_from_failure(w.error()));
  // Each fill feeds one socket read to the client and flushes its answer, until the client leaves
  // the handshake state; a socket end here is a failure.
  while (tls::is_handshaking(stream.tls_)) {
    auto step = stream.fill();
    if (!step) return std::unexpected(transport_error_from_failure(step.error()));
    if (*step == FillOutcome::EndOfSocket)
      return std::unexpected(TransportError::failed("connection closed during the TLS handshake"));
  }
  // The client's Finished was queued by the last step and went out with it.
  if (auto chosen = tls::selected_protocol(stream.tls_); chosen && *chosen != "http/1.1")
    return std::unexpected(TransportError::failed("server chose another protocol"));
  return stream;
}

std::expected<size_t, SocketFailure> TlsReader::read(std::span<uint8_t> buffer) {
  for (;;) {
    // Buffered plaintext is served first, and only a drained stream reads the socket again; a
    // request for zero bytes returns 0 without marking the answer started.
    if (!stream_.drained()) {
      size_t n = stream_.read_buffered(buffer);
      if (n != 0) answer_started_ = true;
      return n;
    }
    // After close_notify or a TLS failure, a drained stream reports 0, the clean end; a socket
    // that ends first is an error instead.
    if (stream_.peer_done()) return 0;
    auto step = stream_.fill();
    if (!step) return std::unexpected(step.error());
    if (*step == FillOutcome::EndOfSocket)
      return std::unexpected(SocketFailure{TransportFailure::System, "connection closed without TLS close_notify"});
  }
}

}  // namespace moltravine::net
