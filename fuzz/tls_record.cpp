// libFuzzer target: the TLS client's record layer. The input is cut into records: plaintext
// records as given while no keys exist, and, once the harness has installed keys, inner
// plaintexts that the harness seals with the matching peer keys, so that the fuzzer reaches
// what lies behind the authentication tag. Bytes are handed over in chunks of varying size.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tls/tls.hpp"
#include "tls/internal/test_peer.hpp"
#include "fuzz_support.hpp"

using namespace moltravine::crypto;
using namespace moltravine::tls;
using namespace moltravine::tls::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t chunk = 1 + data[1] % 64;
  std::span<const uint8_t> rest(data + 2, size - 2);

  auto client = *start_handshake(testing::test_config(), testing::test_random());
  take_outgoing(client);
  std::optional<RecordProtection> peer;
  if (mode & 1) {
    const uint16_t suite = (mode & 2) ? kTlsChaCha20Poly1305Sha256 : kTlsAes128GcmSha256;
    const std::array<uint8_t, 32> secret{3};
    state_of(client).read_keys = derive_traffic_keys(suite, secret);
    state_of(client).write_keys = derive_traffic_keys(suite, secret);
    state_of(client).handshake_write_keys = derive_traffic_keys(suite, secret);
    peer = derive_traffic_keys(suite, secret);
    state_of(client).state = static_cast<TlsState>((mode >> 2) % 6);
  }

  std::vector<uint8_t> wire;
  while (rest.size() >= 2) {
    const size_t n = std::min<size_t>(rest.size() - 2, size_t{rest[0]} << 8 | rest[1]);
    const auto piece = rest.subspan(2, n);
    rest = rest.subspan(2 + n);
    if (!peer) {
      wire.insert(wire.end(), piece.begin(), piece.end());
      continue;
    }
    // The piece is a whole inner plaintext (content, type, padding): seal it as it is.
    std::vector<uint8_t> record = {0x17, 0x03, 0x03, static_cast<uint8_t>((n + 16) >> 8), static_cast<uint8_t>(n + 16)};
    std::vector<uint8_t> body(piece.begin(), piece.end());
    std::array<uint8_t, 12> nonce = peer->iv;
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(peer->sequence >> (56 - 8 * i));
    const std::span<const uint8_t, 5> header(record.data(), 5);
    std::expected<AeadTag, AeadError> tag;
    if (auto* gcm = std::get_if<AesGcmKey>(&peer->aead)) {
      tag = aes_gcm_seal(*gcm, nonce, header, body);
    } else {
      tag = chacha20_poly1305_seal(std::get<1>(peer->aead), nonce, header, body);
    }
    ++peer->sequence;
    wire.insert(wire.end(), record.begin(), record.end());
    wire.insert(wire.end(), body.begin(), body.end());
    wire.insert(wire.end(), tag->begin(), tag->end());
    if (rest.size() == 1) wire.push_back(rest[0]);  // a stray byte: an incomplete header
  }
  for (size_t i = 0; i < wire.size(); i += chunk) {
    const auto r = tls_receive(client, std::span(wire).subspan(i, std::min(chunk, wire.size() - i)));
    take_outgoing(client);
    take_plaintext(client);
    if (!r) {
      // A failure closes the client for good and is what every later call reports.
      FUZZ_CHECK(state_of(client).state == TlsState::Closed);
      const auto again = tls_receive(client, wire);
      FUZZ_CHECK(!again && tls_error_message(again.error()) == tls_error_message(r.error()));
      FUZZ_CHECK(state_of(client).received.empty() && state_of(client).plaintext.empty());
      break;
    }
  }
  (void)send_application_data(client, std::span(data, size));
  send_close_notify(client);
  return 0;
}
