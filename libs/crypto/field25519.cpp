#include "crypto/internal/field25519.hpp"

#include "base/endian.hpp"

namespace moltravine::crypto {

namespace {

}  // namespace

FieldElement fe_from_bytes(const FieldBytes& bytes) {
  const uint64_t w0 = base::load_le64(bytes.data());
  const uint64_t w1 = base::load_le64(bytes.data() + 8);
  const uint64_t w2 = base::load_le64(bytes.data() + 16);
  const uint64_t w3 = base::load_le64(bytes.data() + 24);
  return FieldElement{{
      w0 & kFieldLimbMask,
      ((w0 >> 51) | (w1 << 13)) & kFieldLimbMask,
      ((w1 >> 38) | (w2 << 26)) & kFieldLimbMask,
      ((w2 >> 25) | (w3 << 39)) & kFieldLimbMask,
      (w3 >> 12) & kFieldLimbMask,  // bit 255 falls off here
  }};
}

FieldBytes fe_to_bytes(const FieldElement& a) {
  // Two carry passes bring every limb below 2^51 (value below 2^255).
  FieldElement t = detail::fe_carry(a.limbs[0], a.limbs[1], a.limbs[2], a.limbs[3], a.limbs[4]);
  t = detail::fe_carry(t.limbs[0], t.limbs[1], t.limbs[2], t.limbs[3], t.limbs[4]);
  auto& l = t.limbs;
  // q = 1 exactly when the value is at least p: adding 19 then carries out of bit 255.
  uint64_t q = (l[0] + 19) >> 51;
  q = (l[1] + q) >> 51;
  q = (l[2] + q) >> 51;
  q = (l[3] + q) >> 51;
  q = (l[4] + q) >> 51;
  // value + 19q - q*2^255 is the value minus q*p.
  l[0] += 19 * q;
  l[1] += l[0] >> 51;
  l[0] &= kFieldLimbMask;
  l[2] += l[1] >> 51;
  l[1] &= kFieldLimbMask;
  l[3] += l[2] >> 51;
  l[2] &= kFieldLimbMask;
  l[4] += l[3] >> 51;
  l[3] &= kFieldLimbMask;
  l[4] &= kFieldLimbMask;
  const uint64_t w[4] = {
      l[0] | (l[1] << 51),
      (l[1] >> 13) | (l[2] << 38),
      (l[2] >> 26) | (l[3] << 25),
      (l[3] >> 39) | (l[4] << 12),
  };
  FieldBytes out;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
  return out;
}

FieldElement fe_square_n(const FieldElement& a, int n) {
  FieldElement t = fe_square(a);
  for (int i = 1; i < n; ++i) t = fe_square(t);
  return t;
}

FieldPowers fe_pow_2_250_minus_1(const FieldElement& z) {
  FieldElement t0 = fe_square(z);                 // z^2
  FieldElement t1 = fe_square_n(t0, 2);           // z^8
  t1 = fe_mul(z, t1);                             // z^9
  t0 = fe_mul(t0, t1);                            // z^11
  FieldElement t2 = fe_square(t0);                // z^22
  t1 = fe_mul(t1, t2);                            // z^(2^5 - 1)
  t2 = fe_square_n(t1, 5);
  t1 = fe_mul(t2, t1);                            // z^(2^10 - 1)
  t2 = fe_square_n(t1, 10);
  t2 = fe_mul(t2, t1);                            // z^(2^20 - 1)
  FieldElement t3 = fe_square_n(t2, 20);
  t2 = fe_mul(t3, t2);                            // z^(2^40 - 1)
  t2 = fe_square_n(t2, 10);
  t1 = fe_mul(t2, t1);                            // z^(2^50 - 1)
  t2 = fe_square_n(t1, 50);
  t2 = fe_mul(t2, t1);                            // z^(2^100 - 1)
  t3 = fe_square_n(t2, 100);
  t2 = fe_mul(t3, t2);                            // z^(2^200 - 1)
  t2 = fe_square_n(t2, 50);
  t1 = fe_mul(t2, t1);                            // z^(2^250 - 1)
  return FieldPowers{t1, t0};
}

FieldElement fe_invert(const FieldElement& z) {
  const FieldPowers p = fe_pow_2_250_minus_1(z);
  return fe_mul(fe_square_n(p.pow_2_250_minus_1, 5), p.pow_11);  // z^(2^255 - 21)
}

bool fe_equal(const FieldElement& a, const FieldElement& b) {
  const FieldBytes x = fe_to_bytes(a);
  const FieldBytes y = fe_to_bytes(b);
  uint8_t diff = 0;
  for (std::size_t i = 0; i < x.size(); ++i) diff |= static_cast<uint8_t>(x[i] ^ y[i]);
  return diff == 0;
}

}  // namespace moltravine::crypto
