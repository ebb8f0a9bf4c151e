#pragma once
// AES (FIPS 197) with AES-GCM (NIST SP 800-38D), and ChaCha20-Poly1305 (RFC 8439), shaped for
// TLS 1.3 records: a 12-byte nonce, exactly 5 bytes of additional data (the record header), a
// 16-byte tag, and encryption and decryption in place on the caller's buffer.
//
// AES has two implementations with identical results. The portable one is constant-time by
// construction: a bitsliced Boolean circuit over four blocks at a time (no look-up tables) and
// a bit-serial GHASH driven by masks. The hardware one uses AES-NI, and PCLMULQDQ with SSSE3 for
// GHASH. The choice is made once, when a key is created, from the processor's features, and is
// recorded in the key.
//
// Secrets are handled in constant time: no table index and no branch depends on key or data
// bytes; received tags are compared by folding all 16 bytes before a single test, and opening
// decrypts only after the tag matched, so a refused buffer is left exactly as it was.
// ChaCha20 and Poly1305 use no tables and no data-dependent branches either.
//
// Limits: AES-GCM seals and opens at most 2^36 - 32 bytes; ChaCha20-Poly1305 at most
// 2^38 - 64 bytes (so the 32-bit block counter never wraps). Longer data is `TooLong`, with the
// buffer untouched. Keys wipe their round keys when destroyed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace moltravine::crypto {

// Why an AEAD refused; the values are in this fixed order.
enum class AeadError : uint8_t {
  Authentication = 0,  // the received tag does not match
  TooLong = 1,         // the data is longer than the AEAD allows
};
// "Authentication" or "TooLong", the names internal-fault messages print.
std::string_view error_name(AeadError error);

// An AES key that is neither 16 nor 32 bytes long.
struct InvalidKeyLength {
  friend bool operator==(InvalidKeyLength, InvalidKeyLength) = default;
};
// "InvalidKeyLength".
std::string_view error_name(InvalidKeyLength);

inline constexpr uint64_t kAesGcmMaxBytes = (uint64_t{1} << 36) - 32;
inline constexpr uint64_t kChaCha20Poly1305MaxBytes = (uint64_t{1} << 38) - 64;

using AesBlock = std::array<uint8_t, 16>;
using AeadTag = std::array<uint8_t, 16>;
using AeadNonce = std::span<const uint8_t, 12>;
using RecordHeader = std::span<const uint8_t, 5>;

// The expanded AES key. `planes` holds every round key in bitsliced form: the 16-byte round key
// repeated to 64 bytes, plane k holding bit k of byte j at bit position j. `hardware_round_keys`
// holds the same round keys in byte order, present only when the key was made for AES-NI.
struct AesKey {
  std::vector<std::array<uint64_t, 8>> planes;  // 11 round keys for AES-128, 15 for AES-256
  std::optional<std::vector<AesBlock>> hardware_round_keys;

  AesKey() = default;
  AesKey(const AesKey&) = default;
  AesKey(AesKey&&) noexcept = default;
  AesKey& operator=(const AesKey& other);
  AesKey& operator=(AesKey&& other) noexcept;
  ~AesKey();

 private:
  void wipe();
};

// An AES-GCM key. `ghash` 0 selects the bit-serial GHASH (using `h_high`/`h_low`, the hash key
// H = AES_K(0^128) as two big-endian halves), 1 the carry-less one (using `h_reflected`, H with
// its bytes reversed, and `h_powers`, H^1 … H^8 in that form, so that eight blocks share one
// reduction).
struct AesGcmKey {
  uint8_t ghash = 0;
  AesBlock h_reflected{};
  AesKey aes;
  uint64_t h_low = 0;
  uint64_t h_high = 0;
  std::array<AesBlock, 8> h_powers{};

  AesGcmKey() = default;
  AesGcmKey(const AesGcmKey&) = default;
  AesGcmKey(AesGcmKey&&) noexcept = default;
  AesGcmKey& operator=(const AesGcmKey&) = default;
  AesGcmKey& operator=(AesGcmKey&&) noexcept = default;
  ~AesGcmKey();
};

// Expands a 16-byte (AES-128) or 32-byte (AES-256) key; hardware round keys are added when the
// processor has AES-NI.
std::expected<AesKey, InvalidKeyLength> aes_key_new(std::span<const uint8_t> key);

// An AES-GCM key: the expanded key, H, and the carry-less GHASH when AES runs on AES-NI and the
// processor also has PCLMULQDQ and SSSE3.
std::expected<AesGcmKey, InvalidKeyLength> aes_gcm_key_new(std::span<const uint8_t> key);

// Encrypts four consecutive 16-byte blocks in place.
void aes_encrypt4(const AesKey& key, std::span<uint8_t, 64> blocks);

// The AES S-box applied to each of the four bytes of a key-schedule word, computed by the
// bitsliced circuit (no table indexed by key bytes).
uint32_t aes_sub_word(uint32_t word);

// Encrypts `blocks.size() / 16` blocks in place with AES-NI, eight at a time. Needs at least two
// round keys and a processor with AES-NI (an internal fault otherwise); a partial block at the
// end is left alone.
void aesni_encrypt_blocks(std::span<const AesBlock> round_keys, std::span<uint8_t> blocks);

// The GCM tag over `header` and `ciphertext` under `nonce`.
AeadTag aes_gcm_tag(const AesGcmKey& key, AeadNonce nonce, RecordHeader header, std::span<const uint8_t> ciphertext);

// Encrypts `data` in place and returns its tag, or `TooLong` (nothing touched) past 2^36 - 32 bytes.
std::expected<AeadTag, AeadError> aes_gcm_seal(const AesGcmKey& key, AeadNonce nonce, RecordHeader header,
                                               std::span<uint8_t> data);

// Checks `tag` over `data` and then decrypts it in place. `TooLong` past 2^36 - 32 bytes, then
// `Authentication` for a wrong tag; either way the buffer is unchanged.
std::expected<void, AeadError> aes_gcm_open(const AesGcmKey& key, AeadNonce nonce, RecordHeader header,
                                            std::span<uint8_t> data, std::span<const uint8_t, 16> tag);

// GHASH with PCLMULQDQ: absorbs `data` (the last block zero-padded) into `accumulator`, which is
// in normal GCM byte order before and after. Needs a processor with PCLMULQDQ and SSSE3.
void ghash_clmul(const AesBlock& h_reflected, AesBlock& accumulator, std::span<const uint8_t> data);

// The 16 bytes in reverse order.
AesBlock reverse_block(const AesBlock& block);

// ---- ChaCha20-Poly1305 ----------------------------------------------------------------------

using ChaChaKey = std::span<const uint8_t, 32>;

// The ChaCha20 block function: 64 keystream bytes for `counter` under `key` and `nonce`.
std::array<uint8_t, 64> chacha20_block(ChaChaKey key, uint32_t counter, AeadNonce nonce);

// Poly1305 state: the accumulator h and the multiplier r (clamped as RFC 8439 requires) in five
// 26-bit limbs each.
struct Poly1305Limbs {
  uint32_t h[5] = {};
  uint32_t r[5] = {};
};
// h = (h + block + high_bit * 2^128) * r mod 2^130 - 5, with h kept partly carried.
// `high_bit` is 1 for a full block.
void poly1305_blocks(Poly1305Limbs& state, std::span<const uint8_t, 16> block, uint32_t high_bit);

// The Poly1305 tag (one-time key from block 0) over `header` and `ciphertext`.
AeadTag chacha20_poly1305_tag(ChaChaKey key, AeadNonce nonce, RecordHeader header,
                              std::span<const uint8_t> ciphertext);

// Encrypts `data` in place (keystream from counter 1) and returns its tag, or `TooLong`
// (nothing touched) past 2^38 - 64 bytes.
std::expected<AeadTag, AeadError> chacha20_poly1305_seal(ChaChaKey key, AeadNonce nonce, RecordHeader header,
                                                         std::span<uint8_t> data);

// Checks `tag` first (`Authentication`), then the length (`TooLong`), then decrypts in place;
// on any refusal the buffer is unchanged.
std::expected<void, AeadError> chacha20_poly1305_open(ChaChaKey key, AeadNonce nonce, RecordHeader header,
                                                      std::span<uint8_t> data, std::span<const uint8_t, 16> tag);

}  // namespace moltravine::crypto
