#pragma once
// The TLS 1.3 key schedule (RFC 8446 section 7) with SHA-256, for both directions: the secrets
// from the key share to the application traffic secrets, the keys and IVs of each traffic
// secret, the Finished MACs, and the next generation of a direction's keys after a KeyUpdate.
//
// Every secret is wiped when released; the traffic secret of a direction lives in its
// `RecordProtection` only.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/hmac.hpp"
#include "crypto/secret.hpp"

namespace moltravine::tls::internal {

// HKDF-Expand-Label: `label` without its "tls13 " prefix (added here), `context` as given (empty
// or a transcript hash). `length` must be at most 8160 (an internal fault "short output"
// otherwise), and the prefixed label and the context must fit their length bytes.
std::vector<uint8_t> hkdf_expand_label(std::span<const uint8_t> secret, std::string_view label,
                                       std::span<const uint8_t> context, size_t length);

// The keys of one direction, derived from one traffic secret. Move-only; the secret and the key
// are wiped when the value is released.
struct RecordProtection {
  std::variant<crypto::AesGcmKey, std::array<uint8_t, 32>> aead;  // AES-128-GCM key, or the ChaCha20 key
  std::array<uint8_t, 32> secret{};                               // the traffic secret
  uint64_t sequence = 0;                                          // next record's sequence number
  std::array<uint8_t, 12> iv{};
  uint16_t cipher_suite = 0;

  RecordProtection() = default;
  RecordProtection(RecordProtection&&) noexcept = default;
  RecordProtection& operator=(RecordProtection&&) noexcept;
  RecordProtection(const RecordProtection&) = delete;
  RecordProtection& operator=(const RecordProtection&) = delete;
  ~RecordProtection();
};

// Key, IV and prepared AEAD of `cipher_suite` (0x1301 or 0x1303) from a 32-byte traffic secret.
RecordProtection derive_traffic_keys(uint16_t cipher_suite, std::span<const uint8_t, 32> secret);

// The keys of the same direction and suite after a KeyUpdate: from the traffic secret's next
// generation ("traffic upd"), sequence numbers starting again at zero.
RecordProtection next_generation_keys(const RecordProtection& keys);

// The handshake secret: the early secret (no pre-shared key) through "derived", extracted with
// the key share's shared secret.
std::vector<uint8_t> handshake_secret_from_shared(std::span<const uint8_t> shared_secret);

// The master secret: the handshake secret through "derived", extracted with zeros.
crypto::SecretBytes master_secret_from_handshake(std::span<const uint8_t> handshake_secret);

// The traffic keys of both directions of one stage ("hs" under the handshake secret, "ap" under
// the master secret), bound to the transcript hash `context`.
struct StageKeys {
  RecordProtection client;
  RecordProtection server;
};
StageKeys derive_stage_keys(uint16_t cipher_suite, std::span<const uint8_t> base_secret, std::string_view stage,
                            std::span<const uint8_t> context);

// The verify_data of a Finished message sent under `traffic_secret`, over the transcript hash
// `context`.
crypto::HmacTag finished_verify_data(std::span<const uint8_t, 32> traffic_secret, std::span<const uint8_t> context);

}  // namespace moltravine::tls::internal
