#include "crypto/x25519.hpp"

#include "crypto/ct_mask.hpp"
#include "crypto/internal/field25519.hpp"
#include "crypto/secret.hpp"

namespace moltravine::crypto {

namespace {

// Exchanges a and b when mask is all ones, leaves them when it is all zeros.
inline void conditional_swap(FieldElement& a, FieldElement& b, uint64_t mask) {
  for (std::size_t i = 0; i < 5; ++i) {
    const uint64_t t = mask & (a.limbs[i] ^ b.limbs[i]);
    a.limbs[i] ^= t;
    b.limbs[i] ^= t;
  }
}

}  // namespace

X25519Bytes x25519(const X25519Bytes& scalar, const X25519Bytes& u_coordinate) {
  X25519Bytes k = scalar;
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;

  const FieldElement x1 = fe_from_bytes(u_coordinate);
  FieldElement x2 = kFieldOne, z2 = kFieldZero, x3 = x1, z3 = kFieldOne;
  uint64_t swap = 0;
  for (int t = 254; t >= 0; --t) {
    const uint64_t bit = (k[t >> 3] >> (t & 7)) & 1;
    swap ^= bit;
    const uint64_t mask = detail::mask_from_bit(swap);
    conditional_swap(x2, x3, mask);
    conditional_swap(z2, z3, mask);
    swap = bit;

    const FieldElement a = fe_add(x2, z2);
    const FieldElement aa = fe_square(a);
    const FieldElement b = fe_sub(x2, z2);
    const FieldElement bb = fe_square(b);
    const FieldElement e = fe_sub(aa, bb);
    const FieldElement c = fe_add(x3, z3);
    const FieldElement d = fe_sub(x3, z3);
    const FieldElement da = fe_mul(d, a);
    const FieldElement cb = fe_mul(c, b);
    x3 = fe_square(fe_add(da, cb));
    z3 = fe_mul(x1, fe_square(fe_sub(da, cb)));
    x2 = fe_mul(aa, bb);
    z2 = fe_mul(e, fe_add(aa, fe_mul_small(e, 121665)));
  }
  const uint64_t mask = detail::mask_from_bit(swap);
  conditional_swap(x2, x3, mask);
  conditional_swap(z2, z3, mask);

  // z2 = 0 (a low-order input) inverts to 0, so the result is then all zeros.
  const X25519Bytes out = fe_to_bytes(fe_mul(x2, fe_invert(z2)));
  wipe_secret(k.data(), k.size());
  return out;
}

}  // namespace moltravine::crypto
