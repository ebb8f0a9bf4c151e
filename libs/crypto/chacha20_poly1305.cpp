// ChaCha20-Poly1305 (RFC 8439). The keystream for bulk data is computed several blocks at a
// time, one block per vector lane (eight with AVX2 where the processor has it, four with the
// baseline vector unit otherwise); every block equals `chacha20_block` for its counter.

#include <bit>
#include <cstring>

#include "base/endian.hpp"
#include "crypto/aead.hpp"
#include "crypto/aead_internal.hpp"
#include "crypto/detail/processor.hpp"
#include "crypto/wipe.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
  detail::wipe_secret(words, sizeof words);
}

using V4 = uint32_t __attribute__((vector_size(16)));

void xor_keystream4(uint32_t s[16], uint8_t* data, size_t size) {
  while (size >= 64) {
    size_t chunk = size >= 256 ? 256 : size & ~size_t{63};
    xor_lanes<V4, 4>(s, data, chunk);
    s[12] += static_cast<uint32_t>(chunk / 64);
    data += chunk;
    size -= chunk;
  }
}

#if defined(__x86_64__)
using V8 = uint32_t __attribute__((vector_size(32)));

#define MOLTRAVINE_AVX2 __attribute__((target("avx2")))

MOLTRAVINE_AVX2 inline __m256i rotl_vec(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

MOLTRAVINE_AVX2 inline void quarter_round8(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i rot16,
                                           __m256i rot8) {
  a = _mm256_add_epi32(a, b);
  d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot16);
  c = _mm256_add_epi32(c, d);
  b = rotl_vec(_mm256_xor_si256(b, c), 12);
  a = _mm256_add_epi32(a, b);
  d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot8);
  c = _mm256_add_epi32(c, d);
  b = rotl_vec(_mm256_xor_si256(b, c), 7);
}

// Rows r[0..7] (lane j of r[i] is word i of block j) become columns: r[j] holds words 0-7 of block j.
MOLTRAVINE_AVX2 inline void transpose8(__m256i r[8]) {
  __m256i t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

MOLTRAVINE_AVX2 void xor_keystream8(uint32_t s[16], uint8_t* data, size_t size) {
  const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5,
                                         10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i rot8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4, 5, 6,
                                        11, 8, 9, 10, 15, 12, 13, 14);
  while (size >= 512) {
    __m256i start[16], x[16];
    for (int i = 0; i < 16; ++i) start[i] = _mm256_set1_epi32(static_cast<int>(s[i]));
    start[12] = _mm256_add_epi32(start[12], _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    for (int i = 0; i < 16; ++i) x[i] = start[i];
    for (int round = 0; round < 10; ++round) {
      quarter_round8(x[0], x[4], x[8], x[12], rot16, rot8);
      quarter_round8(x[1], x[5], x[9], x[13], rot16, rot8);
      quarter_round8(x[2], x[6], x[10], x[14], rot16, rot8);
      quarter_round8(x[3], x[7], x[11], x[15], rot16, rot8);
      quarter_round8(x[0], x[5], x[10], x[15], rot16, rot8);
      quarter_round8(x[1], x[6], x[11], x[12], rot16, rot8);
      quarter_round8(x[2], x[7], x[8], x[13], rot16, rot8);
      quarter_round8(x[3], x[4], x[9], x[14], rot16, rot8);
    }
    for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], start[i]);
    transpose8(x);
    transpose8(x + 8);
    for (int j = 0; j < 8; ++j) {
      __m256i* p = reinterpret_cast<__m256i*>(data + 64 * j);
      _mm256_storeu_si256(p, _mm256_xor_si256(_mm256_loadu_si256(p), x[j]));
      _mm256_storeu_si256(p + 1, _mm256_xor_si256(_mm256_loadu_si256(p + 1), x[8 + j]));
    }
    s[12] += 8;
    data += 512;
    size -= 512;
  }
  if (size >= 64) {
    xor_lanes<V8, 8>(s, data, size);
    s[12] += static_cast<uint32_t>(size / 64);
  }
}

#undef MOLTRAVINE_AVX2
#endif

// Encrypts or decrypts in place with the keystream from counter 1.
using KeystreamKernel = void (*)(uint32_t s[16], uint8_t* data, size_t size);

KeystreamKernel pick_keystream() {
#if defined(__x86_64__)
  if (detail::hw_avx2_capable()) return xor_keystream8;
#endif
  return xor_keystream4;
}

void chacha20_xor(const uint8_t* key, const uint8_t* nonce, uint8_t* data, size_t size) {
  uint32_t s[16];
  initial_state(s, key, 1, nonce);
  size_t whole = size & ~size_t{63};
  static const KeystreamKernel xor_keystream = pick_keystream();
  xor_keystream(s, data, whole);
  if (size > whole) {
    uint8_t block[64];
    uint32_t x[16];
    std::memcpy(x, s, sizeof x);
    double_rounds(x);
    for (int i = 0; i < 16; ++i) base::store_le32(block + 4 * i, x[i] + s[i]);
    for (size_t i = whole; i < size; ++i) data[i] ^= block[i - whole];
    detail::wipe_secret(block, sizeof block);
    detail::wipe_secret(x, sizeof x);
  }
  detail::wipe_secret(s, sizeof s);
}

// ---- Poly1305 ----

void poly1305_setup(Poly1305Limbs& st, const uint8_t* r_bytes) {
  // r clamped: the top four bits of bytes 3, 7, 11, 15 and the bottom two of bytes 4, 8, 12.
  uint32_t t0 = base::load_le32(r_bytes) & 0x0fffffff;
  uint32_t t1 = base::load_le32(r_bytes + 4) & 0x0ffffffc;
  uint32_t t2 = base::load_le32(r_bytes + 8) & 0x0ffffffc;
  uint32_t t3 = base::load_le32(r_bytes + 12) & 0x0ffffffc;
  st.r[0] = t0 & 0x3ffffff;
  st.r[1] = ((t0 >> 26) | (t1 << 6)) & 0x3ffffff;
  st.r[2] = ((t1 >> 20) | (t2 << 12)) & 0x3ffffff;
  st.r[3] = ((t2 >> 14) | (t3 << 18)) & 0x3ffffff;
  st.r[4] = t3 >> 8;
  for (auto& h : st.h) h = 0;
}

// h fully carried, reduced modulo 2^130 - 5, plus s modulo 2^128, as 16 little-endian bytes.
AeadTag poly1305_finish(Poly1305Limbs& st, const uint8_t* s_bytes) {
  uint32_t h0 = st.h[0], h1 = st.h[1], h2 = st.h[2], h3 = st.h[3], h4 = st.h[4];
  uint32_t c;
  c = h1 >> 26; h1 &= 0x3ffffff; h2 += c;
  c = h2 >> 26; h2 &= 0x3ffffff; h3 += c;
  c = h3 >> 26; h3 &= 0x3ffffff; h4 += c;
  c = h4 >> 26; h4 &= 0x3ffffff; h0 += c * 5;
  c = h0 >> 26; h0 &= 0x3ffffff; h1 += c;
  // g = h + 5 - 2^130; keep g when it did not go negative (h >= p), chosen with a mask.
  uint32_t g0 = h0 + 5; c = g0 >> 26; g0 &= 0x3ffffff;
  uint32_t g1 = h1 + c; c = g1 >> 26; g1 &= 0x3ffffff;
  uint32_t g2 = h2 + c; c = g2 >> 26; g2 &= 0x3ffffff;
  uint32_t g3 = h3 + c; c = g3 >> 26; g3 &= 0x3ffffff;
  uint32_t g4 = h4 + c - (1u << 26);
  uint32_t keep_g = (g4 >> 31) - 1;  // all ones when g4 did not borrow
  __asm__("" : "+r"(keep_g));
  h0 = (h0 & ~keep_g) | (g0 & keep_g);
  h1 = (h1 & ~keep_g) | (g1 & keep_g);
  h2 = (h2 & ~keep_g) | (g2 & keep_g);
  h3 = (h3 & ~keep_g) | (g3 & keep_g);
  h4 = (h4 & ~keep_g) | (g4 & keep_g);
  // To 128 bits, then add s.
  uint64_t f0 = (h0 | (h1 << 26)) & 0xffffffffULL;
  uint64_t f1 = ((h1 >> 6) | (h2 << 20)) & 0xffffffffULL;
  uint64_t f2 = ((h2 >> 12) | (h3 << 14)) & 0xffffffffULL;
  uint64_t f3 = ((h3 >> 18) | (h4 << 8)) & 0xffffffffULL;
  AeadTag tag;
  f0 += base::load_le32(s_bytes);
  base::store_le32(tag.data(), static_cast<uint32_t>(f0));
  f1 += base::load_le32(s_bytes + 4) + (f0 >> 32);
  base::store_le32(tag.data() + 4, static_cast<uint32_t>(f1));
  f2 += base::load_le32(s_bytes + 8) + (f1 >> 32);
  base::store_le32(tag.data() + 8, static_cast<uint32_t>(f2));
  f3 += base::load_le32(s_bytes + 12) + (f2 >> 32);
  base::store_le32(tag.data() + 12, static_cast<uint32_t>(f3));
  detail::wipe_secret(&st, sizeof st);
  return tag;
}

// Absorbs whole blocks and a zero-padded last block, each with 2^128 added (the AEAD's padding).
void poly1305_padded(Poly1305Limbs& st, const uint8_t* data, size_t size) {
  while (size >= 16) {
    poly1305_blocks(st, std::span<const uint8_t, 16>(data, 16), 1);
    data += 16;
    size -= 16;
  }
  if (size > 0) {
    uint8_t block[16] = {};
    std::memcpy(block, data, size);
    poly1305_blocks(st, block, 1);
  }
}

}  // namespace

std::array<uint8_t, 64> chacha20_block(ChaChaKey key, uint32_t counter, AeadNonce nonce) {
  uint32_t s[16], x[16];
  initial_state(s, key.data(), counter, nonce.data());
  std::memcpy(x, s, sizeof x);
  double_rounds(x);
  std::array<uint8_t, 64> out;
  for (int i = 0; i < 16; ++i) base::store_le32(out.data() + 4 * i, x[i] + s[i]);
  detail::wipe_secret(s, sizeof s);
  detail::wipe_secret(x, sizeof x);
  return out;
}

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

AeadTag chacha20_poly1305_tag_any(ChaChaKey key, AeadNonce nonce, std::span<const uint8_t> aad,
                                  std::span<const uint8_t> ciphertext) {
  auto one_time = chacha20_block(key, 0, nonce);
  Poly1305Limbs st;
  poly1305_setup(st, one_time.data());
  poly1305_padded(st, aad.data(), aad.size());
  poly1305_padded(st, ciphertext.data(), ciphertext.size());
  uint8_t lengths[16];
  base::store_le64(lengths, aad.size());
  base::store_le64(lengths + 8, ciphertext.size());
  poly1305_blocks(st, lengths, 1);
  AeadTag tag = poly1305_finish(st, one_time.data() + 16);
  wipe_secret(one_time.data(), one_time.size());
  return tag;
}

std::expected<AeadTag, AeadError> chacha20_poly1305_seal_any(ChaChaKey key, AeadNonce nonce,
                                                             std::span<const uint8_t> aad, std::span<uint8_t> data) {
  if (data.size() > kChaCha20Poly1305MaxBytes) return std::unexpected(AeadError::TooLong);
  chacha20_xor(key.data(), nonce.data(), data.data(), data.size());
  return chacha20_poly1305_tag_any(key, nonce, aad, data);
}

std::expected<void, AeadError> chacha20_poly1305_open_any(ChaChaKey key, AeadNonce nonce,
                                                          std::span<const uint8_t> aad, std::span<uint8_t> data,
                                                          std::span<const uint8_t, 16> tag) {
  AeadTag expected = chacha20_poly1305_tag_any(key, nonce, aad, data);
  bool match = tags_equal(expected, tag);
  wipe_secret(expected.data(), expected.size());
  if (!match) return std::unexpected(AeadError::Authentication);
  if (data.size() > kChaCha20Poly1305MaxBytes) return std::unexpected(AeadError::TooLong);
  chacha20_xor(key.data(), nonce.data(), data.data(), data.size());
  return {};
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
