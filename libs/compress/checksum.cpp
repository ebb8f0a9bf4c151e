#include "compress/checksum.hpp"

#include "compress/internal/checksum_kernels.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "base/endian.hpp"
#include "compress/internal/processor.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace moltravine::compress {
namespace {

// Slicing-by-8: table k maps a byte to its CRC contribution when it sits k bytes before the end
// of an 8-byte word, so one word costs eight independent lookups instead of eight dependent ones.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    t[0][b] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (std::size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  return t;
}

constexpr CrcTables kCrcTables = make_crc_tables();

// The largest n such that 255 n (n + 1) / 2 + (n + 1) (65521 - 1) stays below 2^32: the sums
// can run that many bytes before they must be reduced.
constexpr std::size_t kAdlerBlock = 5552;
constexpr std::uint32_t kAdlerModulus = 65521;

std::uint32_t crc32_tables(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  const auto& t = kCrcTables;
  while (n >= 8) {
    std::uint64_t w = base::load_le64(p) ^ crc;
    crc = t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^ t[4][(w >> 24) & 0xFF] ^
          t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^ t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56];
    p += 8;
    n -= 8;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__)
// Folding with carry-less multiplication. A 16-byte lane, read little-endian, is a polynomial of
// degree below 128 whose bit 0 is the highest coefficient (the CRC's reflected order): its first
// eight bytes are A, its last eight B, and the lane is A x^64 + B. Moving it D bits further along
// the message multiplies it by x^D, and modulo the CRC polynomial P that is
//   A (x^(64+D) mod P) + B (x^D mod P),
// two 64 x 32-bit products that fit in one lane again. In this bit order a carry-less product
// comes out multiplied by an extra x, so the constants are x^(63+D) and x^(D-1) modulo P.

// x^n modulo P in the usual bit order (bit k is the coefficient of x^k).
constexpr std::uint64_t x_pow_mod_p(unsigned n) {
  constexpr std::uint64_t kP = 0x104C11DB7;  // the CRC-32 polynomial, x^32 included
  std::uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (std::uint64_t{1} << 32)) r ^= kP;
  }
  return r;
}

// A polynomial of degree below 64 as a 64-bit lane half in the reflected order.
constexpr std::uint64_t reflect64(std::uint64_t poly) {
  std::uint64_t r = 0;
  for (unsigned d = 0; d < 64; ++d)
    if ((poly >> d) & 1) r |= std::uint64_t{1} << (63 - d);
  return r;
}

constexpr std::uint64_t kFold512Lo = reflect64(x_pow_mod_p(63 + 512));
constexpr std::uint64_t kFold512Hi = reflect64(x_pow_mod_p(512 - 1));
constexpr std::uint64_t kFold128Lo = reflect64(x_pow_mod_p(63 + 128));
constexpr std::uint64_t kFold128Hi = reflect64(x_pow_mod_p(128 - 1));

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i lane, __m128i constants) {
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x00), _mm_clmulepi64_si128(lane, constants, 0x11));
}

// At least 64 bytes.
__attribute__((target("pclmul,sse2"))) std::uint32_t crc32_folding(std::uint32_t crc, const std::uint8_t* p,
                                                                    std::size_t n) {
  auto load = [](const std::uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512Hi), static_cast<long long>(kFold512Lo));
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi), static_cast<long long>(kFold128Lo));
  // The register enters as the first 32 message bits.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  n -= 64;
  while (n >= 64) {
    x0 = _mm_xor_si128(fold(x0, k512), load(p));
    x1 = _mm_xor_si128(fold(x1, k512), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, k512), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, k512), load(p + 48));
    p += 64;
    n -= 64;
  }
  __m128i x = _mm_xor_si128(fold(x0, k128), x1);
  x = _mm_xor_si128(fold(x, k128), x2);
  x = _mm_xor_si128(fold(x, k128), x3);
  while (n >= 16) {
    x = _mm_xor_si128(fold(x, k128), load(p));
    p += 16;
    n -= 16;
  }
  // The lane is congruent to everything folded so far; its CRC from a zero register is theirs.
  std::uint8_t last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x);
  return crc32_tables(crc32_tables(0, last, 16), p, n);
}
#endif

using ChecksumKernel = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);

// Folding pays from 256 bytes on; shorter runs stay on the tables.
ChecksumKernel pick_crc32_long_runs() {
#if defined(__x86_64__)
  if (detail::hw_clmul_capable()) return crc32_folding;
#endif
  return crc32_tables;
}

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  static const ChecksumKernel long_runs = pick_crc32_long_runs();
  if (bytes.size() >= 256) return long_runs(crc, bytes.data(), bytes.size());
  return crc32_tables(crc, bytes.data(), bytes.size());
}

namespace {

std::uint32_t adler32_scalar(std::uint32_t adler, const std::uint8_t* p, std::size_t n) {
  std::uint32_t s1 = adler & 0xFFFF;
  std::uint32_t s2 = adler >> 16;
  while (n > 0) {
    std::size_t chunk = n < kAdlerBlock ? n : kAdlerBlock;
    n -= chunk;
    while (chunk >= 8) {
      s1 += p[0]; s2 += s1;
      s1 += p[1]; s2 += s1;
      s1 += p[2]; s2 += s1;
      s1 += p[3]; s2 += s1;
      s1 += p[4]; s2 += s1;
      s1 += p[5]; s2 += s1;
      s1 += p[6]; s2 += s1;
      s1 += p[7]; s2 += s1;
      p += 8;
      chunk -= 8;
    }
    while (chunk--) {
      s1 += *p++;
      s2 += s1;
    }
    s1 %= kAdlerModulus;
    s2 %= kAdlerModulus;
  }
  return (s2 << 16) | s1;
}

#if defined(__x86_64__)
// Sixteen bytes at a time: s1 grows by their sum, and s2 by 16 times the s1 before them plus the
// bytes weighted 16, 15, ..., 1. The lanes hold partial sums that add up to the scalar ones, so
// the scalar reduction interval keeps every lane below 2^32 too.
__attribute__((target("ssse3"))) std::uint32_t adler32_ssse3(std::uint32_t adler, const std::uint8_t* p,
                                                             std::size_t n) {
  std::uint32_t s1 = adler & 0xFFFF;
  std::uint32_t s2 = adler >> 16;
  const __m128i weights = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i zero = _mm_setzero_si128();
  auto hsum = [](__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  };
  while (n >= 16) {
    std::size_t chunk = (n < kAdlerBlock ? n : kAdlerBlock) & ~std::size_t{15};
    n -= chunk;
    __m128i vs1 = _mm_cvtsi32_si128(static_cast<int>(s1));
    __m128i vs2 = _mm_cvtsi32_si128(static_cast<int>(s2));
    __m128i vs1_before = zero;
    for (; chunk > 0; chunk -= 16, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      vs1_before = _mm_add_epi32(vs1_before, vs1);
      vs1 = _mm_add_epi32(vs1, _mm_sad_epu8(v, zero));
      vs2 = _mm_add_epi32(vs2, _mm_madd_epi16(_mm_maddubs_epi16(v, weights), ones));
    }
    vs2 = _mm_add_epi32(vs2, _mm_slli_epi32(vs1_before, 4));
    s1 = hsum(vs1) % kAdlerModulus;
    s2 = hsum(vs2) % kAdlerModulus;
  }
  return adler32_scalar((s2 << 16) | s1, p, n);
}
#endif

// Vectors pay from 64 bytes on.
ChecksumKernel pick_adler32_long_runs() {
#if defined(__x86_64__)
  if (detail::hw_ssse3_capable()) return adler32_ssse3;
#endif
  return adler32_scalar;
}

}  // namespace

std::uint32_t crc32_update_portable(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return crc32_tables(crc, bytes.data(), bytes.size());
}

std::uint32_t adler32_update_portable(std::uint32_t adler, std::span<const std::uint8_t> bytes) {
  return adler32_scalar(adler, bytes.data(), bytes.size());
}

std::uint32_t adler32_update(std::uint32_t adler, std::span<const std::uint8_t> bytes) {
  static const ChecksumKernel long_runs = pick_adler32_long_runs();
  if (bytes.size() >= 64) return long_runs(adler, bytes.data(), bytes.size());
  return adler32_scalar(adler, bytes.data(), bytes.size());
}

}  // namespace moltravine::compress
