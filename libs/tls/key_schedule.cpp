/*
 * Derives every TLS 1.3 secret and key with SHA-256: HKDF-Expand-Label builds the labelled info
 * block, and the other functions chain it with HKDF-Extract from the shared secret through
 * handshake and master secrets to per-direction traffic secrets. Each traffic secret becomes a
 * RecordProtection holding the AEAD key, the IV and the secret itself, so that a KeyUpdate can
 * derive the next generation from that value alone. Intermediate secrets are kept in SecretBytes
 * or SecretArray values, and RecordProtection wipes its own bytes on destruction and on move
 * assignment.
 */
#include "tls/internal/key_schedule.hpp"

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/endian.hpp"
#include "base/format.hpp"
#include "sys/process.hpp"
#include "tls/tls.hpp"

namespace moltravine::tls::internal {

namespace {

// The SHA-256 output length; every secret of the schedule and every traffic secret has this size.
constexpr size_t kSecretBytes = 32;

// One secret of the schedule: HKDF-Expand-Label to the hash's length, wiped when released.
crypto::SecretBytes derive_secret(std::span<const uint8_t> secret, std::string_view label,
                                  std::span<const uint8_t> context) {
  return crypto::SecretBytes(hkdf_expand_label(secret, label, context, kSecretBytes));
}

// Gives the fixed-extent view that derive_traffic_keys requires; a length other than 32 is an
// internal fault, not a recoverable error.
std::span<const uint8_t, kSecretBytes> whole_secret(const crypto::SecretBytes& secret) {
  if (secret.size() != kSecretBytes) sys::internal_fault("a traffic secret of the wrong length");
  return std::span<const uint8_t, kSecretBytes>(secret.view().data(), kSecretBytes);
}

// The early secret's salt and the master secret's input: the hash's length of zeros.
constexpr uint8_t kZeros[kSecretBytes] = {};

}  // namespace

std::vector<uint8_t> hkdf_expand_label(std::span<const uint8_t> secret, std::string_view label,
                                       std::span<const uint8_t> context, size_t length) {
  static constexpr std::string_view kPrefix = "tls13 ";
  // 255 * 32 = 8160 bytes is the most HKDF-Expand can produce with SHA-256.
  if (length > 255 * 32) sys::internal_fault("short output: OutputTooLong");
  if (kPrefix.size() + label.size() > 255 || context.size() > 255) {
    sys::internal_fault("hkdf label: a label or context longer than its length byte");
  }
  // For example, label "key" with length 16 and an empty context gives 00 10, 09, "tls13 key", 00,
  // which is 13 bytes.
  std::vector<uint8_t> info;
  info.reserve(4 + kPrefix.size() + label.size() + context.size());
  base::append_be16(info, static_cast<uint16_t>(length));
  info.push_back(static_cast<uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  auto out = crypto::hkdf_expand(secret, info, length);
  if (!out) sys::internal_fault(base::format("short output: {}", crypto::error_name(out.error())));
  return std::move(*out);
}

RecordProtection& RecordProtection::operator=(RecordProtection&& other) noexcept {
  // The keys being replaced go through the destructor, so that they are wiped: a defaulted move
  // would hand the old round keys back to the allocator as they are.
  if (this != &other) {
    this->~RecordProtection();
    new (this) RecordProtection(std::move(other));
  }
  return *this;
}

RecordProtection::~RecordProtection() {
  crypto::wipe_secret(secret.data(), secret.size());
  crypto::wipe_secret(iv.data(), iv.size());
  // Only the ChaCha20 alternative is a plain byte array wiped here.
  if (auto* key = std::get_if<1>(&aead)) crypto::wipe_secret(key->data(), key->size());
}

RecordProtection derive_traffic_keys(uint16_t cipher_suite, std::span<const uint8_t, 32> secret) {
  RecordProtection keys;
  // Any suite other than 0x1303 takes the AES-128-GCM path with a 16-byte key.
  const size_t key_bytes = cipher_suite == kTlsChaCha20Poly1305Sha256 ? 32 : 16;
  const crypto::SecretBytes key(hkdf_expand_label(secret, "key", {}, key_bytes));
  const auto iv = hkdf_expand_label(secret, "iv", {}, 12);
  if (cipher_suite == kTlsChaCha20Poly1305Sha256) {
    crypto::SecretArray<32> chacha;
    std::memcpy(chacha.data(), key.view().data(), 32);
    keys.aead = chacha.bytes;
  } else {
    auto gcm = crypto::aes_gcm_key_new(key.view());
    if (!gcm) sys::internal_fault("AES-128 key of the wrong length");
    keys.aead = std::move(*gcm);
  }
  // The secret is kept so that next_generation_keys can derive the following generation; the
  // sequence stays at its default of zero.
  std::memcpy(keys.iv.data(), iv.data(), 12);
  std::memcpy(keys.secret.data(), secret.data(), 32);
  keys.cipher_suite = cipher_suite;
  return keys;
}

RecordProtection next_generation_keys(const RecordProtection& keys) {
  // The empty context matches the "traffic upd" derivation, and the fresh RecordProtection
  // restarts the sequence at zero.
  const auto next = derive_secret(keys.secret, "traffic upd", {});
  return derive_traffic_keys(keys.cipher_suite, whole_secret(next));
}

std::vector<uint8_t> handshake_secret_from_shared(std::span<const uint8_t> shared_secret) {
  crypto::SecretArray<kSecretBytes> early;
  // The early secret takes 32 zero bytes as input because no pre-shared key is used.
  early.bytes = crypto::hkdf_extract({}, kZeros);
  const auto derived = derive_secret(early.bytes, "derived", crypto::sha256_of_empty());
  crypto::SecretArray<kSecretBytes> handshake;
  handshake.bytes = crypto::hkdf_extract(derived.view(), shared_secret);
  // The plain vector it returns is not wiped by this function; the caller must wipe it.
  return std::vector<uint8_t>(handshake.bytes.begin(), handshake.bytes.end());
}

crypto::SecretBytes master_secret_from_handshake(std::span<const uint8_t> handshake_secret) {
  const auto derived = derive_secret(handshake_secret, "derived", crypto::sha256_of_empty());
  crypto::SecretArray<kSecretBytes> master;
  master.bytes = crypto::hkdf_extract(derived.view(), kZeros);
  return crypto::SecretBytes(master.bytes);
}

StageKeys derive_stage_keys(uint16_t cipher_suite, std::span<const uint8_t> base_secret, std::string_view stage,
                            std::span<const uint8_t> context) {
  // Stage "hs" yields the labels "c hs traffic" and "s hs traffic", and "ap" yields "c ap traffic"
  // and "s ap traffic".
  const std::string suffix = " " + std::string(stage) + " traffic";
  const auto client = derive_secret(base_secret, "c" + suffix, context);
  const auto server = derive_secret(base_secret, "s" + suffix, context);
  return StageKeys{derive_traffic_keys(cipher_suite, whole_secret(client)),
                   derive_traffic_keys(cipher_suite, whole_secret(server))};
}

crypto::HmacTag finished_verify_data(std::span<const uint8_t, 32> traffic_secret, std::span<const uint8_t> context) {
  // The finished key depends only on the traffic secret; the transcript hash enters only as the
  // HMAC message.
  const auto finished_key = derive_secret(traffic_secret, "finished", {});
  return crypto::hmac_sha256(finished_key.view(), context);
}

}  // namespace moltravine::tls::internal
