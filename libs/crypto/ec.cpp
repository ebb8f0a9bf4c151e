#include "crypto/ec.hpp"

#include <algorithm>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/hex.hpp"
#include "crypto/ct_mask.hpp"
#include "crypto/internal/ec_kernels.hpp"
#include "crypto/internal/processor.hpp"
#include "crypto/secret.hpp"
#include "sys/process.hpp"

// The field arithmetic is forced inline, and a point addition flattened into one function, for
// speed. Under the sanitizers every inlined access is instrumented too, and one such addition took
// the compilers minutes (g++ also gave up tracking variables in it); there the compiler decides,
// which changes the code's speed, never its results.
#if defined(MOLTRAVINE_SANITIZED)
#define MOLTRAVINE_EC_INLINE
#define MOLTRAVINE_EC_FLATTEN [[gnu::noinline]]
#else
#define MOLTRAVINE_EC_INLINE [[gnu::always_inline]]
#define MOLTRAVINE_EC_FLATTEN [[gnu::noinline, gnu::flatten]]
#endif

namespace moltravine::crypto {

namespace {

using u128 = unsigned __int128;

// The domain parameters of FIPS 186-4 D.1.2.3 (P-256) and D.1.2.4 (P-384), most significant
// digit first: P-256 p, n, b, Gx, Gy (64 digits each), then P-384 p, n, b, Gx, Gy (96 each).
constexpr std::string_view kCurveConstantText =
    "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"
    "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551"
    "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b"
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5"
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff"
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973"
    "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef"
    "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7"
    "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f";
static_assert(kCurveConstantText.size() == 800);

// ---- limb arithmetic ----

// a + b + carry (0 or 1) into `out`; returns the carry out. On x86-64 the intrinsic keeps the
// carry in the flags, so a chain of these becomes one add/adc sequence.
MOLTRAVINE_EC_INLINE inline uint64_t add_carry(uint64_t a, uint64_t b, uint64_t carry, uint64_t& out) {
#if defined(__x86_64__)
  unsigned long long sum;
  const unsigned char c = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &sum);
  out = sum;
  return c;
#else
  const u128 s = (u128)a + b + carry;
  out = static_cast<uint64_t>(s);
  return static_cast<uint64_t>(s >> 64);
#endif
}

// a - b - borrow (0 or 1) into `out`; returns the borrow out.
MOLTRAVINE_EC_INLINE inline uint64_t sub_borrow(uint64_t a, uint64_t b, uint64_t borrow, uint64_t& out) {
#if defined(__x86_64__)
  unsigned long long diff;
  const unsigned char c = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &diff);
  out = diff;
  return c;
#else
  const u128 d = (u128)a - b - borrow;
  out = static_cast<uint64_t>(d);
  return static_cast<uint64_t>(d >> 64) & 1;
#endif
}

template <std::size_t K>
Limbs<K> limbs_from_be_bytes(std::span<const uint8_t> bytes) {
  // `bytes` holds at most 8K bytes; shorter input is a smaller number.
  Limbs<K> out{};
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t bit = 8 * (n - 1 - i);
    out[bit / 64] |= uint64_t{bytes[i]} << (bit % 64);
  }
  return out;
}

template <std::size_t K>
std::array<uint8_t, 8 * K> limbs_to_be_bytes(const Limbs<K>& a) {
  std::array<uint8_t, 8 * K> out;
  for (std::size_t i = 0; i < 8 * K; ++i) {
    const std::size_t bit = 8 * (8 * K - 1 - i);
    out[i] = static_cast<uint8_t>(a[bit / 64] >> (bit % 64));
  }
  return out;
}

// 64 or 96 hexadecimal digits to 4 or 6 limbs. The text is built in, so a bad digit is a
// fault in the program.
template <std::size_t K>
Limbs<K> parse_hex_limbs(std::string_view hex) {
  if (hex.size() != 16 * K) sys::internal_fault("curve constant length");
  std::array<uint8_t, 8 * K> bytes;
  if (!base::decode_lower_hex(hex, bytes)) sys::internal_fault("curve constant digit");
  return limbs_from_be_bytes<K>(bytes);
}

template <std::size_t K>
Limbs<K> limbs_of(const std::vector<uint64_t>& v) {
  Limbs<K> out;
  for (std::size_t i = 0; i < K; ++i) out[i] = v[i];
  return out;
}

// a - b over K limbs; returns the borrow (0 or 1).
// The limb loops below index raw pointers: unoptimised (debug and sanitizer) builds would
// otherwise call operator[] for every limb.
template <std::size_t K>
uint64_t sub_limbs(Limbs<K>& out_limbs, const Limbs<K>& a_limbs, const uint64_t* b) {
  uint64_t* out = out_limbs.data();
  const uint64_t* a = a_limbs.data();
  uint64_t borrow = 0;
  #pragma GCC unroll 8
  for (std::size_t i = 0; i < K; ++i) borrow = sub_borrow(a[i], b[i], borrow, out[i]);
  return borrow;
}

template <std::size_t K>
MOLTRAVINE_EC_INLINE inline Limbs<K> select(uint64_t mask, const Limbs<K>& if_ones, const Limbs<K>& if_zeros) {
  Limbs<K> out;
  uint64_t* o = out.data();
  const uint64_t* x = if_ones.data();
  const uint64_t* y = if_zeros.data();
  #pragma GCC unroll 8
  for (std::size_t i = 0; i < K; ++i) o[i] = (x[i] & mask) | (y[i] & ~mask);
  return out;
}

// ---- the field and order arithmetic of one curve call ----

// A modulus of the curves with its limbs in place rather than behind a vector, copied once per
// operation from its `MontgomeryModulus`. `m0_inv` directly follows the limbs: the x86-64
// multiplication kernel reads it at byte offset 8K.
template <std::size_t K>
struct FixedModulus {
  uint64_t limbs[K];
  uint64_t m0_inv;
};

template <std::size_t K>
FixedModulus<K> fixed_modulus(const MontgomeryModulus& m) {
  FixedModulus<K> f;
  for (std::size_t i = 0; i < K; ++i) f.limbs[i] = m.limbs[i];
  f.m0_inv = m.m0_inv;
  return f;
}

// Every curve operation that multiplies is built once per kernel; see "internal/ec_kernels.hpp".
using Kernel = detail::EcKernel;

// t + top * 2^(64K), known to be below 2m, reduced below m: t - m is kept unless it borrowed.
template <std::size_t K>
MOLTRAVINE_EC_INLINE inline Limbs<K> reduce_once(const FixedModulus<K>& m, const uint64_t* t, uint64_t top) {
  Limbs<K> lo, diff;
  uint64_t* d = diff.data();
  uint64_t borrow = 0;
  #pragma GCC unroll 8
  for (std::size_t i = 0; i < K; ++i) {
    lo[i] = t[i];
    borrow = sub_borrow(t[i], m.limbs[i], borrow, d[i]);
  }
  uint64_t ignored;
  borrow = sub_borrow(top, 0, borrow, ignored);
  return select<K>(detail::carry_mask(borrow), lo, diff);
}

#if defined(__x86_64__)
// t[0..7] += x * y[0..5]: one row of the 6-limb operand scanning, the low halves of the
// products added along the carry flag and the high halves along the overflow flag. The caller
// keeps t[7] small enough that nothing leaves the top limb.
MOLTRAVINE_EC_INLINE inline void multiply_accumulate_row6(uint64_t (&t)[8], uint64_t x, const uint64_t* y) {
  uint64_t lo, hi;
  __asm__(
      "xorl %k[lo], %k[lo]\n\t"  // clears CF and OF
      "mulxq 0(%[y]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t0]\n\t"
      "adoxq %[hi], %[t1]\n\t"
      "mulxq 8(%[y]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t1]\n\t"
      "adoxq %[hi], %[t2]\n\t"
      "mulxq 16(%[y]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "mulxq 24(%[y]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq 32(%[y]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "mulxq 40(%[y]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t5]\n\t"
      "adoxq %[hi], %[t6]\n\t"
      "movl $0, %k[lo]\n\t"  // leaves the flags alone
      "adcxq %[lo], %[t6]\n\t"
      "adoxq %[lo], %[t7]\n\t"
      "adcxq %[lo], %[t7]"
      : [t0] "+r"(t[0]), [t1] "+r"(t[1]), [t2] "+r"(t[2]), [t3] "+r"(t[3]), [t4] "+r"(t[4]),
        [t5] "+r"(t[5]), [t6] "+r"(t[6]), [t7] "+r"(t[7]), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : "d"(x), [y] "r"(y), "m"(*reinterpret_cast<const uint64_t(*)[6]>(y))
      : "cc");
}

// The whole 4-limb multiplication in one block, so that the accumulator lives in six registers
// whose roles rotate by one each round instead of being shifted: after the reduction row the
// lowest register holds zero and becomes the new top limb.
MOLTRAVINE_EC_INLINE inline Limbs<4> field_mul_wide4(const FixedModulus<4>& m, const Limbs<4>& a,
                                                       const Limbs<4>& b) {
  uint64_t t0, t1, t2, t3, t4, t5, lo, hi, zero, scratch;
  __asm__(
      "movq 0(%[b]), %%rdx\n\t"  // b[0]
      "xorl %k[zero], %k[zero]\n\t"  // zero, and CF = OF = 0
      "mulxq 0(%[a]), %[t0], %[t1]\n\t"
      "mulxq 8(%[a]), %[lo], %[t2]\n\t"
      "adcxq %[lo], %[t1]\n\t"
      "mulxq 16(%[a]), %[lo], %[t3]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "mulxq 24(%[a]), %[lo], %[t4]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adcxq %[zero], %[t4]\n\t"
      "movq %[zero], %[t5]\n\t"
      "movq %[t0], %%rdx\n\t"
      "imulq 32(%[n]), %%rdx\n\t"  // q
      "xorl %k[zero], %k[zero]\n\t"
      "mulxq 0(%[n]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t0]\n\t"
      "adoxq %[hi], %[t1]\n\t"
      "mulxq 8(%[n]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t1]\n\t"
      "adoxq %[hi], %[t2]\n\t"
      "mulxq 16(%[n]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "mulxq 24(%[n]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "adcxq %[zero], %[t4]\n\t"
      "adoxq %[zero], %[t5]\n\t"
      "adcxq %[zero], %[t5]\n\t"
      "movq 8(%[b]), %%rdx\n\t"
      "xorl %k[zero], %k[zero]\n\t"
      "mulxq 0(%[a]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t1]\n\t"
      "adoxq %[hi], %[t2]\n\t"
      "mulxq 8(%[a]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq 24(%[a]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "adcxq %[zero], %[t5]\n\t"
      "adoxq %[zero], %[t0]\n\t"
      "adcxq %[zero], %[t0]\n\t"
      "movq %[t1], %%rdx\n\t"
      "imulq 32(%[n]), %%rdx\n\t"  // q
      "xorl %k[zero], %k[zero]\n\t"
      "mulxq 0(%[n]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t1]\n\t"
      "adoxq %[hi], %[t2]\n\t"
      "mulxq 8(%[n]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "mulxq 16(%[n]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq 24(%[n]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "adcxq %[zero], %[t5]\n\t"
      "adoxq %[zero], %[t0]\n\t"
      "adcxq %[zero], %[t0]\n\t"
      "movq 16(%[b]), %%rdx\n\t"
      "xorl %k[zero], %k[zero]\n\t"
      "mulxq 0(%[a]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "mulxq 8(%[a]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "mulxq 24(%[a]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t5]\n\t"
      "adoxq %[hi], %[t0]\n\t"
      "adcxq %[zero], %[t0]\n\t"
      "adoxq %[zero], %[t1]\n\t"
      "adcxq %[zero], %[t1]\n\t"
      "movq %[t2], %%rdx\n\t"
      "imulq 32(%[n]), %%rdx\n\t"  // q
      "xorl %k[zero], %k[zero]\n\t"
      "mulxq 0(%[n]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t2]\n\t"
      "adoxq %[hi], %[t3]\n\t"
      "mulxq 8(%[n]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq 16(%[n]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "mulxq 24(%[n]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t5]\n\t"
      "adoxq %[hi], %[t0]\n\t"
      "adcxq %[zero], %[t0]\n\t"
      "adoxq %[zero], %[t1]\n\t"
      "adcxq %[zero], %[t1]\n\t"
      "movq 24(%[b]), %%rdx\n\t"
      "xorl %k[zero], %k[zero]\n\t"
      "mulxq 0(%[a]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq 8(%[a]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t5]\n\t"
      "adoxq %[hi], %[t0]\n\t"
      "mulxq 24(%[a]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t0]\n\t"
      "adoxq %[hi], %[t1]\n\t"
      "adcxq %[zero], %[t1]\n\t"
      "adoxq %[zero], %[t2]\n\t"
      "adcxq %[zero], %[t2]\n\t"
      "movq %[t3], %%rdx\n\t"
      "imulq 32(%[n]), %%rdx\n\t"  // q
      "xorl %k[zero], %k[zero]\n\t"
      "mulxq 0(%[n]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t3]\n\t"
      "adoxq %[hi], %[t4]\n\t"
      "mulxq 8(%[n]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t4]\n\t"
      "adoxq %[hi], %[t5]\n\t"
      "mulxq 16(%[n]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t5]\n\t"
      "adoxq %[hi], %[t0]\n\t"
      "mulxq 24(%[n]), %[lo], %[hi]\n\t"
      "adcxq %[lo], %[t0]\n\t"
      "adoxq %[hi], %[t1]\n\t"
      "adcxq %[zero], %[t1]\n\t"
      "adoxq %[zero], %[t2]\n\t"
      "adcxq %[zero], %[t2]\n\t"
      // t4 t5 t0 t1 and the top bit t2 hold the result below 2m; subtract m and keep the
      // difference unless it borrowed.
      "movq %[t4], %[lo]\n\t"
      "subq 0(%[n]), %[lo]\n\t"
      "movq %[t5], %[hi]\n\t"
      "sbbq 8(%[n]), %[hi]\n\t"
      "movq %[t0], %%rdx\n\t"
      "sbbq 16(%[n]), %%rdx\n\t"
      "movq %[t1], %[t3]\n\t"
      "sbbq 24(%[n]), %[t3]\n\t"
      "sbbq $0, %[t2]\n\t"
      "sbbq %[zero], %[zero]\n\t"  // the mask: all ones to keep t
      "xorq %[lo], %[t4]\n\t"
      "andq %[zero], %[t4]\n\t"
      "xorq %[lo], %[t4]\n\t"
      "xorq %[hi], %[t5]\n\t"
      "andq %[zero], %[t5]\n\t"
      "xorq %[hi], %[t5]\n\t"
      "xorq %%rdx, %[t0]\n\t"
      "andq %[zero], %[t0]\n\t"
      "xorq %%rdx, %[t0]\n\t"
      "xorq %[t3], %[t1]\n\t"
      "andq %[zero], %[t1]\n\t"
      "xorq %[t3], %[t1]"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [lo] "=&r"(lo), [hi] "=&r"(hi), [zero] "=&r"(zero), "=&d"(scratch)
      : [a] "r"(a.data()), [b] "r"(b.data()), [n] "r"(m.limbs)
      : "cc", "memory");
  return Limbs<4>{t4, t5, t0, t1};
}
// a + b mod m and a - b mod m on 4 limbs, as `field_add` and `field_sub` below but with the
// carries kept in the flags: the sum, its difference with m, and the mask of "the sum is below
// m" selecting between them; the difference, and m masked by its borrow added back.
MOLTRAVINE_EC_INLINE inline Limbs<4> field_add4(const FixedModulus<4>& m, const Limbs<4>& a,
                                                  const Limbs<4>& b) {
  uint64_t s0, s1, s2, s3, d0, d1, d2, d3, mask;
  __asm__(
      "movq 0(%[a]), %[s0]\n\t"
      "addq 0(%[b]), %[s0]\n\t"
      "movq 8(%[a]), %[s1]\n\t"
      "adcq 8(%[b]), %[s1]\n\t"
      "movq 16(%[a]), %[s2]\n\t"
      "adcq 16(%[b]), %[s2]\n\t"
      "movq 24(%[a]), %[s3]\n\t"
      "adcq 24(%[b]), %[s3]\n\t"
      "sbbq %[mask], %[mask]\n\t"  // all ones when the sum carried out
      "movq %[s0], %[d0]\n\t"
      "subq 0(%[n]), %[d0]\n\t"
      "movq %[s1], %[d1]\n\t"
      "sbbq 8(%[n]), %[d1]\n\t"
      "movq %[s2], %[d2]\n\t"
      "sbbq 16(%[n]), %[d2]\n\t"
      "movq %[s3], %[d3]\n\t"
      "sbbq 24(%[n]), %[d3]\n\t"
      "sbbq $0, %[mask]\n\t"       // borrows only when the sum did not carry and is below m
      "sbbq %[mask], %[mask]\n\t"  // all ones to keep the sum
      "xorq %[d0], %[s0]\n\t"
      "andq %[mask], %[s0]\n\t"
      "xorq %[d0], %[s0]\n\t"
      "xorq %[d1], %[s1]\n\t"
      "andq %[mask], %[s1]\n\t"
      "xorq %[d1], %[s1]\n\t"
      "xorq %[d2], %[s2]\n\t"
      "andq %[mask], %[s2]\n\t"
      "xorq %[d2], %[s2]\n\t"
      "xorq %[d3], %[s3]\n\t"
      "andq %[mask], %[s3]\n\t"
      "xorq %[d3], %[s3]"
      : [s0] "=&r"(s0), [s1] "=&r"(s1), [s2] "=&r"(s2), [s3] "=&r"(s3), [d0] "=&r"(d0),
        [d1] "=&r"(d1), [d2] "=&r"(d2), [d3] "=&r"(d3), [mask] "=&r"(mask)
      : [a] "r"(a.data()), [b] "r"(b.data()), [n] "r"(m.limbs)
      : "cc", "memory");
  return Limbs<4>{s0, s1, s2, s3};
}

MOLTRAVINE_EC_INLINE inline Limbs<4> field_sub4(const FixedModulus<4>& m, const Limbs<4>& a,
                                                  const Limbs<4>& b) {
  uint64_t d0, d1, d2, d3, n0, n1, n2, n3, mask;
  __asm__(
      "movq 0(%[a]), %[d0]\n\t"
      "subq 0(%[b]), %[d0]\n\t"
      "movq 8(%[a]), %[d1]\n\t"
      "sbbq 8(%[b]), %[d1]\n\t"
      "movq 16(%[a]), %[d2]\n\t"
      "sbbq 16(%[b]), %[d2]\n\t"
      "movq 24(%[a]), %[d3]\n\t"
      "sbbq 24(%[b]), %[d3]\n\t"
      "sbbq %[mask], %[mask]\n\t"  // all ones when a < b
      "movq 0(%[n]), %[n0]\n\t"
      "andq %[mask], %[n0]\n\t"
      "movq 8(%[n]), %[n1]\n\t"
      "andq %[mask], %[n1]\n\t"
      "movq 16(%[n]), %[n2]\n\t"
      "andq %[mask], %[n2]\n\t"
      "movq 24(%[n]), %[n3]\n\t"
      "andq %[mask], %[n3]\n\t"
      "addq %[n0], %[d0]\n\t"
      "adcq %[n1], %[d1]\n\t"
      "adcq %[n2], %[d2]\n\t"
      "adcq %[n3], %[d3]"
      : [d0] "=&r"(d0), [d1] "=&r"(d1), [d2] "=&r"(d2), [d3] "=&r"(d3), [n0] "=&r"(n0),
        [n1] "=&r"(n1), [n2] "=&r"(n2), [n3] "=&r"(n3), [mask] "=&r"(mask)
      : [a] "r"(a.data()), [b] "r"(b.data()), [n] "r"(m.limbs)
      : "cc", "memory");
  return Limbs<4>{d0, d1, d2, d3};
}
#endif

// a * b * R^(-1) mod m for a, b below m, by coarsely integrated operand scanning: for each limb
// of b, add a * b_i to the accumulator, then q * m with q = t_0 * m0_inv, which clears the low
// limb, and shift down one limb. The accumulator stays below 2m between rounds; the final
// subtraction is selected by mask.
template <std::size_t K, Kernel kKernel>
MOLTRAVINE_EC_INLINE inline Limbs<K> field_mul(const FixedModulus<K>& m, const Limbs<K>& a_limbs,
                                                 const Limbs<K>& b_limbs) {
  const uint64_t* a = a_limbs.data();
  const uint64_t* b = b_limbs.data();
  const uint64_t* n = m.limbs;
  uint64_t t[K + 2] = {};
#if defined(__x86_64__)
  if constexpr (kKernel == Kernel::WideMultiply && K == 4) {
    return field_mul_wide4(m, a_limbs, b_limbs);
  } else if constexpr (kKernel == Kernel::WideMultiply && K == 6) {
    #pragma GCC unroll 8
    for (std::size_t i = 0; i < K; ++i) {
      multiply_accumulate_row6(t, b[i], a);
      multiply_accumulate_row6(t, t[0] * m.m0_inv, n);
      #pragma GCC unroll 8
      for (std::size_t j = 0; j <= K; ++j) t[j] = t[j + 1];
      t[K + 1] = 0;
    }
    return reduce_once<K>(m, t, t[K]);
  }
#endif
  #pragma GCC unroll 8
  for (std::size_t i = 0; i < K; ++i) {
    uint64_t carry = 0;
    #pragma GCC unroll 8
    for (std::size_t j = 0; j < K; ++j) {
      const u128 s = (u128)a[j] * b[i] + t[j] + carry;
      t[j] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    u128 s = (u128)t[K] + carry;
    t[K] = static_cast<uint64_t>(s);
    t[K + 1] = static_cast<uint64_t>(s >> 64);

    const uint64_t q = t[0] * m.m0_inv;
    s = (u128)q * n[0] + t[0];
    carry = static_cast<uint64_t>(s >> 64);
    #pragma GCC unroll 8
    for (std::size_t j = 1; j < K; ++j) {
      s = (u128)q * n[j] + t[j] + carry;
      t[j - 1] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    s = (u128)t[K] + carry;
    t[K - 1] = static_cast<uint64_t>(s);
    t[K] = t[K + 1] + static_cast<uint64_t>(s >> 64);
  }
  return reduce_once<K>(m, t, t[K]);
}

// a + b mod m for a, b below m: the sum, minus m unless that borrows.
template <std::size_t K>
MOLTRAVINE_EC_INLINE inline Limbs<K> field_add(const FixedModulus<K>& m, const Limbs<K>& a_limbs,
                                                 const Limbs<K>& b_limbs) {
#if defined(__x86_64__)
  if constexpr (K == 4) return field_add4(m, a_limbs, b_limbs);
#endif
  uint64_t sum[K];
  const uint64_t* a = a_limbs.data();
  const uint64_t* b = b_limbs.data();
  uint64_t carry = 0;
  #pragma GCC unroll 8
  for (std::size_t i = 0; i < K; ++i) carry = add_carry(a[i], b[i], carry, sum[i]);
  return reduce_once<K>(m, sum, carry);
}

// a - b mod m for a, b below m: the difference, plus m under the mask of its borrow.
template <std::size_t K>
MOLTRAVINE_EC_INLINE inline Limbs<K> field_sub(const FixedModulus<K>& m, const Limbs<K>& a_limbs,
                                                 const Limbs<K>& b_limbs) {
#if defined(__x86_64__)
  if constexpr (K == 4) return field_sub4(m, a_limbs, b_limbs);
#endif
  uint64_t diff[K];
  const uint64_t* a = a_limbs.data();
  const uint64_t* b = b_limbs.data();
  uint64_t borrow = 0;
  #pragma GCC unroll 8
  for (std::size_t i = 0; i < K; ++i) borrow = sub_borrow(a[i], b[i], borrow, diff[i]);
  const uint64_t mask = detail::carry_mask(borrow);
  Limbs<K> out;
  uint64_t carry = 0;
  #pragma GCC unroll 8
  for (std::size_t i = 0; i < K; ++i) carry = add_carry(diff[i], m.limbs[i] & mask, carry, out[i]);
  return out;
}

// The curve data the point formulas need, in place.
template <std::size_t K>
struct FixedCurve {
  FixedModulus<K> field;
  Limbs<K> b;
  Limbs<K> one;
};

template <std::size_t K>
FixedCurve<K> fixed_curve(const CurveContext<K>& curve) {
  return FixedCurve<K>{fixed_modulus<K>(curve.field), curve.b, curve.one};
}

// What a caller knows about the second operand of an addition. The formulas stay the same;
// knowing that q is p (a doubling) or that q's Z is `one` only skips work whose result is
// already at hand: a sum computed for p, a product by one (which Montgomery multiplication
// returns unchanged).
enum class SecondOperand { Any, SameAsFirst, ZIsOne };

// Renes, Costello and Batina 2016, algorithm 4: complete addition for a = -3, twelve
// multiplications of coordinates and two by b. `out` may be `p` or `q`.
template <std::size_t K, Kernel kKernel, SecondOperand kSecond = SecondOperand::Any>
MOLTRAVINE_EC_FLATTEN void add_points(const FixedCurve<K>& curve, const ProjectivePoint<K>& p,
                                                const ProjectivePoint<K>& q, ProjectivePoint<K>& out) {
  constexpr bool kSame = kSecond == SecondOperand::SameAsFirst;
  const FixedModulus<K>& f = curve.field;
  auto mul = [&](const Limbs<K>& a, const Limbs<K>& b) { return field_mul<K, kKernel>(f, a, b); };
  auto add = [&](const Limbs<K>& a, const Limbs<K>& b) { return field_add<K>(f, a, b); };
  auto sub = [&](const Limbs<K>& a, const Limbs<K>& b) { return field_sub<K>(f, a, b); };
  const Limbs<K>&x1 = p.x, &y1 = p.y, &z1 = p.z, &x2 = q.x, &y2 = q.y, &z2 = q.z;
  Limbs<K> t0 = mul(x1, x2);
  Limbs<K> t1 = mul(y1, y2);
  Limbs<K> t2 = kSecond == SecondOperand::ZIsOne ? z1 : mul(z1, z2);
  // For a doubling the second factor of each of the next three products is the first; it is
  // used in place rather than copied, since a copy read back whole right after its limbs were
  // written one by one stalls the processor.
  Limbs<K> t3 = add(x1, y1);
  t3 = kSame ? mul(t3, t3) : mul(t3, add(x2, y2));
  Limbs<K> t4 = add(t0, t1);
  t3 = sub(t3, t4);
  t4 = add(y1, z1);
  t4 = kSame ? mul(t4, t4) : mul(t4, add(y2, z2));
  Limbs<K> x3 = add(t1, t2);
  t4 = sub(t4, x3);
  x3 = add(x1, z1);
  x3 = kSame ? mul(x3, x3) : mul(x3, add(x2, z2));
  Limbs<K> y3 = add(t0, t2);
  y3 = sub(x3, y3);
  Limbs<K> z3 = mul(curve.b, t2);
  x3 = sub(y3, z3);
  z3 = add(x3, x3);
  x3 = add(x3, z3);
  z3 = sub(t1, x3);
  x3 = add(t1, x3);
  y3 = mul(curve.b, y3);
  t1 = add(t2, t2);
  t2 = add(t1, t2);
  y3 = sub(y3, t2);
  y3 = sub(y3, t0);
  t1 = add(y3, y3);
  y3 = add(t1, y3);
  t1 = add(t0, t0);
  t0 = add(t1, t0);
  t0 = sub(t0, t2);
  t1 = mul(t4, y3);
  t2 = mul(t0, y3);
  y3 = mul(x3, z3);
  y3 = add(y3, t2);
  x3 = mul(t3, x3);
  x3 = sub(x3, t1);
  z3 = mul(t4, z3);
  t1 = mul(t3, t0);
  z3 = add(z3, t1);
  out.x = x3;
  out.y = y3;
  out.z = z3;
}

// Left-to-right double-and-add-always over every bit of the scalar: one doubling and one
// addition per bit, the sum kept or dropped by a mask that went through memory.
template <std::size_t K, Kernel kKernel>
ProjectivePoint<K> multiply_point(const FixedCurve<K>& curve, const ProjectivePoint<K>& p,
                                  std::span<const uint8_t, 8 * K> scalar) {
  // Whether P's Z is `one` is public (P is a decoded point or the generator in practice).
  const bool p_z_is_one = p.z == curve.one;
  ProjectivePoint<K> acc{Limbs<K>{}, curve.one, Limbs<K>{}};
  ProjectivePoint<K> candidate;
  for (std::size_t byte = 0; byte < 8 * K; ++byte) {
    for (int bit = 7; bit >= 0; --bit) {
      add_points<K, kKernel, SecondOperand::SameAsFirst>(curve, acc, acc, acc);
      if (p_z_is_one)
        add_points<K, kKernel, SecondOperand::ZIsOne>(curve, acc, p, candidate);
      else
        add_points<K, kKernel>(curve, acc, p, candidate);
      const uint64_t mask = detail::mask_from_bit(scalar[byte] >> bit);
      acc.x = select<K>(mask, candidate.x, acc.x);
      acc.y = select<K>(mask, candidate.y, acc.y);
      acc.z = select<K>(mask, candidate.z, acc.z);
    }
  }
  wipe_secret(&candidate, sizeof candidate);
  return acc;
}

template <std::size_t K>
uint64_t mask_if_zero_limbs(const Limbs<K>& a) {
  uint64_t acc = 0;
  for (uint64_t w : a) acc |= w;
  return detail::mask_if_zero(acc);
}

template <std::size_t K>
bool limbs_equal_public(const Limbs<K>& a, const Limbs<K>& b) {
  return a == b;
}

template <std::size_t K, Kernel kKernel>
Limbs<K> to_montgomery(const FixedModulus<K>& m, const Limbs<K>& r2, const Limbs<K>& a) {
  return field_mul<K, kKernel>(m, a, r2);
}

template <std::size_t K, Kernel kKernel>
Limbs<K> from_montgomery(const FixedModulus<K>& m, const Limbs<K>& a) {
  Limbs<K> one{};
  one[0] = 1;
  return field_mul<K, kKernel>(m, a, one);
}

// base^exponent in the Montgomery domain of m, for a public exponent: left-to-right over every
// bit from the top, starting from `one` (R mod m).
template <std::size_t K, Kernel kKernel>
Limbs<K> mont_pow_public(const FixedModulus<K>& m, const Limbs<K>& base, const Limbs<K>& exponent,
                         const Limbs<K>& one) {
  Limbs<K> acc = one;
  for (std::size_t bit = 64 * K; bit-- > 0;) {
    acc = field_mul<K, kKernel>(m, acc, acc);
    if ((exponent[bit / 64] >> (bit % 64)) & 1) acc = field_mul<K, kKernel>(m, acc, base);
  }
  return acc;
}

template <std::size_t K, Kernel kKernel>
std::optional<AffinePoint<K>> affine_of(const FixedCurve<K>& curve, const ProjectivePoint<K>& p) {
  if (detail::declassify_mask(mask_if_zero_limbs<K>(p.z))) return std::nullopt;
  const FixedModulus<K>& f = curve.field;
  Limbs<K> p_minus_2;
  std::copy(f.limbs, f.limbs + K, p_minus_2.begin());
  p_minus_2[0] -= 2;  // p is odd and its low limb is far above 2
  const Limbs<K> z_inv = mont_pow_public<K, kKernel>(f, p.z, p_minus_2, curve.one);
  return AffinePoint<K>{from_montgomery<K, kKernel>(f, field_mul<K, kKernel>(f, p.x, z_inv)),
                        from_montgomery<K, kKernel>(f, field_mul<K, kKernel>(f, p.y, z_inv))};
}

// The R^2 step of `montgomery_modulus` for the curves' limb counts, with the value in place.
template <std::size_t K>
std::vector<uint64_t> r2_by_doubling(const uint64_t* n) {
  uint64_t x[K] = {1};
  for (std::size_t step = 0; step < 128 * K; ++step) {
    uint64_t doubled[K], reduced[K];
    uint64_t carry = 0, borrow = 0;
    #pragma GCC unroll 8
    for (std::size_t i = 0; i < K; ++i) carry = add_carry(x[i], x[i], carry, doubled[i]);
    #pragma GCC unroll 8
    for (std::size_t i = 0; i < K; ++i) borrow = sub_borrow(doubled[i], n[i], borrow, reduced[i]);
    // Keep the doubled value only when it did not carry out and was below m.
    const uint64_t keep = detail::carry_mask((carry ^ 1) & borrow);
    #pragma GCC unroll 8
    for (std::size_t i = 0; i < K; ++i) x[i] = (doubled[i] & keep) | (reduced[i] & ~keep);
  }
  return std::vector<uint64_t>(x, x + K);
}

template <std::size_t K>
CurveContext<K> make_curve(std::size_t offset) {
  constexpr std::size_t kDigits = 16 * K;
  auto value = [&](std::size_t index) {
    return parse_hex_limbs<K>(kCurveConstantText.substr(offset + index * kDigits, kDigits));
  };
  CurveContext<K> curve;
  curve.field = montgomery_modulus(value(0));
  const FixedModulus<K> f = fixed_modulus<K>(curve.field);
  const Limbs<K> r2 = limbs_of<K>(curve.field.r2);
  // Set-up is not secret and too short to be worth a dispatch: the portable kernel does it.
  constexpr Kernel kSetUp = Kernel::Portable;
  curve.b = to_montgomery<K, kSetUp>(f, r2, value(2));
  curve.generator.x = to_montgomery<K, kSetUp>(f, r2, value(3));
  curve.generator.y = to_montgomery<K, kSetUp>(f, r2, value(4));
  Limbs<K> one{};
  one[0] = 1;
  curve.one = to_montgomery<K, kSetUp>(f, r2, one);
  curve.generator.z = curve.one;
  curve.order = montgomery_modulus(value(1));
  return curve;
}

template <std::size_t K>
std::optional<ProjectivePoint<K>> decode_point(const CurveContext<K>& curve,
                                               std::span<const uint8_t> bytes) {
  if (bytes.size() != 1 + 16 * K || bytes[0] != 0x04) return std::nullopt;
  const Limbs<K> x = limbs_from_be_bytes<K>(bytes.subspan(1, 8 * K));
  const Limbs<K> y = limbs_from_be_bytes<K>(bytes.subspan(1 + 8 * K, 8 * K));
  const Limbs<K> p = limbs_of<K>(curve.field.limbs);
  if (!limbs_less_than<K>(x, p) || !limbs_less_than<K>(y, p)) return std::nullopt;
  const FixedModulus<K> f = fixed_modulus<K>(curve.field);
  const Limbs<K> r2 = limbs_of<K>(curve.field.r2);
  constexpr Kernel kPortable = Kernel::Portable;
  auto mul = [&](const Limbs<K>& a, const Limbs<K>& b) { return field_mul<K, kPortable>(f, a, b); };
  const Limbs<K> xm = mul(x, r2);
  const Limbs<K> ym = mul(y, r2);
  const Limbs<K> lhs = mul(ym, ym);
  const Limbs<K> x3 = mul(mul(xm, xm), xm);
  const Limbs<K> three_x = field_add<K>(f, xm, field_add<K>(f, xm, xm));
  const Limbs<K> rhs = field_add<K>(f, field_sub<K>(f, x3, three_x), curve.b);
  if (!limbs_equal_public<K>(lhs, rhs)) return std::nullopt;
  return ProjectivePoint<K>{xm, ym, curve.one};
}

// 1 <= d <= n - 1, computed without branching on d; the answer itself is public (the caller
// either gets a result or not).
template <std::size_t K>
bool secret_in_range(const MontgomeryModulus& order, std::span<const uint8_t, 8 * K> secret) {
  Limbs<K> d = limbs_from_be_bytes<K>(secret);
  Limbs<K> scratch;
  const uint64_t below_n = detail::mask_from_bit(sub_limbs<K>(scratch, d, order.limbs.data()));
  const uint64_t non_zero = ~mask_if_zero_limbs<K>(d);
  wipe_secret(d.data(), sizeof d);
  wipe_secret(scratch.data(), sizeof scratch);
  return detail::declassify_mask(below_n & non_zero);
}

template <std::size_t K, Kernel kKernel>
bool ecdsa_verify(const CurveContext<K>& curve, const ProjectivePoint<K>& q,
                  std::span<const uint8_t> r_bytes, std::span<const uint8_t> s_bytes,
                  std::span<const uint8_t> digest) {
  constexpr std::size_t kBytes = 8 * K;
  if (r_bytes.size() > kBytes || s_bytes.size() > kBytes) return false;
  const FixedModulus<K> n = fixed_modulus<K>(curve.order);
  const Limbs<K> n_limbs = limbs_of<K>(curve.order.limbs);
  const Limbs<K> zero{};
  const Limbs<K> r = limbs_from_be_bytes<K>(r_bytes);
  const Limbs<K> s = limbs_from_be_bytes<K>(s_bytes);
  if (r == zero || s == zero || !limbs_less_than<K>(r, n_limbs) || !limbs_less_than<K>(s, n_limbs))
    return false;

  // The orders are whole bytes long, so the leftmost bitlen(n) bits are whole bytes.
  Limbs<K> e = limbs_from_be_bytes<K>(digest.first(std::min(digest.size(), kBytes)));
  if (!limbs_less_than<K>(e, n_limbs)) sub_limbs<K>(e, e, n.limbs);

  // w = s^(n - 2) mod n in the order's Montgomery domain.
  Limbs<K> n_minus_2 = n_limbs;
  n_minus_2[0] -= 2;  // n is odd and far above 2: no borrow
  const Limbs<K> r2 = limbs_of<K>(curve.order.r2);
  Limbs<K> one{};
  one[0] = 1;
  const Limbs<K> one_m = to_montgomery<K, kKernel>(n, r2, one);
  const Limbs<K> w = mont_pow_public<K, kKernel>(n, to_montgomery<K, kKernel>(n, r2, s), n_minus_2, one_m);
  // A plain factor times a Montgomery-form one is the plain product.
  const auto u1 = limbs_to_be_bytes<K>(field_mul<K, kKernel>(n, e, w));
  const auto u2 = limbs_to_be_bytes<K>(field_mul<K, kKernel>(n, r, w));

  const FixedCurve<K> fixed = fixed_curve<K>(curve);
  const ProjectivePoint<K> u1_g = multiply_point<K, kKernel>(fixed, curve.generator, u1);
  ProjectivePoint<K> sum = multiply_point<K, kKernel>(fixed, q, u2);
  add_points<K, kKernel>(fixed, u1_g, sum, sum);
  const auto affine = affine_of<K, kKernel>(fixed, sum);
  if (!affine) return false;
  Limbs<K> x = affine->x;
  if (!limbs_less_than<K>(x, n_limbs)) sub_limbs<K>(x, x, n.limbs);
  return x == r;
}

// The public operations over one kernel, each taking the curve as `CurveContext`.
template <std::size_t K, Kernel kKernel>
Limbs<K> mont_mul_with(const MontgomeryModulus& m, const Limbs<K>& a, const Limbs<K>& b) {
  return field_mul<K, kKernel>(fixed_modulus<K>(m), a, b);
}

template <std::size_t K, Kernel kKernel>
ProjectivePoint<K> point_add_with(const CurveContext<K>& curve, const ProjectivePoint<K>& p,
                                  const ProjectivePoint<K>& q) {
  ProjectivePoint<K> out;
  add_points<K, kKernel>(fixed_curve<K>(curve), p, q, out);
  return out;
}

template <std::size_t K, Kernel kKernel>
ProjectivePoint<K> scalar_mul_with(const CurveContext<K>& curve, const ProjectivePoint<K>& p,
                                   std::span<const uint8_t, 8 * K> scalar) {
  return multiply_point<K, kKernel>(fixed_curve<K>(curve), p, scalar);
}

template <std::size_t K, Kernel kKernel>
std::optional<AffinePoint<K>> to_affine_with(const CurveContext<K>& curve, const ProjectivePoint<K>& p) {
  return affine_of<K, kKernel>(fixed_curve<K>(curve), p);
}

template <std::size_t K, Kernel kKernel>
constexpr detail::EcOperations<K> kOperations{mont_mul_with<K, kKernel>, point_add_with<K, kKernel>,
                                              scalar_mul_with<K, kKernel>, to_affine_with<K, kKernel>,
                                              ecdsa_verify<K, kKernel>};

template <std::size_t K>
const detail::EcOperations<K>* pick_operations() {
#if defined(__x86_64__)
  if (detail::hw_wide_multiply_capable()) return &kOperations<K, Kernel::WideMultiply>;
#endif
  return &kOperations<K, Kernel::Portable>;
}

// The operations of this processor's kernel, chosen on first use.
template <std::size_t K>
const detail::EcOperations<K>& operations() {
  static const detail::EcOperations<K>* const chosen = pick_operations<K>();
  return *chosen;
}

}  // namespace

MontgomeryModulus montgomery_modulus(std::span<const uint64_t> limbs) {
  const std::size_t k = limbs.size();
  MontgomeryModulus m;
  m.limbs.assign(limbs.begin(), limbs.end());

  // R^2 mod m = 2^(128k) mod m by 128k modular doublings from 1.
  if (k == 4) {
    m.r2 = r2_by_doubling<4>(m.limbs.data());
  } else if (k == 6) {
    m.r2 = r2_by_doubling<6>(m.limbs.data());
  } else {
    std::vector<uint64_t> x_limbs(k, 0), d_limbs(k);
    uint64_t* x = x_limbs.data();
    uint64_t* d = d_limbs.data();
    const uint64_t* n = m.limbs.data();
    x[0] = 1;
    for (std::size_t step = 0; step < 128 * k; ++step) {
      uint64_t carry = 0;
      for (std::size_t i = 0; i < k; ++i) {
        const uint64_t top = x[i] >> 63;
        x[i] = (x[i] << 1) | carry;
        carry = top;
      }
      uint64_t borrow = 0;
      for (std::size_t i = 0; i < k; ++i) {
        const uint64_t xi = x[i];
        const uint64_t diff = xi - n[i] - borrow;
        borrow = (xi < n[i]) | ((xi == n[i]) & borrow);
        d[i] = diff;
      }
      // Keep the doubled value only when it did not carry out and was below m.
      const uint64_t keep = detail::mask_from_bit((carry ^ 1) & borrow);
      for (std::size_t i = 0; i < k; ++i) x[i] = (x[i] & keep) | (d[i] & ~keep);
    }
    m.r2 = std::move(x_limbs);
  }

  // Newton's iteration for w^(-1) mod 2^64: 2 - w is right modulo 4 (w odd), and each step
  // doubles the number of correct low bits (4, 8, 16, 32, 64).
  const uint64_t w = m.limbs[0];
  uint64_t inv = 2 - w;
  for (int i = 0; i < 5; ++i) inv *= 2 - w * inv;
  m.m0_inv = 0 - inv;
  return m;
}

template <std::size_t K>
Limbs<K> mont_mul(const MontgomeryModulus& m, const Limbs<K>& a, const Limbs<K>& b) {
  return operations<K>().mont_mul(m, a, b);
}

template <std::size_t K>
Limbs<K> mod_add(const MontgomeryModulus& m, const Limbs<K>& a, const Limbs<K>& b) {
  return field_add<K>(fixed_modulus<K>(m), a, b);
}

template <std::size_t K>
Limbs<K> mod_sub(const MontgomeryModulus& m, const Limbs<K>& a, const Limbs<K>& b) {
  return field_sub<K>(fixed_modulus<K>(m), a, b);
}

template <std::size_t K>
bool limbs_less_than(const Limbs<K>& a, const Limbs<K>& b) {
  Limbs<K> scratch;
  return sub_limbs<K>(scratch, a, b.data()) == 1;
}

CurveContext<4> p256_curve() { return make_curve<4>(0); }
CurveContext<6> p384_curve() { return make_curve<6>(320); }

std::optional<ProjectivePoint<4>> p256_decode_point(const CurveContext<4>& curve,
                                                    std::span<const uint8_t> bytes) {
  return decode_point<4>(curve, bytes);
}

std::optional<ProjectivePoint<6>> p384_decode_point(const CurveContext<6>& curve,
                                                    std::span<const uint8_t> bytes) {
  return decode_point<6>(curve, bytes);
}

template <std::size_t K>
ProjectivePoint<K> point_add(const CurveContext<K>& curve, const ProjectivePoint<K>& p,
                             const ProjectivePoint<K>& q) {
  return operations<K>().point_add(curve, p, q);
}

template <std::size_t K>
ProjectivePoint<K> scalar_mul(const CurveContext<K>& curve, const ProjectivePoint<K>& p,
                              std::span<const uint8_t, 8 * K> scalar) {
  return operations<K>().scalar_mul(curve, p, scalar);
}

template <std::size_t K>
std::optional<AffinePoint<K>> to_affine(const CurveContext<K>& curve, const ProjectivePoint<K>& p) {
  return operations<K>().to_affine(curve, p);
}

std::optional<P256EncodedPoint> p256_keygen(const P256Secret& secret) {
  const CurveContext<4> curve = p256_curve();
  if (!secret_in_range<4>(curve.order, secret)) return std::nullopt;
  const auto& ops = operations<4>();
  const auto affine = ops.to_affine(curve, ops.scalar_mul(curve, curve.generator, secret));
  if (!affine) return std::nullopt;
  P256EncodedPoint out;
  out[0] = 0x04;
  const auto x = limbs_to_be_bytes<4>(affine->x);
  const auto y = limbs_to_be_bytes<4>(affine->y);
  std::copy(x.begin(), x.end(), out.begin() + 1);
  std::copy(y.begin(), y.end(), out.begin() + 33);
  return out;
}

std::optional<std::array<uint8_t, 32>> p256_shared_secret(const P256Secret& secret,
                                                          std::span<const uint8_t> peer) {
  const CurveContext<4> curve = p256_curve();
  if (!secret_in_range<4>(curve.order, secret)) return std::nullopt;
  const auto q = p256_decode_point(curve, peer);
  if (!q) return std::nullopt;
  const auto& ops = operations<4>();
  const auto affine = ops.to_affine(curve, ops.scalar_mul(curve, *q, secret));
  if (!affine) return std::nullopt;
  return limbs_to_be_bytes<4>(affine->x);
}

bool ecdsa_verify_p256(std::span<const uint8_t> point, std::span<const uint8_t> r,
                       std::span<const uint8_t> s, std::span<const uint8_t> digest) {
  const CurveContext<4> curve = p256_curve();
  const auto q = p256_decode_point(curve, point);
  return q && operations<4>().ecdsa_verify(curve, *q, r, s, digest);
}

bool ecdsa_verify_p384(std::span<const uint8_t> point, std::span<const uint8_t> r,
                       std::span<const uint8_t> s, std::span<const uint8_t> digest) {
  const CurveContext<6> curve = p384_curve();
  const auto q = p384_decode_point(curve, point);
  return q && operations<6>().ecdsa_verify(curve, *q, r, s, digest);
}

template <std::size_t K>
const detail::EcOperations<K>& detail::ec_operations_for_testing(EcKernel kernel) {
  if (kernel == EcKernel::WideMultiply) return kOperations<K, EcKernel::WideMultiply>;
  return kOperations<K, EcKernel::Portable>;
}

#define MOLTRAVINE_EC_INSTANTIATE(K)                                                              \
  template Limbs<K> mont_mul<K>(const MontgomeryModulus&, const Limbs<K>&, const Limbs<K>&);     \
  template Limbs<K> mod_add<K>(const MontgomeryModulus&, const Limbs<K>&, const Limbs<K>&);      \
  template Limbs<K> mod_sub<K>(const MontgomeryModulus&, const Limbs<K>&, const Limbs<K>&);      \
  template bool limbs_less_than<K>(const Limbs<K>&, const Limbs<K>&);                            \
  template ProjectivePoint<K> point_add<K>(const CurveContext<K>&, const ProjectivePoint<K>&,    \
                                           const ProjectivePoint<K>&);                           \
  template ProjectivePoint<K> scalar_mul<K>(const CurveContext<K>&, const ProjectivePoint<K>&,   \
                                            std::span<const uint8_t, 8 * K>);                    \
  template std::optional<AffinePoint<K>> to_affine<K>(const CurveContext<K>&,                    \
                                                      const ProjectivePoint<K>&);                \
  template const detail::EcOperations<K>& detail::ec_operations_for_testing<K>(detail::EcKernel);
MOLTRAVINE_EC_INSTANTIATE(4)
MOLTRAVINE_EC_INSTANTIATE(6)
#undef MOLTRAVINE_EC_INSTANTIATE

}  // namespace moltravine::crypto
