// AES-GCM over the two AES paths: counter mode from counter 2, GHASH over the additional data,
// the ciphertext and the lengths block, and the tag masked with AES_K(nonce || 1).

#include <bit>
#include <cstring>

#include "base/endian.hpp"
#include "crypto/aead.hpp"
#include "crypto/internal/aead.hpp"
#include "crypto/internal/aes_hw.hpp"
#include "crypto/ct_mask.hpp"
#include "crypto/internal/processor.hpp"
#include "crypto/secret.hpp"

namespace moltravine::crypto {
namespace {

// X = X · H in GF(2^128), one bit of X at a time, every step run whatever the bit.
void ghash_bit_serial_block(uint64_t& x_high, uint64_t& x_low, uint64_t h_high, uint64_t h_low) {
  // Z gathers the product, while V starts at H and is multiplied by x after each bit, so at step i
  // it holds H·x^i.
  uint64_t z_high = 0, z_low = 0;
  uint64_t v_high = h_high, v_low = h_low;
  for (int i = 0; i < 128; ++i) {
    // GCM numbers bits from the left, so bit i is taken from the top: i = 0 reads bit 63 of x_high
    // and i = 64 reads bit 63 of x_low.
    uint64_t word = i < 64 ? x_high : x_low;
    uint64_t bit = (word >> (63 - (i & 63))) & 1;
    // The bit becomes a mask that gates adding V into Z, so no branch depends on X.
    uint64_t mask = detail::carry_mask(bit);
    z_high ^= v_high & mask;
    z_low ^= v_low & mask;
    // In GCM's reflected order, multiplying by x is a right shift. The bit falling off v_low is
    // the x^127 coefficient, and when it is set, 0xe1 followed by 120 zero bits is folded into the
    // top.
    uint64_t out = detail::carry_mask(v_low & 1);
    v_low = (v_low >> 1) | (v_high << 63);
    v_high = (v_high >> 1) ^ (0xe100000000000000ULL & out);
  }
  // X is overwritten only at the end because the loop reads its bits throughout.
  x_high = z_high;
  x_low = z_low;
}

// GHASH state over either path; `absorb` takes whole blocks and zero-pads a final partial one.
class Ghash {
 public:
  // The key is held by reference, so a Ghash must not outlive it; the accumulator starts at zero
  // as GHASH requires.
  explicit Ghash(const AesGcmKey& key) : key_(key) {}
  ~Ghash() {
    wipe_secret(acc_, sizeof acc_);
  }

  void absorb(const uint8_t* data, size_t size) {
    // Empty input adds no block, so empty additional data leaves the accumulator untouched.
    if (size == 0) return;
    if (key_.ghash == 1) {
      detail::clmul_ghash(key_.h_reflected, &key_.h_powers, acc_, data, size);
      return;
    }
    // The bit-serial path keeps the accumulator as two big-endian words, matching h_high and
    // h_low.
    uint64_t x_high = base::load_be64(acc_), x_low = base::load_be64(acc_ + 8);
    for (; size > 0;) {
      // Zeroed so a short final piece is padded: 20 bytes become one full block plus one block of
      // 4 bytes and 12 zeros. Each call pads separately, which is why the additional data and the
      // ciphertext are absorbed in separate calls.
      uint8_t block[16] = {};
      size_t take = size < 16 ? size : 16;
      std::memcpy(block, data, take);
      x_high ^= base::load_be64(block);
      x_low ^= base::load_be64(block + 8);
      ghash_bit_serial_block(x_high, x_low, key_.h_high, key_.h_low);
      data += take;
      size -= take;
    }
    base::store_be64(acc_, x_high);
    base::store_be64(acc_ + 8, x_low);
  }

  const uint8_t* value() const { return acc_; }

 private:
  const AesGcmKey& key_;
  uint8_t acc_[16] = {};
};

// Counter mode from counter block nonce || BE32(first_counter).
void ctr_xor(const AesKey& aes, const uint8_t* nonce, uint32_t first_counter, uint8_t* data, size_t size) {
  // The hardware routine takes the round count, which is one less than the number of round keys.
  if (aes.hardware_round_keys) {
    const auto& rk = *aes.hardware_round_keys;
    detail::aesni_ctr32_xor(rk.data(), rk.size() - 1, nonce, first_counter, data, size);
    return;
  }
  uint32_t counter = first_counter;
  alignas(16) uint8_t stream[64];
  while (size > 0) {
    // Four counter blocks per pass fill the 64 bytes the bitsliced cipher processes at once; with
    // first_counter 2 the passes use counters 2 to 5, then 6 to 9.
    for (int i = 0; i < 4; ++i) {
      std::memcpy(stream + 16 * i, nonce, 12);
      // Unsigned addition wraps modulo 2^32, so only the low 32 bits of the block count reach the
      // counter block.
      uint32_t c = counter + static_cast<uint32_t>(i);
      stream[16 * i + 12] = static_cast<uint8_t>(c >> 24);
      stream[16 * i + 13] = static_cast<uint8_t>(c >> 16);
      stream[16 * i + 14] = static_cast<uint8_t>(c >> 8);
      stream[16 * i + 15] = static_cast<uint8_t>(c);
    }
    counter += 4;
    aes_encrypt4(aes, stream);
    // On a final partial pass the unused keystream is discarded and then wiped below.
    size_t take = size < 64 ? size : 64;
    for (size_t i = 0; i < take; ++i) data[i] ^= stream[i];
    data += take;
    size -= take;
  }
  wipe_secret(stream, sizeof stream);
}

AeadTag compute_tag(const AesGcmKey& key, const uint8_t* nonce, std::span<const uint8_t> aad,
                    std::span<const uint8_t> ciphertext) {
  Ghash ghash(key);
  ghash.absorb(aad.data(), aad.size());
  ghash.absorb(ciphertext.data(), ciphertext.size());
  uint8_t lengths[16];
  // Lengths are stored in bits, so 13 bytes of additional data are stored as 104.
  base::store_be64(lengths, static_cast<uint64_t>(aad.size()) * 8);
  base::store_be64(lengths + 8, static_cast<uint64_t>(ciphertext.size()) * 8);
  ghash.absorb(lengths, 16);
  // aes_encrypt4 takes 64 bytes, so J0 = nonce || 00000001 fills the first block, and the three
  // zero blocks after it are encrypted and ignored.
  alignas(16) uint8_t j0[64] = {};
  std::memcpy(j0, nonce, 12);
  j0[15] = 1;
  aes_encrypt4(key.aes, j0);
  AeadTag tag;
  for (int i = 0; i < 16; ++i) tag[i] = ghash.value()[i] ^ j0[i];
  wipe_secret(j0, sizeof j0);
  return tag;
}

// An AES-GCM key whose AES keeps the AES-NI round keys when `aesni`, and whose GHASH is the
// carry-less one when that holds and `clmul_ghash` too.
std::expected<AesGcmKey, InvalidKeyLength> make_aes_gcm_key(std::span<const uint8_t> key, bool aesni,
                                                            bool clmul_ghash) {
  auto aes = detail::aes_key_expand(key, aesni);
  if (!aes) return std::unexpected(aes.error());
  AesGcmKey out;
  out.aes = std::move(*aes);
  // H is AES_K of the zero block, taken from the first of the four encrypted blocks.
  alignas(16) uint8_t zeros[64] = {};
  aes_encrypt4(out.aes, zeros);
  // h_high and h_low are set on both paths; the carry-less path adds its own forms of H.
  out.h_high = base::load_be64(zeros);
  out.h_low = base::load_be64(zeros + 8);
  // The carry-less GHASH is chosen only together with hardware round keys.
  if (out.aes.hardware_round_keys && clmul_ghash) {
    out.ghash = 1;
    AesBlock h;
    std::memcpy(h.data(), zeros, 16);
    // The carry-less routines take H with its byte order reversed, plus a table of its powers.
    out.h_reflected = reverse_block(h);
    detail::clmul_h_powers(out.h_reflected, out.h_powers);
    wipe_secret(h.data(), h.size());
  }
  wipe_secret(zeros, sizeof zeros);
  return out;
}

}  // namespace

AesGcmKey::~AesGcmKey() {
  // Every form of H is wiped here; the AES round keys are wiped by the aes member's own
  // destructor.
  wipe_secret(h_reflected.data(), h_reflected.size());
  wipe_secret(h_powers.data(), sizeof h_powers);
  wipe_secret(&h_low, sizeof h_low);
  wipe_secret(&h_high, sizeof h_high);
}

std::string_view error_name(AeadError error) {
  // Any value other than Authentication is named TooLong.
  return error == AeadError::Authentication ? "Authentication" : "TooLong";
}

std::expected<AesGcmKey, InvalidKeyLength> aes_gcm_key_new(std::span<const uint8_t> key) {
  return make_aes_gcm_key(key, detail::hw_aes_capable(), detail::hw_clmul_ghash_capable());
}

std::expected<AesGcmKey, InvalidKeyLength> detail::aes_gcm_key_new_for_testing(std::span<const uint8_t> key,
                                                                               AesGcmPath path) {
  // BitSerialGhash still allows hardware AES when the processor has it; every other path forces
  // both the bitsliced cipher and the bit-serial GHASH.
  if (path == AesGcmPath::BitSerialGhash) return make_aes_gcm_key(key, hw_aes_capable(), false);
  return make_aes_gcm_key(key, false, false);
}

void ghash_clmul(const AesBlock& h_reflected, AesBlock& accumulator, std::span<const uint8_t> data) {
  // No table of powers is passed here, only H.
  detail::clmul_ghash(h_reflected, nullptr, accumulator.data(), data.data(), data.size());
}

namespace detail {

AeadTag aes_gcm_tag_any(const AesGcmKey& key, AeadNonce nonce, std::span<const uint8_t> aad,
                        std::span<const uint8_t> ciphertext) {
  return compute_tag(key, nonce.data(), aad, ciphertext);
}

std::expected<AeadTag, AeadError> aes_gcm_seal_any(const AesGcmKey& key, AeadNonce nonce,
                                                   std::span<const uint8_t> aad, std::span<uint8_t> data) {
  // The length is checked before the data is touched, so a too-long input is returned unchanged.
  if (data.size() > kAesGcmMaxBytes) return std::unexpected(AeadError::TooLong);
  // Counter 1 is reserved for the tag mask J0, so the data starts at counter 2, and the tag is
  // then computed over the resulting ciphertext.
  ctr_xor(key.aes, nonce.data(), 2, data.data(), data.size());
  return compute_tag(key, nonce.data(), aad, data);
}

std::expected<void, AeadError> aes_gcm_open_any(const AesGcmKey& key, AeadNonce nonce, std::span<const uint8_t> aad,
                                                std::span<uint8_t> data, std::span<const uint8_t, 16> tag) {
  if (data.size() > kAesGcmMaxBytes) return std::unexpected(AeadError::TooLong);
  // The tag is checked over the ciphertext before anything is decrypted, so on failure the data is
  // left as ciphertext.
  AeadTag expected = compute_tag(key, nonce.data(), aad, data);
  const bool match = constant_time_equal(expected, tag);
  // The expected tag is wiped before either return.
  wipe_secret(expected.data(), expected.size());
  if (!match) return std::unexpected(AeadError::Authentication);
  ctr_xor(key.aes, nonce.data(), 2, data.data(), data.size());
  return {};
}

}  // namespace detail

AeadTag aes_gcm_tag(const AesGcmKey& key, AeadNonce nonce, RecordHeader header, std::span<const uint8_t> ciphertext) {
  // The record header serves as the additional data.
  return detail::aes_gcm_tag_any(key, nonce, header, ciphertext);
}

std::expected<AeadTag, AeadError> aes_gcm_seal(const AesGcmKey& key, AeadNonce nonce, RecordHeader header,
                                               std::span<uint8_t> data) {
  return detail::aes_gcm_seal_any(key, nonce, header, data);
}

std::expected<void, AeadError> aes_gcm_open(const AesGcmKey& key, AeadNonce nonce, RecordHeader header,
                                            std::span<uint8_t> data, std::span<const uint8_t, 16> tag) {
  return detail::aes_gcm_open_any(key, nonce, header, data, tag);
}

}  // namespace moltravine::crypto
