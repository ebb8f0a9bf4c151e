// ChaCha20-Poly1305 (RFC 8439). The keystream for bulk data is computed several blocks at a
// time, one block per vector lane, and Poly1305 absorbs several blocks at a time; the portable
// kernels are here, the AVX2 and AVX-512 builds in chacha20_avx2.cpp and chacha20_avx512.cpp (see
// "internal/chacha_kernels.hpp"). Every keystream block equals `chacha20_block` for its counter.

#include <bit>
#include <cstring>

#include "base/endian.hpp"
#include "crypto/aead.hpp"
#include "crypto/internal/aead.hpp"
#include "crypto/ct_mask.hpp"
#include "crypto/internal/chacha_kernels.hpp"
#include "crypto/internal/processor.hpp"
#include "crypto/secret.hpp"

namespace moltravine::crypto {
namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"

void initial_state(uint32_t s[16], const uint8_t* key, uint32_t counter, const uint8_t* nonce) {
  for (int i = 0; i < 4; ++i) s[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) s[4 + i] = base::load_le32(key + 4 * i);
  s[12] = counter;
  for (int i = 0; i < 3; ++i) s[13 + i] = base::load_le32(nonce + 4 * i);
}

// The vector helpers below are always inlined into their callers, so the ABI note about passing
// 32-byte vectors between functions without AVX never applies.
#pragma GCC diagnostic ignored "-Wpsabi"

// The double rounds over any word type: a scalar for one block, a vector for one block per lane.
template <typename W>
[[gnu::always_inline]] inline W rotl32(const W& x, int n) {
  return (x << n) | (x >> (32 - n));
}

template <typename W>
[[gnu::always_inline]] inline void quarter_round(W& a, W& b, W& c, W& d) {
  a += b;
  d = rotl32(d ^ a, 16);
  c += d;
  b = rotl32(b ^ c, 12);
  a += b;
  d = rotl32(d ^ a, 8);
  c += d;
  b = rotl32(b ^ c, 7);
}

template <typename W>
[[gnu::always_inline]] inline void double_rounds(W x[16]) {
  for (int i = 0; i < 10; ++i) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
}

// XORs `lanes` consecutive keystream blocks (counters s[12], s[12] + 1, …) into `data`, whose
// size is a multiple of 64 bytes and at most lanes × 64.
template <typename V, int kLanes>
[[gnu::always_inline]] inline void xor_lanes(const uint32_t s[16], uint8_t* data, size_t size) {
  V x[16];
  V start[16] = {};
  for (int i = 0; i < 16; ++i) start[i] += s[i];
  V lane_offsets = {};
  for (int lane = 0; lane < kLanes; ++lane) lane_offsets[lane] = static_cast<uint32_t>(lane);
  start[12] += lane_offsets;
  for (int i = 0; i < 16; ++i) x[i] = start[i];
  double_rounds(x);
  alignas(64) uint32_t words[16][kLanes];
  for (int i = 0; i < 16; ++i) {
    V sum = x[i] + start[i];
    std::memcpy(words[i], &sum, sizeof sum);
  }
  const size_t blocks = size / 64;
  for (size_t lane = 0; lane < blocks; ++lane) {
    uint8_t* block = data + 64 * lane;
    for (int i = 0; i < 16; ++i) {
      uint32_t w;
      std::memcpy(&w, block + 4 * i, 4);
      w ^= std::endian::native == std::endian::little ? words[i][lane] : __builtin_bswap32(words[i][lane]);
      std::memcpy(block + 4 * i, &w, 4);
    }
  }
  wipe_secret(words, sizeof words);
}

using V4 = uint32_t __attribute__((vector_size(16)));

// ---- Poly1305 in radix 2^64 ----

using u128 = unsigned __int128;

// h · r mod 2^130 - 5 for h below 8·2^128, left below 5·2^128. r[1] is a multiple of 4 (clamped),
// so the parts at 2^128 · r[1] fold down as 5/4 · r[1] = r1_5.
[[gnu::always_inline]] inline void multiply_by_r(uint64_t& h0, uint64_t& h1, uint64_t& h2, uint64_t r0, uint64_t r1,
                                                 uint64_t r1_5) {
  const u128 d0 = u128{h0} * r0 + u128{h1} * r1_5;
  u128 d1 = u128{h0} * r1 + u128{h1} * r0 + u128{h2} * r1_5;
  uint64_t d2 = h2 * r0;
  d1 += d0 >> 64;
  d2 += static_cast<uint64_t>(d1 >> 64);
  // Bits from 2^130 up count five times at 2^0.
  const uint64_t fold = (d2 >> 2) * 5;
  u128 t = u128{static_cast<uint64_t>(d0)} + fold;
  h0 = static_cast<uint64_t>(t);
  t = u128{static_cast<uint64_t>(d1)} + static_cast<uint64_t>(t >> 64);
  h1 = static_cast<uint64_t>(t);
  h2 = (d2 & 3) + static_cast<uint64_t>(t >> 64);
}

// h mod 2^130 - 5 for h below 5·2^128 (so one subtraction of p suffices), chosen with a mask.
[[gnu::always_inline]] inline void reduce_fully(uint64_t& h0, uint64_t& h1, uint64_t& h2) {
  u128 t = u128{h0} + 5;
  const uint64_t g0 = static_cast<uint64_t>(t);
  t = u128{h1} + static_cast<uint64_t>(t >> 64);
  const uint64_t g1 = static_cast<uint64_t>(t);
  const uint64_t g2 = h2 + static_cast<uint64_t>(t >> 64);
  uint64_t keep_g = 0 - (g2 >> 2);  // all ones when h + 5 reached 2^130, that is h >= p
  __asm__("" : "+r"(keep_g));
  h0 = (h0 & ~keep_g) | (g0 & keep_g);
  h1 = (h1 & ~keep_g) | (g1 & keep_g);
  h2 = (h2 & ~keep_g) | ((g2 & 3) & keep_g);
}

detail::Poly1305State poly1305_start(const uint8_t* r_bytes) {
  // r clamped: the top four bits of bytes 3, 7, 11, 15 and the bottom two of bytes 4, 8, 12.
  detail::Poly1305State st;
  st.r[0] = base::load_le64(r_bytes) & 0x0ffffffc0fffffffULL;
  st.r[1] = base::load_le64(r_bytes + 8) & 0x0ffffffc0ffffffcULL;
  return st;
}

// h fully reduced, plus s modulo 2^128, as 16 little-endian bytes.
AeadTag poly1305_tag(detail::Poly1305State& st, const uint8_t* s_bytes) {
  uint64_t h0 = st.h[0], h1 = st.h[1], h2 = st.h[2];
  reduce_fully(h0, h1, h2);
  u128 t = u128{h0} + base::load_le64(s_bytes);
  AeadTag tag;
  base::store_le64(tag.data(), static_cast<uint64_t>(t));
  base::store_le64(tag.data() + 8, h1 + base::load_le64(s_bytes + 8) + static_cast<uint64_t>(t >> 64));
  wipe_secret(&st, sizeof st);
  return tag;
}

// ---- The AEAD over one pair of kernels ----

struct ChaChaKernels {
  detail::ChaChaXorBlocks xor_blocks;
  detail::Poly1305Absorb absorb;
};

constexpr ChaChaKernels kPortable{detail::chacha20_xor_blocks_portable, detail::poly1305_absorb_portable};
#if defined(__x86_64__)
constexpr ChaChaKernels kAvx2{detail::chacha20_xor_blocks_avx2, detail::poly1305_absorb_avx2};
constexpr ChaChaKernels kAvx512{detail::chacha20_xor_blocks_avx512, detail::poly1305_absorb_avx512};
#endif

const ChaChaKernels& pick_kernels() {
#if defined(__x86_64__)
  if (detail::hw_avx512_capable()) return kAvx512;
  if (detail::hw_avx2_capable()) return kAvx2;
#endif
  return kPortable;
}

// The kernels of this processor, chosen on first use.
const ChaChaKernels& processor_kernels() {
  static const ChaChaKernels& chosen = pick_kernels();
  return chosen;
}

const ChaChaKernels& kernels_of(detail::ChaChaKernel kernel) {
#if defined(__x86_64__)
  switch (kernel) {
    case detail::ChaChaKernel::Avx512:
      return kAvx512;
    case detail::ChaChaKernel::Avx2:
      return kAvx2;
    case detail::ChaChaKernel::Portable:
      break;
  }
#else
  (void)kernel;
#endif
  return kPortable;
}

// Encrypts or decrypts in place with the keystream from counter 1; the last partial block from
// one more block of the scalar function.
void chacha20_xor(const ChaChaKernels& kernels, const uint8_t* key, const uint8_t* nonce, uint8_t* data, size_t size) {
  uint32_t s[16];
  initial_state(s, key, 1, nonce);
  size_t whole = size & ~size_t{63};
  kernels.xor_blocks(s, data, whole);
  if (size > whole) {
    uint8_t block[64];
    uint32_t x[16];
    std::memcpy(x, s, sizeof x);
    double_rounds(x);
    for (int i = 0; i < 16; ++i) base::store_le32(block + 4 * i, x[i] + s[i]);
    for (size_t i = whole; i < size; ++i) data[i] ^= block[i - whole];
    wipe_secret(block, sizeof block);
    wipe_secret(x, sizeof x);
  }
  wipe_secret(s, sizeof s);
}

// Absorbs whole blocks and a zero-padded last block, each with 2^128 added (the AEAD's padding).
void poly1305_padded(const ChaChaKernels& kernels, detail::Poly1305State& st, const uint8_t* data, size_t size) {
  const size_t whole = size / 16;
  kernels.absorb(st, data, whole);
  if (size > 16 * whole) {
    uint8_t block[16] = {};
    std::memcpy(block, data + 16 * whole, size - 16 * whole);
    detail::poly1305_absorb_portable(st, block, 1);
    wipe_secret(block, sizeof block);
  }
}

AeadTag tag_with(const ChaChaKernels& kernels, ChaChaKey key, AeadNonce nonce, std::span<const uint8_t> aad,
                 std::span<const uint8_t> ciphertext) {
  auto one_time = chacha20_block(key, 0, nonce);
  detail::Poly1305State st = poly1305_start(one_time.data());
  poly1305_padded(kernels, st, aad.data(), aad.size());
  poly1305_padded(kernels, st, ciphertext.data(), ciphertext.size());
  uint8_t lengths[16];
  base::store_le64(lengths, aad.size());
  base::store_le64(lengths + 8, ciphertext.size());
  detail::poly1305_absorb_portable(st, lengths, 1);
  AeadTag tag = poly1305_tag(st, one_time.data() + 16);
  wipe_secret(one_time.data(), one_time.size());
  return tag;
}

std::expected<AeadTag, AeadError> seal_with(const ChaChaKernels& kernels, ChaChaKey key, AeadNonce nonce,
                                            std::span<const uint8_t> aad, std::span<uint8_t> data) {
  if (data.size() > kChaCha20Poly1305MaxBytes) return std::unexpected(AeadError::TooLong);
  chacha20_xor(kernels, key.data(), nonce.data(), data.data(), data.size());
  return tag_with(kernels, key, nonce, aad, data);
}

std::expected<void, AeadError> open_with(const ChaChaKernels& kernels, ChaChaKey key, AeadNonce nonce,
                                         std::span<const uint8_t> aad, std::span<uint8_t> data,
                                         std::span<const uint8_t, 16> tag) {
  AeadTag expected = tag_with(kernels, key, nonce, aad, data);
  const bool match = constant_time_equal(expected, tag);
  wipe_secret(expected.data(), expected.size());
  if (!match) return std::unexpected(AeadError::Authentication);
  if (data.size() > kChaCha20Poly1305MaxBytes) return std::unexpected(AeadError::TooLong);
  chacha20_xor(kernels, key.data(), nonce.data(), data.data(), data.size());
  return {};
}

}  // namespace

std::array<uint8_t, 64> chacha20_block(ChaChaKey key, uint32_t counter, AeadNonce nonce) {
  uint32_t s[16], x[16];
  initial_state(s, key.data(), counter, nonce.data());
  std::memcpy(x, s, sizeof x);
  double_rounds(x);
  std::array<uint8_t, 64> out;
  for (int i = 0; i < 16; ++i) base::store_le32(out.data() + 4 * i, x[i] + s[i]);
  wipe_secret(s, sizeof s);
  wipe_secret(x, sizeof x);
  return out;
}

// The single-block step in five 26-bit limbs; the AEAD itself runs the kernels above.
void poly1305_blocks(Poly1305Limbs& st, std::span<const uint8_t, 16> block, uint32_t high_bit) {
  const uint32_t r0 = st.r[0], r1 = st.r[1], r2 = st.r[2], r3 = st.r[3], r4 = st.r[4];
  const uint32_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
  const uint8_t* m = block.data();
  uint32_t h0 = st.h[0] + (base::load_le32(m) & 0x3ffffff);
  uint32_t h1 = st.h[1] + ((base::load_le32(m + 3) >> 2) & 0x3ffffff);
  uint32_t h2 = st.h[2] + ((base::load_le32(m + 6) >> 4) & 0x3ffffff);
  uint32_t h3 = st.h[3] + ((base::load_le32(m + 9) >> 6) & 0x3ffffff);
  uint32_t h4 = st.h[4] + ((base::load_le32(m + 12) >> 8) | (high_bit << 24));
  using u64 = uint64_t;
  u64 d0 = u64{h0} * r0 + u64{h1} * s4 + u64{h2} * s3 + u64{h3} * s2 + u64{h4} * s1;
  u64 d1 = u64{h0} * r1 + u64{h1} * r0 + u64{h2} * s4 + u64{h3} * s3 + u64{h4} * s2;
  u64 d2 = u64{h0} * r2 + u64{h1} * r1 + u64{h2} * r0 + u64{h3} * s4 + u64{h4} * s3;
  u64 d3 = u64{h0} * r3 + u64{h1} * r2 + u64{h2} * r1 + u64{h3} * r0 + u64{h4} * s4;
  u64 d4 = u64{h0} * r4 + u64{h1} * r3 + u64{h2} * r2 + u64{h3} * r1 + u64{h4} * r0;
  u64 c = d0 >> 26;
  h0 = static_cast<uint32_t>(d0) & 0x3ffffff;
  d1 += c;
  c = d1 >> 26;
  h1 = static_cast<uint32_t>(d1) & 0x3ffffff;
  d2 += c;
  c = d2 >> 26;
  h2 = static_cast<uint32_t>(d2) & 0x3ffffff;
  d3 += c;
  c = d3 >> 26;
  h3 = static_cast<uint32_t>(d3) & 0x3ffffff;
  d4 += c;
  c = d4 >> 26;
  h4 = static_cast<uint32_t>(d4) & 0x3ffffff;
  h0 += static_cast<uint32_t>(c) * 5;
  c = h0 >> 26;
  h0 &= 0x3ffffff;
  h1 += static_cast<uint32_t>(c);
  st.h[0] = h0;
  st.h[1] = h1;
  st.h[2] = h2;
  st.h[3] = h3;
  st.h[4] = h4;
}

namespace detail {

void chacha20_xor_blocks_portable(uint32_t state[16], uint8_t* data, size_t size) {
  while (size >= 64) {
    size_t chunk = size >= 256 ? 256 : size & ~size_t{63};
    xor_lanes<V4, 4>(state, data, chunk);
    state[12] += static_cast<uint32_t>(chunk / 64);
    data += chunk;
    size -= chunk;
  }
}

void poly1305_absorb_portable(Poly1305State& st, const uint8_t* blocks, size_t count) {
  const uint64_t r0 = st.r[0], r1 = st.r[1], r1_5 = r1 + (r1 >> 2);
  uint64_t h0 = st.h[0], h1 = st.h[1], h2 = st.h[2];
  for (; count > 0; --count, blocks += 16) {
    u128 t = u128{h0} + base::load_le64(blocks);
    h0 = static_cast<uint64_t>(t);
    t = u128{h1} + base::load_le64(blocks + 8) + static_cast<uint64_t>(t >> 64);
    h1 = static_cast<uint64_t>(t);
    h2 += 1 + static_cast<uint64_t>(t >> 64);
    multiply_by_r(h0, h1, h2, r0, r1, r1_5);
  }
  st.h[0] = h0;
  st.h[1] = h1;
  st.h[2] = h2;
}

void poly1305_powers(const Poly1305State& st, uint64_t (*limbs)[5], int count) {
  const uint64_t r0 = st.r[0], r1 = st.r[1], r1_5 = r1 + (r1 >> 2);
  uint64_t p0 = r0, p1 = r1, p2 = 0;
  for (int k = 0; k < count; ++k) {
    if (k > 0) multiply_by_r(p0, p1, p2, r0, r1, r1_5);
    uint64_t f0 = p0, f1 = p1, f2 = p2;
    reduce_fully(f0, f1, f2);
    constexpr uint64_t mask = (uint64_t{1} << 26) - 1;
    limbs[k][0] = f0 & mask;
    limbs[k][1] = (f0 >> 26) & mask;
    limbs[k][2] = ((f0 >> 52) | (f1 << 12)) & mask;
    limbs[k][3] = (f1 >> 14) & mask;
    limbs[k][4] = (f1 >> 40) | (f2 << 24);
  }
  wipe_secret(&p0, sizeof p0);
  wipe_secret(&p1, sizeof p1);
}

AeadTag chacha20_poly1305_tag_any(ChaChaKey key, AeadNonce nonce, std::span<const uint8_t> aad,
                                  std::span<const uint8_t> ciphertext) {
  return tag_with(processor_kernels(), key, nonce, aad, ciphertext);
}

std::expected<AeadTag, AeadError> chacha20_poly1305_seal_any(ChaChaKey key, AeadNonce nonce,
                                                             std::span<const uint8_t> aad, std::span<uint8_t> data) {
  return seal_with(processor_kernels(), key, nonce, aad, data);
}

std::expected<void, AeadError> chacha20_poly1305_open_any(ChaChaKey key, AeadNonce nonce,
                                                          std::span<const uint8_t> aad, std::span<uint8_t> data,
                                                          std::span<const uint8_t, 16> tag) {
  return open_with(processor_kernels(), key, nonce, aad, data, tag);
}

std::expected<AeadTag, AeadError> chacha20_poly1305_seal_for_testing(ChaChaKernel kernel, ChaChaKey key,
                                                                     AeadNonce nonce, std::span<const uint8_t> aad,
                                                                     std::span<uint8_t> data) {
  return seal_with(kernels_of(kernel), key, nonce, aad, data);
}

std::expected<void, AeadError> chacha20_poly1305_open_for_testing(ChaChaKernel kernel, ChaChaKey key, AeadNonce nonce,
                                                                  std::span<const uint8_t> aad, std::span<uint8_t> data,
                                                                  std::span<const uint8_t, 16> tag) {
  return open_with(kernels_of(kernel), key, nonce, aad, data, tag);
}

}  // namespace detail

AeadTag chacha20_poly1305_tag(ChaChaKey key, AeadNonce nonce, RecordHeader header,
                              std::span<const uint8_t> ciphertext) {
  return detail::chacha20_poly1305_tag_any(key, nonce, header, ciphertext);
}

std::expected<AeadTag, AeadError> chacha20_poly1305_seal(ChaChaKey key, AeadNonce nonce, RecordHeader header,
                                                         std::span<uint8_t> data) {
  return detail::chacha20_poly1305_seal_any(key, nonce, header, data);
}

std::expected<void, AeadError> chacha20_poly1305_open(ChaChaKey key, AeadNonce nonce, RecordHeader header,
                                                      std::span<uint8_t> data, std::span<const uint8_t, 16> tag) {
  return detail::chacha20_poly1305_open_any(key, nonce, header, data, tag);
}

}  // namespace moltravine::crypto
