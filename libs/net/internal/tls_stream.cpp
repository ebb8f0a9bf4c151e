#include "sdk/tls_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "sys/random.hpp"
#include "sys/socket.hpp"

namespace moltravine::sdk {
namespace {

constexpr size_t kSocketReadBytes = 16384;

SocketFailure tls_failure(const crypto::TlsError& error) { return SocketFailure::refused(crypto::tls_error_message(error)); }

std::expected<void, SocketFailure> flush_outgoing(TlsStream& stream) {
  auto out = crypto::take_outgoing(stream.tls);
  if (out.empty()) return {};
  return stream.socket.write_all(out);
}

void take_new_plaintext(TlsStream& stream) {
  auto data = crypto::take_plaintext(stream.tls);
  if (data.empty()) return;
  if (stream.drained()) {
    stream.read_buffer = std::move(data);
    stream.read_pos = 0;
  } else {
    stream.read_buffer.insert(stream.read_buffer.end(), data.begin(), data.end());
  }
}

}  // namespace

std::expected<void, SocketFailure> tls_stream_absorb(TlsStream& stream, std::span<const uint8_t> bytes) {
  auto received = crypto::tls_receive(stream.tls, bytes);
  // Whatever the client queued (a reply, or the alert of its failure) goes out first.
  auto written = flush_outgoing(stream);
  if (!received) return std::unexpected(tls_failure(received.error()));
  if (!written) return std::unexpected(written.error());
  take_new_plaintext(stream);
  return {};
}

std::expected<FillOutcome, SocketFailure> tls_stream_fill(TlsStream& stream) {
  std::array<uint8_t, kSocketReadBytes> buffer;
  auto n = stream.socket.read(buffer);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return FillOutcome::EndOfSocket;
  if (auto r = tls_stream_absorb(stream, std::span(buffer).first(*n)); !r) return std::unexpected(r.error());
  return FillOutcome::Progress;
}

std::expected<TlsStream, TransportError> tls_connect(const std::string& host, uint16_t port, const TrustStore& trust,
                                                     core::CancellationToken cancel, Deadline deadline) {
  if (auto refusal = core::check_outgoing_connection(host, port))
    return std::unexpected(TransportError::failed(core::refusal_message(*refusal)));
  std::vector<sys::SocketAddress> addresses;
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
  crypto::TlsConfig config;
  config.server_name = host;
  config.protocols = {"http/1.1"};
  config.verifier = std::make_unique<crypto::ChainVerifier>(trust.certificates, std::make_unique<crypto::SystemClock>());
  auto client = crypto::start_handshake(std::move(config), random);
  std::fill(random.begin(), random.end(), uint8_t{0});
  if (!client) return std::unexpected(TransportError::failed(crypto::tls_error_message(client.error())));

  TlsStream stream{std::move(*client), std::move(*socket), {}, 0};
  if (auto w = flush_outgoing(stream); !w) return std::unexpected(transport_error_from_failure(w.error()));
  while (crypto::is_handshaking(stream.tls)) {
    auto step = tls_stream_fill(stream);
    if (!step) return std::unexpected(transport_error_from_failure(step.error()));
    if (*step == FillOutcome::EndOfSocket)
      return std::unexpected(TransportError::failed("connection closed during the TLS handshake"));
  }
  // The client's Finished was queued by the last step and went out with it.
  if (auto chosen = crypto::selected_protocol(stream.tls); chosen && *chosen != "http/1.1")
    return std::unexpected(TransportError::failed("server chose another protocol"));
  return stream;
}

std::expected<size_t, SocketFailure> TlsReader::read(std::span<uint8_t> buffer) {
  for (;;) {
    if (!stream_.drained()) {
      size_t n = std::min(buffer.size(), stream_.read_buffer.size() - stream_.read_pos);
      std::memcpy(buffer.data(), stream_.read_buffer.data() + stream_.read_pos, n);
      stream_.read_pos += n;
      if (n != 0) answer_started_ = true;
      return n;
    }
    if (stream_.tls.peer_closed || stream_.tls.state == crypto::TlsState::Closed) return 0;
    auto step = tls_stream_fill(stream_);
    if (!step) return std::unexpected(step.error());
    if (*step == FillOutcome::EndOfSocket)
      return std::unexpected(SocketFailure{TransportFailure::System, "connection closed without TLS close_notify"});
  }
}

std::expected<void, SocketFailure> tls_stream_write_all(TlsStream& stream, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (auto sealed = crypto::send_application_data(stream.tls, bytes); !sealed)
    return std::unexpected(tls_failure(sealed.error()));
  return flush_outgoing(stream);
}

void close_tls_stream(TlsStream& stream) {
  crypto::send_close_notify(stream.tls);
  (void)flush_outgoing(stream);
}

}  // namespace moltravine::sdk
