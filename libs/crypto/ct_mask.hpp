#pragma once
// Masks for the constant-time code of the primitives, and the one constant-time comparison.
//
// A selection between two secret-dependent values is written as (a AND mask) OR (b AND NOT mask)
// with a mask of all ones or all zeros. The mask goes through `value_barrier` so that the
// optimiser cannot prove which of the two it is and turn the selection back into a branch.

#include <cstddef>
#include <cstdint>
#include <span>

namespace moltravine::crypto::detail {

// Returns `value` after a round trip through volatile memory.
inline uint64_t value_barrier(uint64_t value) {
  volatile uint64_t slot = value;
  return slot;
}

// All ones when `bit` is 1, all zeros when it is 0.
inline uint64_t mask_from_bit(uint64_t bit) { return value_barrier(0 - (bit & 1)); }

// All ones when `bit` is 1, all zeros when it is 0, for the carries and borrows of modular
// arithmetic, which run thousands of times per scalar multiplication: the mask passes through an
// empty assembler statement, which the optimiser must treat as an unknown value just like a
// memory round trip, without the round trip's latency.
inline uint64_t carry_mask(uint64_t bit) {
  uint64_t mask = 0 - (bit & 1);
  __asm__("" : "+r"(mask));
  return mask;
}

// All ones when `value` is zero, all zeros otherwise, without a branch.
inline uint64_t mask_if_zero(uint64_t value) {
  // (value | -value) has its top bit set exactly when value is non-zero.
  return value_barrier(((value | (0 - value)) >> 63) - 1);
}

// Turns a mask derived from secret data into a truth value a caller may branch on. Used only
// where the answer is public anyway, because the caller sees whether a result comes back at all:
// whether a secret key is in range and whether a product is the point at infinity. Everything
// else that touches secrets stays in masks; keeping this the one exit lets the constant-time
// check name the single place where secret-derived control flow is allowed.
[[gnu::noinline]] bool declassify_mask(uint64_t mask);

}  // namespace moltravine::crypto::detail

namespace moltravine::crypto {

// Whether `a` and `b` hold the same bytes, in a time that depends on their lengths only: every
// byte pair is folded into one difference, which leaves through `declassify_mask`. For MACs,
// authentication tags, Finished values and padding checks, where an early exit would tell a
// forger how many leading bytes were right. The lengths are public; different lengths are unequal.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Whether every byte of `bytes` is zero, in the same manner.
bool constant_time_all_zero(std::span<const uint8_t> bytes);

}  // namespace moltravine::crypto
