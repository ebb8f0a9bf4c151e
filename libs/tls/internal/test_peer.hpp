#pragma once
// A scripted TLS 1.3 server side for the client's unit tests. It answers one
// ClientHello with an x25519 ServerHello and an Ed25519-signed flight whose messages a test can
// replace or corrupt, and it opens what the client sends back. Interoperability with real
// servers is tested separately against independent peers.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hmac.hpp"
#include "crypto/x25519.hpp"
#include "tls/internal/client_state.hpp"
#include "tls/internal/key_schedule.hpp"
#include "tls/tls.hpp"

namespace moltravine::tls::testing {

using namespace crypto;
using namespace internal;
using x509::CertificateError;
using x509::CertificateVerifier;

inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    const int v = base::hex_digit_value(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline std::vector<uint8_t> concat(std::initializer_list<std::span<const uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<uint8_t> u16_bytes(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// The verifier the tests configure: hands back a fixed key or a fixed refusal, and remembers
// what it was asked.
class FixedVerifier : public CertificateVerifier {
 public:
  struct Seen {
    std::vector<std::vector<uint8_t>> chain;
    std::string server_name;
  };
  FixedVerifier(std::expected<PublicKey, CertificateError> answer, Seen* seen)
      : answer_(std::move(answer)), seen_(seen) {}
  std::expected<PublicKey, CertificateError> verify_server_certificate(std::span<const std::vector<uint8_t>> chain,
                                                                       std::string_view server_name) override {
    if (seen_) {
      seen_->chain.clear();
      for (auto c : chain) seen_->chain.emplace_back(c.begin(), c.end());
      seen_->server_name = std::string(server_name);
    }
    return answer_;
  }

 private:
  std::expected<PublicKey, CertificateError> answer_;
  Seen* seen_;
};

inline std::array<uint8_t, 96> test_random(uint8_t fill = 0x42) {
  std::array<uint8_t, 96> r;
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(fill + i * 7);
  return r;
}

inline const Ed25519SigningKey& server_signing_key() {
  static const Ed25519SigningKey key = ed25519_signing_key_from_seed(Ed25519Bytes{1, 2, 3, 4, 5});
  return key;
}

inline TlsConfig test_config(std::string name = "example.test", std::vector<std::string> protocols = {"http/1.1"},
                             FixedVerifier::Seen* seen = nullptr) {
  TlsConfig config;
  config.server_name = std::move(name);
  config.protocols = std::move(protocols);
  config.verifier = std::make_unique<FixedVerifier>(PublicKey{Ed25519Key{server_signing_key().public_key}}, seen);
  return config;
}

// Splits plaintext records of `type` out of `bytes`; the payloads in order.
inline std::vector<std::vector<uint8_t>> plaintext_records(std::span<const uint8_t> bytes, uint8_t type = 22) {
  std::vector<std::vector<uint8_t>> out;
  while (bytes.size() >= 5) {
    const size_t n = size_t{bytes[3]} << 8 | bytes[4];
    if (bytes[0] == type) out.emplace_back(bytes.begin() + 5, bytes.begin() + 5 + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(5 + n);
  }
  return out;
}

class ScriptedServer {
 public:
  uint16_t suite = kTlsAes128GcmSha256;
  std::array<uint8_t, 32> private_key{7, 7, 7};
  size_t max_record = 16384;  // plaintext per record of the encrypted flight

  // The ServerHello answering the ClientHello in `client_bytes` (a plaintext record), as one
  // plaintext record; installs the handshake keys.
  std::vector<uint8_t> server_hello(std::span<const uint8_t> client_bytes) {
    const auto hello = plaintext_records(client_bytes).at(0);
    add(hello);
    const auto share = client_share(hello);
    const auto pub = x25519(private_key, kX25519BasePoint);
    std::vector<uint8_t> ext = concat({hex("002b00020304 0033 0024 001d 0020"), pub});
    std::vector<uint8_t> body = concat({hex("0303"), std::vector<uint8_t>(32, 0x5a), hex("00"), u16_bytes(suite),
                                        hex("00"), u16_bytes(ext.size()), ext});
    auto message = frame_handshake_message(2, body);
    add(message);
    X25519Bytes peer;
    std::memcpy(peer.data(), share.data(), 32);
    const auto shared = x25519(private_key, peer);
    const uint8_t zeros[32] = {};
    const auto early = hkdf_extract({}, zeros);
    const auto derived = hkdf_expand_label(early, "derived", sha256_of_empty(), 32);
    handshake_secret = hkdf_extract(derived, shared);
    const auto th = sha256_finalize(transcript);
    client_hs = hkdf_expand_label(handshake_secret, "c hs traffic", th, 32);
    server_hs = hkdf_expand_label(handshake_secret, "s hs traffic", th, 32);
    write = derive_traffic_keys(suite, std::span<const uint8_t, 32>(server_hs.data(), 32));
    read = derive_traffic_keys(suite, std::span<const uint8_t, 32>(client_hs.data(), 32));
    return record(22, message);
  }

  std::vector<uint8_t> encrypted_extensions(std::span<const uint8_t> extensions = {}) {
    return frame_handshake_message(8, concat({u16_bytes(extensions.size()), extensions}));
  }
  std::vector<uint8_t> certificate(std::span<const uint8_t> der = {}) {
    const std::vector<uint8_t> cert = der.empty() ? hex("3003020101") : std::vector<uint8_t>(der.begin(), der.end());
    const auto entry = concat({hex("00"), u16_bytes(cert.size()), cert, hex("0000")});
    return frame_handshake_message(11, concat({hex("00 00"), u16_bytes(entry.size()), entry}));
  }
  // Signed over the transcript so far, which must end with the Certificate.
  std::vector<uint8_t> certificate_verify() {
    const auto th = sha256_finalize(transcript);
    std::array<uint8_t, 130> content;
    std::memset(content.data(), 0x20, 64);
    std::memcpy(content.data() + 64, "TLS 1.3, server CertificateVerify", 34);
    std::memcpy(content.data() + 98, th.data(), 32);
    const auto sig = ed25519_sign(server_signing_key(), content);
    return frame_handshake_message(15, concat({hex("0807 0040"), sig}));
  }
  std::vector<uint8_t> finished() {
    const auto key = hkdf_expand_label(server_hs, "finished", {}, 32);
    const auto mac = hmac_sha256(key, sha256_finalize(transcript));
    return frame_handshake_message(20, mac);
  }

  // The usual flight (EE, Cert, CV, Finished) as records under the handshake keys, each message
  // added to the transcript as it is made; `certificate_request` adds one before the Certificate.
  std::vector<uint8_t> flight(bool certificate_request = false, std::span<const uint8_t> ee_extensions = {}) {
    std::vector<uint8_t> messages;
    auto take = [&](std::vector<uint8_t> m) {
      add(m);
      messages.insert(messages.end(), m.begin(), m.end());
    };
    take(encrypted_extensions(ee_extensions));
    if (certificate_request) take(frame_handshake_message(13, hex("00 0008 000d 0004 0002 0807")));
    take(certificate());
    take(certificate_verify());
    take(finished());
    install_application_keys();
    return seal_split(22, messages);
  }

  void install_application_keys() {
    const auto th = sha256_finalize(transcript);
    const auto derived = hkdf_expand_label(handshake_secret, "derived", sha256_of_empty(), 32);
    const uint8_t zeros[32] = {};
    const auto master = hkdf_extract(derived, zeros);
    client_ap = hkdf_expand_label(master, "c ap traffic", th, 32);
    server_ap = hkdf_expand_label(master, "s ap traffic", th, 32);
  }

  // Opens the client's handshake flight under its handshake keys and checks its Finished;
  // returns the handshake messages it carried. Switches to the application keys.
  std::vector<uint8_t> accept_client_flight(std::span<const uint8_t> bytes, bool* finished_ok) {
    auto messages = open_all(bytes, 22);
    // The client's Finished covers everything before it.
    const size_t fin = messages.size() - 36;
    add(std::span(messages).first(fin));
    const auto key = hkdf_expand_label(client_hs, "finished", {}, 32);
    const auto mac = hmac_sha256(key, sha256_finalize(transcript));
    *finished_ok = messages.size() >= 36 && messages[fin] == 20 &&
                   std::equal(mac.begin(), mac.end(), messages.begin() + static_cast<std::ptrdiff_t>(fin + 4));
    write = derive_traffic_keys(suite, std::span<const uint8_t, 32>(server_ap.data(), 32));
    read = derive_traffic_keys(suite, std::span<const uint8_t, 32>(client_ap.data(), 32));
    return messages;
  }

  // Opens every record of `bytes` with `read`, keeping the content of inner type `type`.
  std::vector<uint8_t> open_all(std::span<const uint8_t> bytes, uint8_t type) {
    std::vector<uint8_t> out;
    while (bytes.size() >= 5) {
      const size_t n = size_t{bytes[3]} << 8 | bytes[4];
      std::vector<uint8_t> body(bytes.begin() + 5, bytes.begin() + 5 + static_cast<std::ptrdiff_t>(n));
      const auto inner = open(bytes.first(5), body);
      if (!inner.empty() && inner.back() == type) out.insert(out.end(), inner.begin(), inner.end() - 1);
      bytes = bytes.subspan(5 + n);
    }
    return out;
  }

  // The inner plaintext (content and type) of one record, or empty when it does not open.
  std::vector<uint8_t> open(std::span<const uint8_t> header, std::vector<uint8_t> body) {
    if (body.size() < 16) return {};
    std::array<uint8_t, 12> nonce = read->iv;
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(read->sequence >> (56 - 8 * i));
    const std::span<const uint8_t, 5> h(header.data(), 5);
    auto data = std::span(body).first(body.size() - 16);
    const std::span<const uint8_t, 16> tag(body.data() + data.size(), 16);
    std::expected<void, AeadError> ok;
    if (auto* gcm = std::get_if<AesGcmKey>(&read->aead)) {
      ok = aes_gcm_open(*gcm, nonce, h, data, tag);
    } else {
      ok = chacha20_poly1305_open(std::get<1>(read->aead), nonce, h, data, tag);
    }
    if (!ok) return {};
    ++read->sequence;
    std::vector<uint8_t> inner(data.begin(), data.end());
    while (!inner.empty() && inner.back() == 0) inner.pop_back();
    return inner;
  }

  // `payload` sealed as records of at most `max_record` bytes.
  std::vector<uint8_t> seal_split(uint8_t type, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    while (!payload.empty()) {
      const size_t n = std::min(payload.size(), max_record);
      append_sealed_record(*write, type, payload.first(n), out);
      payload = payload.subspan(n);
    }
    return out;
  }

  static std::vector<uint8_t> record(uint8_t type, std::span<const uint8_t> payload) {
    return concat({std::vector<uint8_t>{type, 3, 3}, u16_bytes(payload.size()), payload});
  }

  void add(std::span<const uint8_t> message) { (void)sha256_update(transcript, message); }

  static std::vector<uint8_t> client_share(std::span<const uint8_t> hello) {
    size_t pos = 4 + 2 + 32;
    pos += 1 + hello[pos];
    pos += 2 + (size_t{hello[pos]} << 8 | hello[pos + 1]);
    pos += 1 + hello[pos];
    auto list = parse_extension_block(hello.subspan(pos + 2));
    for (const auto& e : *list) {
      if (e.type == 0x0033) return {e.data.begin() + 6, e.data.end()};
    }
    return {};
  }

  Sha256 transcript = sha256_new();
  std::array<uint8_t, 32> handshake_secret{};
  std::vector<uint8_t> client_hs, server_hs, client_ap, server_ap;
  std::optional<RecordProtection> write, read;
};

// A client and a scripted server that completed a handshake; the client's flight was accepted.
struct ConnectedPair {
  TlsClient client;
  ScriptedServer server;
};

inline ConnectedPair connected_pair(uint16_t suite = kTlsAes128GcmSha256) {
  ConnectedPair pair{*start_handshake(test_config(), test_random()), ScriptedServer{}};
  pair.server.suite = suite;
  auto hello = take_outgoing(pair.client);
  (void)tls_receive(pair.client, pair.server.server_hello(hello));
  (void)tls_receive(pair.client, pair.server.flight());
  bool ok = false;
  pair.server.accept_client_flight(take_outgoing(pair.client), &ok);
  return pair;
}

}  // namespace moltravine::tls::testing
