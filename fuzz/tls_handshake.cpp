// libFuzzer target: the TLS client's handshake messages. A scripted server brings the client to
// the state the first input byte names (waiting for the ServerHello, EncryptedExtensions,
// Certificate, CertificateVerify or Finished, or connected); the rest of the input is handshake
// bytes, delivered in records of the size the second byte gives, sealed under the keys the
// client expects.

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
  const unsigned state = data[0] % 6;
  const size_t record_size = 1 + data[1] % 255;
  const std::span<const uint8_t> messages(data + 2, size - 2);

  auto client = *start_handshake(testing::test_config("fuzz.test", {"http/1.1", "h2"}), testing::test_random());
  testing::ScriptedServer server;
  server.max_record = record_size;
  const auto hello = take_outgoing(client);
  if (state == 0) {
    for (size_t i = 0; i < messages.size(); i += record_size) {
      const auto piece = messages.subspan(i, std::min(record_size, messages.size() - i));
      (void)tls_receive(client, testing::ScriptedServer::record(22, piece));
    }
    return 0;
  }
  (void)tls_receive(client, server.server_hello(hello));
  std::vector<std::vector<uint8_t>> prefix;
  if (state >= 2) prefix.push_back(server.encrypted_extensions());
  if (state >= 3) prefix.push_back(server.certificate());
  for (auto& m : prefix) server.add(m);
  if (state >= 4) {
    prefix.push_back(server.certificate_verify());
    server.add(prefix.back());
  }
  if (state == 5) {
    prefix.push_back(server.finished());
    server.add(prefix.back());
    server.install_application_keys();
  }
  for (const auto& m : prefix) (void)tls_receive(client, server.seal_split(22, m));
  if (state == 5) {
    bool ok = false;
    server.accept_client_flight(take_outgoing(client), &ok);
  }
  const auto r = tls_receive(client, server.seal_split(22, messages));
  take_outgoing(client);
  // Whatever the messages, the client is either still able to go on or closed with the error.
  FUZZ_CHECK(r.has_value() == (state_of(client).state != TlsState::Closed));
  // Once connected, the handshake secret and the key-share private keys are gone.
  if (state_of(client).state == TlsState::Connected) {
    FUZZ_CHECK(state_of(client).handshake_secret == std::vector<uint8_t>(32, 0));
    FUZZ_CHECK(state_of(client).x25519_private == (std::array<uint8_t, 32>{}));
  }
  return 0;
}
