// The ChaCha20 and Poly1305 kernels built for processors with AVX2. The standard headers come
// first, so only this file's own (internal) functions are built for AVX2, never a shared one.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>

#include "crypto/aead.hpp"
#include "crypto/internal/chacha_kernels.hpp"
#include "crypto/secret.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

// Clang spells a file-wide target as an attribute of every function in the region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace moltravine::crypto {
namespace {

constexpr int kBlocks = 8;
using Words = uint32_t __attribute__((vector_size(32)));

// Rotations by whole bytes are one byte shuffle; the others two shifts.
[[gnu::always_inline]] inline Words rotl16(Words x) {
  const __m256i order = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4, 5,
                                         10, 11, 8, 9, 14, 15, 12, 13);
  return (Words)_mm256_shuffle_epi8((__m256i)x, order);
}
[[gnu::always_inline]] inline Words rotl8(Words x) {
  const __m256i order = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0, 1, 2, 7, 4, 5, 6,
                                         11, 8, 9, 10, 15, 12, 13, 14);
  return (Words)_mm256_shuffle_epi8((__m256i)x, order);
}
[[gnu::always_inline]] inline Words rotl12(Words x) { return (x << 12) | (x >> 20); }
[[gnu::always_inline]] inline Words rotl7(Words x) { return (x << 7) | (x >> 25); }

// An 8 × 8 transpose of 32-bit words per half: pairs of words, pairs of pairs, then the 128-bit
// halves, so that register j holds words 0-7 (or 8-15) of block j.
[[gnu::always_inline]] inline void transpose8(__m256i r[8]) {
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

[[gnu::always_inline]] inline void xor_words_into(Words x[16], uint8_t* data) {
  __m256i r[16];
  for (int i = 0; i < 16; ++i) r[i] = (__m256i)x[i];
  transpose8(r);
  transpose8(r + 8);
  for (int j = 0; j < 8; ++j) {
    uint8_t* p = data + 64 * j;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p),
                        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), r[j]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32),
                        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), r[8 + j]));
  }
}

// Fewer blocks than a step are left to the next narrower kernel.
constexpr detail::ChaChaXorBlocks kNarrowerXorBlocks = detail::chacha20_xor_blocks_portable;
constexpr detail::Poly1305Absorb kNarrowerAbsorb = detail::poly1305_absorb_portable;

constexpr int kPolyLanes = 4;
using Quads = uint64_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline Quads mul_low32(Quads a, Quads b) {
  return (Quads)_mm256_mul_epu32((__m256i)a, (__m256i)b);
}

[[gnu::always_inline]] inline void load_message(const uint8_t* p, Quads& lo, Quads& hi) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  // The unpacks give blocks in the order 0 2 1 3.
  lo = (Quads)_mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xd8);
  hi = (Quads)_mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xd8);
}

}  // namespace
}  // namespace moltravine::crypto

#include "crypto/internal/chacha_lanes.hpp"

namespace moltravine::crypto::detail {

void chacha20_xor_blocks_avx2(uint32_t state[16], uint8_t* data, size_t size) { xor_blocks(state, data, size); }

void poly1305_absorb_avx2(Poly1305State& state, const uint8_t* blocks, size_t count) { absorb(state, blocks, count); }

}  // namespace moltravine::crypto::detail

#pragma GCC diagnostic pop
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
