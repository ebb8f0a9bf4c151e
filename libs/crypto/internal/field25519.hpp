#pragma once
// The prime field GF(p), p = 2^255 - 19, of X25519 and Ed25519.
//
// An element is five unsigned 64-bit limbs of radix 2^51 (value = l0 + l1*2^51 + ... + l4*2^204,
// taken modulo p). Limbs are not kept canonical: every operation returns limbs below 2^52 and
// accepts the output of any other operation or of `fe_from_bytes`. Two limb sequences may stand
// for the same element, so equality is decided on canonical encodings only (`fe_equal`).
//
// Every operation is straight-line code with no branch and no memory index that depends on the
// values, so all of them may be used on secrets. The inversion is a fixed exponentiation chain.

#include <array>
#include <cstddef>
#include <cstdint>

namespace moltravine::crypto {

struct FieldElement {
  std::array<uint64_t, 5> limbs;
};

using FieldBytes = std::array<uint8_t, 32>;

inline constexpr uint64_t kFieldLimbMask = (uint64_t{1} << 51) - 1;

// The element whose limbs are bits 0-50, 51-101, 102-152, 153-203 and 204-254 of the
// little-endian number; bit 255 is ignored and the value is not reduced.
FieldElement fe_from_bytes(const FieldBytes& bytes);
// The canonical value (below p), little-endian; bit 255 is 0.
FieldBytes fe_to_bytes(const FieldElement& a);

inline FieldElement fe_add(const FieldElement& a, const FieldElement& b);
inline FieldElement fe_sub(const FieldElement& a, const FieldElement& b);
inline FieldElement fe_neg(const FieldElement& a);
inline FieldElement fe_mul(const FieldElement& a, const FieldElement& b);
inline FieldElement fe_square(const FieldElement& a);
// a multiplied by a constant below 2^32 (121665 for the X25519 ladder).
inline FieldElement fe_mul_small(const FieldElement& a, uint32_t k);
// a^(2^n) by n successive squarings, n >= 1.
FieldElement fe_square_n(const FieldElement& a, int n);

struct FieldPowers {
  FieldElement pow_2_250_minus_1;  // z^(2^250 - 1)
  FieldElement pow_11;             // z^11
};
FieldPowers fe_pow_2_250_minus_1(const FieldElement& z);
// z^(p - 2): the inverse of a non-zero z, and 0 for 0.
FieldElement fe_invert(const FieldElement& z);
// True exactly when a and b are congruent modulo p; compares all 32 bytes of both encodings.
bool fe_equal(const FieldElement& a, const FieldElement& b);

inline constexpr FieldElement kFieldZero{{0, 0, 0, 0, 0}};
inline constexpr FieldElement kFieldOne{{1, 0, 0, 0, 0}};
// 2^((p - 1) / 4) mod p, a square root of -1.
inline constexpr FieldElement kFieldSqrtMinusOne{
    {0x61b274a0ea0b0, 0xd5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};

// ---- definitions of the small operations, kept here so that they inline into the ladders ----

namespace detail {

// One carry pass: each limb's carry into the next, the carry out of limb 4 times 19 into limb 0
// (2^255 = 19 mod p), and that limb's carry into limb 1. Limbs 0, 2, 3, 4 end below 2^51 and
// limb 1 slightly above at most.
inline FieldElement fe_carry(uint64_t l0, uint64_t l1, uint64_t l2, uint64_t l3, uint64_t l4) {
  l1 += l0 >> 51;
  l0 &= kFieldLimbMask;
  l2 += l1 >> 51;
  l1 &= kFieldLimbMask;
  l3 += l2 >> 51;
  l2 &= kFieldLimbMask;
  l4 += l3 >> 51;
  l3 &= kFieldLimbMask;
  l0 += 19 * (l4 >> 51);
  l4 &= kFieldLimbMask;
  l1 += l0 >> 51;
  l0 &= kFieldLimbMask;
  return FieldElement{{l0, l1, l2, l3, l4}};
}

using u128 = unsigned __int128;

// Carries five 128-bit column sums into limbs below 2^52.
inline FieldElement fe_carry_wide(u128 c0, u128 c1, u128 c2, u128 c3, u128 c4) {
  c1 += static_cast<uint64_t>(c0 >> 51);
  uint64_t l0 = static_cast<uint64_t>(c0) & kFieldLimbMask;
  c2 += static_cast<uint64_t>(c1 >> 51);
  uint64_t l1 = static_cast<uint64_t>(c1) & kFieldLimbMask;
  c3 += static_cast<uint64_t>(c2 >> 51);
  uint64_t l2 = static_cast<uint64_t>(c2) & kFieldLimbMask;
  c4 += static_cast<uint64_t>(c3 >> 51);
  uint64_t l3 = static_cast<uint64_t>(c3) & kFieldLimbMask;
  uint64_t carry = static_cast<uint64_t>(c4 >> 51);
  uint64_t l4 = static_cast<uint64_t>(c4) & kFieldLimbMask;
  l0 += carry * 19;
  l1 += l0 >> 51;
  l0 &= kFieldLimbMask;
  return FieldElement{{l0, l1, l2, l3, l4}};
}

}  // namespace detail

inline FieldElement fe_add(const FieldElement& a, const FieldElement& b) {
  // Raw pointers keep unoptimised (debug and sanitizer) builds from calling operator[].
  const uint64_t* x = a.limbs.data();
  const uint64_t* y = b.limbs.data();
  return detail::fe_carry(x[0] + y[0], x[1] + y[1], x[2] + y[2], x[3] + y[3], x[4] + y[4]);
}

inline FieldElement fe_sub(const FieldElement& a, const FieldElement& b) {
  // Adding 16p first keeps every limb non-negative for inputs below 2^52.
  constexpr uint64_t kBias0 = 0x7ffffffffffed0;  // 16 * (2^51 - 19)
  constexpr uint64_t kBias = 0x7ffffffffffff0;   // 16 * (2^51 - 1)
  // Raw pointers keep unoptimised (debug and sanitizer) builds from calling operator[].
  const uint64_t* x = a.limbs.data();
  const uint64_t* y = b.limbs.data();
  return detail::fe_carry(x[0] + kBias0 - y[0], x[1] + kBias - y[1], x[2] + kBias - y[2],
                          x[3] + kBias - y[3], x[4] + kBias - y[4]);
}

inline FieldElement fe_neg(const FieldElement& a) { return fe_sub(kFieldZero, a); }

inline FieldElement fe_mul(const FieldElement& a, const FieldElement& b) {
  using detail::u128;
  // Raw pointers keep unoptimised (debug and sanitizer) builds from calling operator[].
  const uint64_t* x = a.limbs.data();
  const uint64_t* y = b.limbs.data();
  // Products landing at 2^255 and above wrap around times 19.
  const uint64_t y1_19 = 19 * y[1], y2_19 = 19 * y[2], y3_19 = 19 * y[3], y4_19 = 19 * y[4];
  u128 c0 = (u128)x[0] * y[0] + (u128)x[1] * y4_19 + (u128)x[2] * y3_19 + (u128)x[3] * y2_19 +
            (u128)x[4] * y1_19;
  u128 c1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4_19 + (u128)x[3] * y3_19 +
            (u128)x[4] * y2_19;
  u128 c2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4_19 +
            (u128)x[4] * y3_19;
  u128 c3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] +
            (u128)x[4] * y4_19;
  u128 c4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] +
            (u128)x[4] * y[0];
  return detail::fe_carry_wide(c0, c1, c2, c3, c4);
}

inline FieldElement fe_square(const FieldElement& a) {
  using detail::u128;
  const uint64_t* x = a.limbs.data();
  const uint64_t d0 = 2 * x[0], d1 = 2 * x[1], d2 = 2 * x[2], d3 = 2 * x[3];
  const uint64_t x3_19 = 19 * x[3], x4_19 = 19 * x[4];
  u128 c0 = (u128)x[0] * x[0] + (u128)d1 * x4_19 + (u128)d2 * x3_19;
  u128 c1 = (u128)d0 * x[1] + (u128)d2 * x4_19 + (u128)x[3] * x3_19;
  u128 c2 = (u128)d0 * x[2] + (u128)x[1] * x[1] + (u128)d3 * x4_19;
  u128 c3 = (u128)d0 * x[3] + (u128)d1 * x[2] + (u128)x[4] * x4_19;
  u128 c4 = (u128)d0 * x[4] + (u128)d1 * x[3] + (u128)x[2] * x[2];
  return detail::fe_carry_wide(c0, c1, c2, c3, c4);
}

inline FieldElement fe_mul_small(const FieldElement& a, uint32_t k) {
  using detail::u128;
  const uint64_t* x = a.limbs.data();
  return detail::fe_carry_wide((u128)x[0] * k, (u128)x[1] * k, (u128)x[2] * k, (u128)x[3] * k,
                               (u128)x[4] * k);
}

}  // namespace moltravine::crypto
