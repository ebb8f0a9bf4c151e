#pragma once
// SHA-1, SHA-256, SHA-384 and SHA-512 (FIPS 180-4), written for this program.
//
// `Sha256` and `Sha512` are plain value records: copy one to fork a running hash (finalize the
// copy, keep updating the original). Whole blocks are compressed straight from the caller's
// bytes; only a partial block is kept in `buffer`. When the processor has the SHA extensions,
// SHA-256 compresses with them; the digests are identical either way.
//
// Limits: a SHA-256 state refuses to grow past 2^61 - 1 bytes and a SHA-512/384 state past
// 2^125 - 1 bytes (the message length in bits must fit the padding's length field). The refusal
// is `MessageTooLong`, reported before the state changes, so the state stays usable.
// `sha1` has no length check and no streaming form: it copies its input and is meant for short
// texts only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace moltravine::crypto {

using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;
using Sha384Digest = std::array<uint8_t, 48>;
using Sha512Digest = std::array<uint8_t, 64>;

// The only failure of the hash updates: the total length would no longer fit the padding.
struct MessageTooLong {
  friend bool operator==(MessageTooLong, MessageTooLong) = default;
};
// "MessageTooLong", the name internal-fault messages print.
std::string_view error_name(MessageTooLong);

struct Sha256 {
  uint8_t buffer[64];    // the partial block not yet compressed
  uint32_t state[8];     // the chaining value
  uint64_t buffered;     // valid bytes in `buffer`, 0 to 63 between calls
  uint64_t total;        // bytes absorbed so far, at most 2^61 - 1
};

struct Sha512 {
  uint8_t buffer[128];   // the partial block not yet compressed
  uint64_t state[8];     // the chaining value (SHA-512 or SHA-384 initial value at the start)
  uint64_t total_low;    // bytes absorbed so far, as one 128-bit count, low half first
  uint64_t total_high;   // stays below 2^61
  uint64_t buffered;     // valid bytes in `buffer`, 0 to 127 between calls
};

// Selects a SHA-2 function for `hash_message_pieces`: 0 SHA-256, 1 SHA-384, anything else SHA-512.
using HashId = uint8_t;
inline constexpr HashId kHashSha256 = 0;
inline constexpr HashId kHashSha384 = 1;
inline constexpr HashId kHashSha512 = 2;

Sha256 sha256_new();
// Absorbs `data`. Refuses, leaving the state as it was, when the total would pass 2^61 - 1 bytes.
std::expected<void, MessageTooLong> sha256_update(Sha256& state, std::span<const uint8_t> data);
std::expected<void, MessageTooLong> sha256_update(Sha256& state, std::string_view data);
// Pads and returns the digest. Takes the state by value: finalizing a copy forks the hash.
Sha256Digest sha256_finalize(Sha256 state);
std::expected<Sha256Digest, MessageTooLong> sha256_digest(std::span<const uint8_t> data);
std::expected<Sha256Digest, MessageTooLong> sha256_digest(std::string_view data);
// The digest as 64 lower-case hexadecimal digits.
std::expected<std::string, MessageTooLong> sha256_hex(std::span<const uint8_t> data);
std::expected<std::string, MessageTooLong> sha256_hex(std::string_view data);
// The SHA-256 of the empty message.
Sha256Digest sha256_of_empty();

Sha512 sha512_new();
// A `Sha512` started from the SHA-384 initial value; its digest is the first 48 bytes of
// `sha512_finalize` (see `sha384_finalize`).
Sha512 sha384_new();
// Absorbs `data`. Refuses, leaving the state as it was, when the 128-bit count would reach 2^125.
std::expected<void, MessageTooLong> sha512_update(Sha512& state, std::span<const uint8_t> data);
std::expected<void, MessageTooLong> sha512_update(Sha512& state, std::string_view data);
Sha512Digest sha512_finalize(Sha512 state);
// The first 48 bytes of `sha512_finalize`, for a state made by `sha384_new`.
Sha384Digest sha384_finalize(Sha512 state);
std::expected<Sha512Digest, MessageTooLong> sha512_digest(std::span<const uint8_t> data);
std::expected<Sha384Digest, MessageTooLong> sha384_digest(std::span<const uint8_t> data);

// The digest (32, 48 or 64 bytes as `id` selects) of the concatenation of `pieces` in order.
// A length failure here is an internal fault ("message length").
std::vector<uint8_t> hash_message_pieces(HashId id, std::span<const std::span<const uint8_t>> pieces);
std::vector<uint8_t> hash_message_pieces(HashId id, std::initializer_list<std::span<const uint8_t>> pieces);

// One-shot SHA-1, for short inputs (it copies the whole message).
Sha1Digest sha1(std::span<const uint8_t> data);
Sha1Digest sha1(std::string_view data);

}  // namespace moltravine::crypto
