// The ChaCha20 and Poly1305 kernels built for processors with AVX-512. The standard headers come
// first, so only this file's own (internal) functions are built for AVX-512, never a shared one.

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

// GCC 12's AVX-512 intrinsics start from a deliberately undefined register, which its own
// uninitialized-use warnings then report wherever they are inlined.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Clang spells a file-wide target as an attribute of every function in the region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace moltravine::crypto {
namespace {

constexpr int kBlocks = 16;
using Words = uint32_t __attribute__((vector_size(64)));

[[gnu::always_inline]] inline Words rotl16(Words x) { return (Words)_mm512_rol_epi32((__m512i)x, 16); }
[[gnu::always_inline]] inline Words rotl12(Words x) { return (Words)_mm512_rol_epi32((__m512i)x, 12); }
[[gnu::always_inline]] inline Words rotl8(Words x) { return (Words)_mm512_rol_epi32((__m512i)x, 8); }
[[gnu::always_inline]] inline Words rotl7(Words x) { return (Words)_mm512_rol_epi32((__m512i)x, 7); }

// A 16 × 16 transpose of 32-bit words in three steps: pairs of words and pairs of pairs within each
// 128-bit quarter, which gives four words of four blocks per register, then the quarters.
[[gnu::always_inline]] inline void xor_words_into(Words x[16], uint8_t* data) {
  __m512i t[16], u[4][4];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32((__m512i)x[i], (__m512i)x[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32((__m512i)x[i], (__m512i)x[i + 1]);
  }
  // u[g][j], quarter k: words 4g … 4g + 3 of block 4k + j.
  for (int g = 0; g < 4; ++g) {
    u[g][0] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[g][1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[g][2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[g][3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    const __m512i p0 = _mm512_shuffle_i32x4(u[0][j], u[1][j], 0x44);
    const __m512i p1 = _mm512_shuffle_i32x4(u[0][j], u[1][j], 0xee);
    const __m512i p2 = _mm512_shuffle_i32x4(u[2][j], u[3][j], 0x44);
    const __m512i p3 = _mm512_shuffle_i32x4(u[2][j], u[3][j], 0xee);
    const __m512i block[4] = {_mm512_shuffle_i32x4(p0, p2, 0x88), _mm512_shuffle_i32x4(p0, p2, 0xdd),
                              _mm512_shuffle_i32x4(p1, p3, 0x88), _mm512_shuffle_i32x4(p1, p3, 0xdd)};
    for (int k = 0; k < 4; ++k) {
      uint8_t* p = data + 64 * (4 * k + j);
      _mm512_storeu_si512(p, _mm512_xor_si512(_mm512_loadu_si512(p), block[k]));
    }
  }
}

// Fewer blocks than a step are left to the next narrower kernel.
constexpr detail::ChaChaXorBlocks kNarrowerXorBlocks = detail::chacha20_xor_blocks_avx2;
constexpr detail::Poly1305Absorb kNarrowerAbsorb = detail::poly1305_absorb_avx2;

constexpr int kPolyLanes = 8;
using Quads = uint64_t __attribute__((vector_size(64)));

[[gnu::always_inline]] inline Quads mul_low32(Quads a, Quads b) {
  return (Quads)_mm512_mul_epu32((__m512i)a, (__m512i)b);
}

[[gnu::always_inline]] inline void load_message(const uint8_t* p, Quads& lo, Quads& hi) {
  const __m512i a = _mm512_loadu_si512(p);
  const __m512i b = _mm512_loadu_si512(p + 64);
  // The unpacks give blocks in the order 0 4 1 5 2 6 3 7.
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  lo = (Quads)_mm512_permutexvar_epi64(order, _mm512_unpacklo_epi64(a, b));
  hi = (Quads)_mm512_permutexvar_epi64(order, _mm512_unpackhi_epi64(a, b));
}

}  // namespace
}  // namespace moltravine::crypto

#include "crypto/internal/chacha_lanes.hpp"

namespace moltravine::crypto::detail {

void chacha20_xor_blocks_avx512(uint32_t state[16], uint8_t* data, size_t size) { xor_blocks(state, data, size); }

void poly1305_absorb_avx512(Poly1305State& state, const uint8_t* blocks, size_t count) { absorb(state, blocks, count); }

}  // namespace moltravine::crypto::detail

#pragma GCC diagnostic pop
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
