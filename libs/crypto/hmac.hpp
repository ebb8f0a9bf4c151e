#pragma once
// HMAC-SHA-256 (RFC 2104) and HKDF with SHA-256 (RFC 5869).
//
// Any key, salt or input length is accepted, the empty key included; a key longer than 64 bytes
// is replaced by its SHA-256. The only refusal is `OutputTooLong`: HKDF-Expand gives at most
// 255 × 32 = 8160 bytes. The keyed state and the intermediate blocks are wiped when released.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/hash.hpp"

namespace moltravine::crypto {

using HmacTag = std::array<uint8_t, 32>;

// A keyed HMAC-SHA-256 state: `inner` has absorbed the key block XOR 0x36 and the message so
// far, `outer` the key block XOR 0x5c. Copy it to fork; it wipes itself when destroyed.
struct HmacSha256 {
  Sha256 inner;
  Sha256 outer;
  HmacSha256() = default;
  HmacSha256(const HmacSha256&) = default;
  HmacSha256& operator=(const HmacSha256&) = default;
  ~HmacSha256();
};

// HKDF-Expand was asked for more than 8160 bytes.
struct OutputTooLong {
  friend bool operator==(OutputTooLong, OutputTooLong) = default;
};
// "OutputTooLong", the name internal-fault messages print.
std::string_view error_name(OutputTooLong);

HmacSha256 hmac_sha256_new(std::span<const uint8_t> key);
// `sha256_update` on the inner state.
std::expected<void, MessageTooLong> hmac_sha256_update(HmacSha256& state, std::span<const uint8_t> data);
// The 32-byte tag; consumes the state.
HmacTag hmac_sha256_finish(HmacSha256 state);
// Key, message and tag in one call.
HmacTag hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

// HKDF-Extract: the 32-byte pseudorandom key. An empty salt stands for 32 zero bytes.
std::array<uint8_t, 32> hkdf_extract(std::span<const uint8_t> salt, std::span<const uint8_t> input_key_material);

// HKDF-Expand: exactly `length` bytes, or `OutputTooLong` above 8160.
std::expected<std::vector<uint8_t>, OutputTooLong> hkdf_expand(std::span<const uint8_t> prk,
                                                               std::span<const uint8_t> info, size_t length);

}  // namespace moltravine::crypto
