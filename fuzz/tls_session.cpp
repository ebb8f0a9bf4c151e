// libFuzzer target: the TLS client through a whole session, every server message from the input.
//
// Input: a configuration byte (server name and ALPN list), the verification time (8 bytes,
// big-endian Unix seconds), the trusted root's DER (16-bit length), then steps until the end:
// a kind byte, a record-size byte (0: records of the largest size, else that many bytes each),
// a 16-bit length and that many bytes. Kinds:
//   0  handshake bytes in plaintext records
//   1  handshake bytes, sealed under the keys the client reads with at that moment
//   2  the server's Finished, computed from the client's own transcript and read keys, followed
//      by the step's bytes in the same records
//   3  application data, sealed      4  an alert, sealed      5  raw bytes
//   6  the client sends the step's bytes as application data
//   7  the client sends close_notify (first byte even or absent) or updates its keys (odd)
// The seeds are sessions recorded against openssl s_server (tests/tls/record_tls_sessions.cpp)
// with the target's fixed client random, so a replayed session verifies the real chain and the
// server's CertificateVerify; a changed message is sealed under the run's own keys, so every later
// step still reaches the client.
//
// Checked: each ClientHello equals the one built independently from the client's random, group,
// cookie, name and protocols; a failed receive leaves the client closed; what the client seals for
// the application opens under its write keys to exactly the data given; once connected the
// handshake secrets are gone and the chosen protocol is one offered.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "x509/chain_verify.hpp"
#include "crypto/ec.hpp"
#include "crypto/hmac.hpp"
#include "tls/tls.hpp"
#include "tls/internal/test_peer.hpp"
#include "crypto/x25519.hpp"
#include "fuzz_support.hpp"

using namespace moltravine::crypto;
using namespace moltravine::tls;
using namespace moltravine::tls::internal;
using namespace moltravine::x509;
using moltravine::fuzz::InputSplitter;

namespace {

struct Profile {
  const char* name;
  std::vector<std::string> protocols;
};

const Profile kProfiles[] = {
    {"localhost", {}},
    {"localhost", {"h2", "http/1.1"}},
    {"127.0.0.1", {}},
    {"LocalHost..", {"http/1.1"}},
};

void put16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

bool is_ip(std::string_view name) { return name == "127.0.0.1"; }

// The ClientHello as its fixed layout gives it, from the same 96 random bytes.
std::vector<uint8_t> expected_client_hello(const Profile& profile, const std::array<uint8_t, 96>& random,
                                           uint16_t group, std::optional<std::vector<uint8_t>> cookie) {
  std::vector<uint8_t> ext;
  std::string name = profile.name;
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (!is_ip(profile.name)) {
    put(ext, testing::hex("0000"));
    put16(ext, name.size() + 5);
    put16(ext, name.size() + 3);
    ext.push_back(0);
    put16(ext, name.size());
    put(ext, testing::bytes_of(name));
  }
  put(ext, testing::hex("000a 0006 0004 001d 0017"));
  put(ext, testing::hex("000d 0014 0012 0403 0503 0804 0805 0806 0807 0401 0501 0601"));
  put(ext, testing::hex("002b 0003 02 0304"));
  std::vector<uint8_t> share;
  if (group == kGroupX25519) {
    X25519Bytes secret;
    std::copy_n(random.begin() + 32, 32, secret.begin());
    const auto pub = x25519(secret, kX25519BasePoint);
    share.assign(pub.begin(), pub.end());
  } else {
    P256Secret secret;
    std::copy_n(random.begin() + 64, 32, secret.begin());
    const auto pub = p256_keygen(secret);
    if (pub) share.assign(pub->begin(), pub->end());
  }
  put(ext, testing::hex("0033"));
  put16(ext, share.size() + 6);
  put16(ext, share.size() + 4);
  put16(ext, group);
  put16(ext, share.size());
  put(ext, share);
  if (cookie) {
    put(ext, testing::hex("002c"));
    put16(ext, cookie->size() + 2);
    put16(ext, cookie->size());
    put(ext, *cookie);
  }
  if (!profile.protocols.empty()) {
    std::vector<uint8_t> list;
    for (const auto& p : profile.protocols) {
      list.push_back(static_cast<uint8_t>(p.size()));
      put(list, testing::bytes_of(p));
    }
    put(ext, testing::hex("0010"));
    put16(ext, list.size() + 2);
    put16(ext, list.size());
    put(ext, list);
  }
  std::vector<uint8_t> body = testing::hex("0303");
  put(body, std::span(random).first(32));
  put(body, testing::hex("00 0004 1301 1303 0100"));
  put16(body, ext.size());
  put(body, ext);
  return frame_handshake_message(1, body);
}

// The cookie of a HelloRetryRequest when `message` is exactly one well-formed one; nothing for a
// retry without a cookie; `unknown` set when the message cannot be read that far.
std::optional<std::vector<uint8_t>> retry_cookie(std::span<const uint8_t> message, bool& unknown) {
  unknown = true;
  if (message.size() < 4 || message[0] != 2) return std::nullopt;
  auto body = message.subspan(4);
  if (body.size() < 35) return std::nullopt;
  size_t pos = 34;
  pos += 1 + body[pos];
  pos += 3;
  if (pos + 2 > body.size()) return std::nullopt;
  auto list = parse_extension_block(body.subspan(pos + 2));
  if (!list) return std::nullopt;
  unknown = false;
  for (const auto& e : *list) {
    if (e.type == 0x002C && e.data.size() >= 2) return std::vector<uint8_t>(e.data.begin() + 2, e.data.end());
  }
  return std::nullopt;
}

RecordProtection copy_keys(const RecordProtection& keys) {
  auto copy = derive_traffic_keys(keys.cipher_suite, std::span<const uint8_t, 32>(keys.secret));
  copy.sequence = keys.sequence;
  return copy;
}

std::vector<uint8_t> records(uint8_t type, std::span<const uint8_t> payload, size_t size,
                             std::optional<RecordProtection>* keys) {
  std::vector<uint8_t> out;
  do {
    const size_t n = std::min(payload.size(), size);
    if (keys && *keys) {
      append_sealed_record(**keys, type, payload.first(n), out);
    } else {
      put(out, testing::ScriptedServer::record(type, payload.first(n)));
    }
    payload = payload.subspan(n);
  } while (!payload.empty());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputSplitter in(data, size);
  const Profile& profile = kProfiles[in.byte() % std::size(kProfiles)];
  uint64_t now = 0;
  for (int i = 0; i < 8; ++i) now = now << 8 | in.byte();
  auto anchor = parse_certificate(in.chunk());
  auto roots = std::make_shared<std::vector<Certificate>>();
  if (anchor) roots->push_back(std::move(*anchor));

  TlsConfig config;
  config.server_name = profile.name;
  config.protocols = profile.protocols;
  config.verifier = std::make_unique<ChainVerifier>(roots, std::make_unique<FixedValidityClock>(now));
  const auto random = testing::test_random();
  auto started = start_handshake(std::move(config), random);
  FUZZ_CHECK(started.has_value());
  TlsClient& client = *started;
  {
    // The first ClientHello goes in a record of version 03 01.
    auto expected = testing::ScriptedServer::record(22, expected_client_hello(profile, random, kGroupX25519, std::nullopt));
    expected[2] = 1;
    FUZZ_CHECK(take_outgoing(client) == expected);
  }

  for (int steps = 0; steps < 64; ++steps) {
    const uint8_t kind = in.byte() % 8;
    const size_t split = in.byte();
    const auto payload = in.chunk();
    if (kind == 0 && payload.empty() && split == 0) break;  // the end of the input
    const size_t record_size = split == 0 ? 16384 : split;
    const bool was_closed = state_of(client).state == TlsState::Closed;
    const bool retried = state_of(client).retried;

    std::optional<RecordProtection> server_write;
    if (state_of(client).read_keys) server_write = copy_keys(*state_of(client).read_keys);
    std::vector<uint8_t> wire;
    switch (kind) {
      case 0: wire = records(22, payload, record_size, nullptr); break;
      case 1: wire = records(22, payload, record_size, &server_write); break;
      case 2: {
        std::vector<uint8_t> content;
        if (state_of(client).read_keys) {
          const auto key = hkdf_expand_label(state_of(client).read_keys->secret, "finished", {}, 32);
          const auto mac = hmac_sha256(key, sha256_finalize(state_of(client).transcript));
          content = frame_handshake_message(20, mac);
        }
        put(content, payload);
        wire = records(22, content, record_size, &server_write);
        break;
      }
      case 3: wire = records(23, payload, record_size, &server_write); break;
      case 4: wire = records(21, payload, record_size, &server_write); break;
      case 5: wire.assign(payload.begin(), payload.end()); break;
      case 6: {
        std::optional<RecordProtection> opener;
        if (state_of(client).write_keys) opener = copy_keys(*state_of(client).write_keys);
        const bool can_send = state_of(client).state == TlsState::Connected && !state_of(client).close_sent;
        const auto sent = send_application_data(client, payload);
        FUZZ_CHECK(sent.has_value() == (can_send || payload.empty()));
        const auto out = take_outgoing(client);
        if (sent && !payload.empty()) {
          testing::ScriptedServer peer;
          peer.read = std::move(opener);
          // Every record opens, in order, and together they carry exactly the data.
          FUZZ_CHECK(peer.open_all(out, 23) == std::vector<uint8_t>(payload.begin(), payload.end()));
        } else {
          FUZZ_CHECK(out.empty());
        }
        continue;
      }
      case 7:
        if (!payload.empty() && payload[0] % 2 == 1) {
          if (state_of(client).state == TlsState::Connected && !state_of(client).close_sent) send_key_update(state_of(client));
        } else {
          send_close_notify(client);
        }
        (void)take_outgoing(client);
        continue;
    }

    const auto r = tls_receive(client, wire);
    const auto out = take_outgoing(client);
    if (!r) FUZZ_CHECK(state_of(client).state == TlsState::Closed && state_of(client).error.has_value());
    if (r && !was_closed && state_of(client).state == TlsState::Closed) FUZZ_CHECK(state_of(client).peer_closed && state_of(client).close_sent);
    if (r && !retried && state_of(client).retried) {
      // The second ClientHello, in a record of version 03 03.
      bool unknown = false;
      const auto cookie = retry_cookie(payload, unknown);
      if (!unknown && kind == 0 && split == 0) {
        auto expected = testing::ScriptedServer::record(
            22, expected_client_hello(profile, random, state_of(client).offered_group, cookie));
        FUZZ_CHECK(state_of(client).offered_group == kGroupSecp256r1);
        FUZZ_CHECK(out == expected);
      }
    }
    if (state_of(client).state == TlsState::Connected) {
      FUZZ_CHECK(std::all_of(state_of(client).handshake_secret.begin(), state_of(client).handshake_secret.end(),
                             [](uint8_t b) { return b == 0; }));
      FUZZ_CHECK(state_of(client).x25519_private == (std::array<uint8_t, 32>{}));
      FUZZ_CHECK(state_of(client).p256_private == (std::array<uint8_t, 32>{}));
      if (auto chosen = selected_protocol(client)) {
        FUZZ_CHECK(std::find(profile.protocols.begin(), profile.protocols.end(), *chosen) != profile.protocols.end());
      }
    }
  }
  return 0;
}
