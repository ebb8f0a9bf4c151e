// AES-NI and carry-less GHASH kernels. Each function enables only the instruction sets it needs
// for itself, so the rest of the program stays built for the generic processor; the key records
// which kernels its processor supports.
//
// GHASH here works on blocks with their bytes reversed: loaded as a little-endian 128-bit
// number, a reversed block has the coefficient of x^0 in its top bit. A carry-less product of
// two such numbers is the reflected 255-bit product; shifting it left by one gives the 256-bit
// reflected product, whose low half holds the coefficients of x^128 … x^255 and is folded back
// with x^128 = x^7 + x^2 + x + 1.
//
// Every loop over the eight blocks of a pass (and over the eight powers of H) is unrolled by
// pragma: left to g++ at -O2, the loops stay rolled, the blocks live in a stack array and each
// round runs one block at a time at about half the speed. Unrolled, the blocks stay in registers
// whatever the optimisation level the program is built at.
//
// The AES kernels read each round key from the key schedule where it is used, never from a copy
// of their own: a copy on the stack would be key material left behind by every call, and wiping
// it on every call would cost the per-block callers more than the loads it saves.

#include <cstring>

#include "crypto/internal/aes_hw.hpp"
#include "crypto/secret.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace moltravine::crypto::detail {

#if defined(__x86_64__)

namespace {

#define MOLTRAVINE_AES_TARGET __attribute__((target("aes,sse2")))
#define MOLTRAVINE_CLMUL_TARGET __attribute__((target("pclmul,ssse3,sse2")))

MOLTRAVINE_AES_TARGET inline __m128i round_key(const AesBlock* round_keys, size_t r) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys[r].data()));
}

MOLTRAVINE_AES_TARGET inline __m128i encrypt_one(const AesBlock* round_keys, size_t rounds, __m128i b) {
  b = _mm_xor_si128(b, round_key(round_keys, 0));
  for (size_t r = 1; r < rounds; ++r) b = _mm_aesenc_si128(b, round_key(round_keys, r));
  return _mm_aesenclast_si128(b, round_key(round_keys, rounds));
}

// Encrypts eight blocks with the round keys interleaved across them, so that the AES units stay busy.
MOLTRAVINE_AES_TARGET inline void encrypt_eight(const AesBlock* round_keys, size_t rounds, __m128i b[8]) {
  const __m128i first = round_key(round_keys, 0);
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) b[i] = _mm_xor_si128(b[i], first);
  for (size_t r = 1; r < rounds; ++r) {
    const __m128i k = round_key(round_keys, r);
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) b[i] = _mm_aesenc_si128(b[i], k);
  }
  const __m128i last = round_key(round_keys, rounds);
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) b[i] = _mm_aesenclast_si128(b[i], last);
}

MOLTRAVINE_CLMUL_TARGET inline __m128i byte_reverse(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// An unreduced reflected product, as the three partial sums of the schoolbook multiplication.
struct Wide {
  __m128i low, middle, high;
};

MOLTRAVINE_CLMUL_TARGET inline Wide clmul_wide(__m128i a, __m128i b) {
  return {_mm_clmulepi64_si128(a, b, 0x00),
          _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01)),
          _mm_clmulepi64_si128(a, b, 0x11)};
}

MOLTRAVINE_CLMUL_TARGET inline void accumulate(Wide& sum, const Wide& w) {
  sum.low = _mm_xor_si128(sum.low, w.low);
  sum.middle = _mm_xor_si128(sum.middle, w.middle);
  sum.high = _mm_xor_si128(sum.high, w.high);
}

// 128-bit shifts of a whole register by 1 to 63 bits.
MOLTRAVINE_CLMUL_TARGET inline __m128i shift_left_128(__m128i x, int n) {
  return _mm_or_si128(_mm_slli_epi64(x, n), _mm_srli_epi64(_mm_slli_si128(x, 8), 64 - n));
}
MOLTRAVINE_CLMUL_TARGET inline __m128i shift_right_128(__m128i x, int n) {
  return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(_mm_srli_si128(x, 8), 64 - n));
}

// Reduces a reflected 255-bit product to its 128-bit reflected residue.
MOLTRAVINE_CLMUL_TARGET inline __m128i reduce(const Wide& w) {
  __m128i lo = _mm_xor_si128(w.low, _mm_slli_si128(w.middle, 8));
  __m128i hi = _mm_xor_si128(w.high, _mm_srli_si128(w.middle, 8));
  // Shift the 256-bit [hi:lo] left by one bit.
  __m128i carry = _mm_srli_epi64(_mm_srli_si128(lo, 8), 63);
  hi = _mm_or_si128(shift_left_128(hi, 1), carry);
  lo = shift_left_128(lo, 1);
  // The low half is x^128 · L; the bits that L·(x^7 + x^2 + x) pushes past x^127 are folded
  // first (left shifts by 63, 62 and 57 of the low word), then the whole multiple is added.
  __m128i spill = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(lo, 63), _mm_slli_epi64(lo, 62)), _mm_slli_epi64(lo, 57));
  __m128i d = _mm_xor_si128(lo, _mm_slli_si128(spill, 8));
  __m128i folded = _mm_xor_si128(_mm_xor_si128(d, shift_right_128(d, 1)),
                                 _mm_xor_si128(shift_right_128(d, 2), shift_right_128(d, 7)));
  return _mm_xor_si128(hi, folded);
}

MOLTRAVINE_CLMUL_TARGET inline __m128i gf_multiply(__m128i a, __m128i b) { return reduce(clmul_wide(a, b)); }

MOLTRAVINE_CLMUL_TARGET inline __m128i load_block(const AesBlock& b) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data()));
}

}  // namespace

MOLTRAVINE_AES_TARGET void aesni_encrypt(const AesBlock* round_keys, size_t rounds, uint8_t* blocks, size_t count) {
  while (count >= 8) {
    __m128i b[8];
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) b[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i));
    encrypt_eight(round_keys, rounds, b);
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks + 16 * i), b[i]);
    blocks += 128;
    count -= 8;
  }
  for (; count > 0; --count, blocks += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(blocks), encrypt_one(round_keys, rounds, b));
  }
}

MOLTRAVINE_AES_TARGET void aesni_ctr32_xor(const AesBlock* round_keys, size_t rounds, const uint8_t nonce[12],
                                           uint32_t first_counter, uint8_t* data, size_t size) {
  uint32_t n0, n1, n2;
  std::memcpy(&n0, nonce, 4);
  std::memcpy(&n1, nonce + 4, 4);
  std::memcpy(&n2, nonce + 8, 4);
  auto counter_block = [&](uint32_t counter) {
    return _mm_set_epi32(static_cast<int>(__builtin_bswap32(counter)), static_cast<int>(n2), static_cast<int>(n1),
                         static_cast<int>(n0));
  };
  uint32_t counter = first_counter;
  while (size >= 128) {
    __m128i b[8];
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) b[i] = counter_block(counter + static_cast<uint32_t>(i));
    counter += 8;
    encrypt_eight(round_keys, rounds, b);
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      __m128i* p = reinterpret_cast<__m128i*>(data + 16 * i);
      _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), b[i]));
    }
    data += 128;
    size -= 128;
  }
  if (size > 0) {
    // The rest, under eight blocks: one more pass of eight counter blocks, of which the first
    // `size` bytes are used.
    __m128i b[8];
    #pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) b[i] = counter_block(counter + static_cast<uint32_t>(i));
    encrypt_eight(round_keys, rounds, b);
    // All eight blocks are stored, each at a fixed place: picking only those needed by a run-time
    // count would put `b` itself on the stack, a second copy of the keystream that nothing wipes.
    alignas(16) uint8_t stream[128];
    #pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(stream + 16 * i), b[i]);
    for (size_t i = 0; i < size; ++i) data[i] ^= stream[i];
    wipe_secret(stream, sizeof stream);
  }
}

MOLTRAVINE_CLMUL_TARGET void clmul_h_powers(const AesBlock& h_reflected, std::array<AesBlock, 8>& powers) {
  const __m128i h = load_block(h_reflected);
  __m128i p = h;
  for (int i = 0; i < 8; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(powers[i].data()), p);
    p = gf_multiply(p, h);
  }
}

MOLTRAVINE_CLMUL_TARGET void clmul_ghash(const AesBlock& h_reflected, const std::array<AesBlock, 8>* powers,
                                         uint8_t accumulator[16], const uint8_t* data, size_t size) {
  const __m128i h = load_block(h_reflected);
  __m128i acc = byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(accumulator)));
  if (powers != nullptr && size >= 128) {
    __m128i hp[8];
    #pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) hp[i] = load_block((*powers)[i]);
    // (acc ^ X1)·H^8 ^ X2·H^7 ^ … ^ X8·H: eight products, one reduction.
    while (size >= 128) {
      __m128i x = _mm_xor_si128(acc, byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data))));
      Wide sum = clmul_wide(x, hp[7]);
      #pragma GCC unroll 8
      for (int i = 1; i < 8; ++i) {
        x = byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)));
        accumulate(sum, clmul_wide(x, hp[7 - i]));
      }
      acc = reduce(sum);
      data += 128;
      size -= 128;
    }
  }
  while (size >= 16) {
    __m128i x = byte_reverse(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)));
    acc = gf_multiply(_mm_xor_si128(acc, x), h);
    data += 16;
    size -= 16;
  }
  if (size > 0) {
    alignas(16) uint8_t last[16] = {};
    std::memcpy(last, data, size);
    __m128i x = byte_reverse(_mm_load_si128(reinterpret_cast<const __m128i*>(last)));
    acc = gf_multiply(_mm_xor_si128(acc, x), h);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(accumulator), byte_reverse(acc));
}

#undef MOLTRAVINE_AES_TARGET
#undef MOLTRAVINE_CLMUL_TARGET

#else  // not x86-64: keys never select these kernels.

void aesni_encrypt(const AesBlock*, size_t, uint8_t*, size_t) { __builtin_trap(); }
void aesni_ctr32_xor(const AesBlock*, size_t, const uint8_t*, uint32_t, uint8_t*, size_t) { __builtin_trap(); }
void clmul_h_powers(const AesBlock&, std::array<AesBlock, 8>&) { __builtin_trap(); }
void clmul_ghash(const AesBlock&, const std::array<AesBlock, 8>*, uint8_t*, const uint8_t*, size_t) {
  __builtin_trap();
}

#endif

}  // namespace moltravine::crypto::detail
