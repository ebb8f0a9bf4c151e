#include "crypto/internal/edwards25519.hpp"

#include "crypto/ct_mask.hpp"

namespace moltravine::crypto {

FieldElement ed25519_d() {
  // p - 121665 as limbs, times the inverse of 121666.
  constexpr FieldElement kMinus121665{
      {0x7fffffffe24ac, 0x7ffffffffffff, 0x7ffffffffffff, 0x7ffffffffffff, 0x7ffffffffffff}};
  return fe_mul(fe_invert(FieldElement{{121666, 0, 0, 0, 0}}), kMinus121665);
}

FieldElement ed25519_2d() { return fe_add(ed25519_d(), ed25519_d()); }

std::optional<EdwardsPoint> ed25519_decode_point(const EdwardsBytes& bytes) {
  EdwardsBytes copy = bytes;
  const uint8_t sign = copy[31] >> 7;
  copy[31] &= 0x7f;
  const FieldElement y = fe_from_bytes(copy);
  if (fe_to_bytes(y) != copy) return std::nullopt;  // y >= p: not the canonical encoding

  const FieldElement y2 = fe_square(y);
  const FieldElement u = fe_sub(y2, kFieldOne);
  const FieldElement v = fe_add(fe_mul(ed25519_d(), y2), kFieldOne);

  // x = u v^3 (u v^7)^((p - 5) / 8)
  const FieldElement v3 = fe_mul(fe_square(v), v);
  const FieldElement v7 = fe_mul(fe_square(v3), v);
  const FieldElement t = fe_mul(u, v7);
  const FieldElement t_pow = fe_mul(fe_square_n(fe_pow_2_250_minus_1(t).pow_2_250_minus_1, 2), t);
  FieldElement x = fe_mul(fe_mul(u, v3), t_pow);

  const FieldElement c = fe_mul(v, fe_square(x));
  if (!fe_equal(c, u)) {
    if (!fe_equal(c, fe_neg(u))) return std::nullopt;  // u/v is not a square
    x = fe_mul(x, kFieldSqrtMinusOne);
  }
  if (fe_equal(x, kFieldZero) && sign == 1) return std::nullopt;
  if ((fe_to_bytes(x)[0] & 1) != sign) x = fe_neg(x);
  return EdwardsPoint{x, y, kFieldOne, fe_mul(x, y)};
}

EdwardsBytes ed25519_encode_point(const EdwardsPoint& p) {
  const FieldElement zi = fe_invert(p.z);
  const FieldBytes x = fe_to_bytes(fe_mul(p.x, zi));
  EdwardsBytes out = fe_to_bytes(fe_mul(p.y, zi));
  out[31] |= static_cast<uint8_t>((x[0] & 1) << 7);
  return out;
}

EdwardsPoint ed25519_add(const EdwardsPoint& p, const EdwardsPoint& q, const FieldElement& k) {
  const FieldElement a = fe_mul(fe_sub(p.y, p.x), fe_sub(q.y, q.x));
  const FieldElement b = fe_mul(fe_add(p.y, p.x), fe_add(q.y, q.x));
  const FieldElement c = fe_mul(fe_mul(p.t, k), q.t);
  const FieldElement d = fe_mul(fe_add(p.z, p.z), q.z);
  const FieldElement e = fe_sub(b, a);
  const FieldElement f = fe_sub(d, c);
  const FieldElement g = fe_add(d, c);
  const FieldElement h = fe_add(b, a);
  return EdwardsPoint{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

EdwardsPoint ed25519_scalar_mul(const EdwardsPoint& p, const EdwardsBytes& scalar) {
  const FieldElement k = ed25519_2d();
  EdwardsPoint r = kEdwardsIdentity;
  for (int n = 255; n >= 0; --n) {
    r = ed25519_add(r, r, k);
    const EdwardsPoint q = ed25519_add(r, p, k);
    const uint64_t mask = detail::mask_from_bit(scalar[n >> 3] >> (n & 7));
    FieldElement* rs[4] = {&r.x, &r.y, &r.z, &r.t};
    const FieldElement* qs[4] = {&q.x, &q.y, &q.z, &q.t};
    for (int c = 0; c < 4; ++c)
      for (std::size_t i = 0; i < 5; ++i)
        rs[c]->limbs[i] = (qs[c]->limbs[i] & mask) | (rs[c]->limbs[i] & ~mask);
  }
  return r;
}

}  // namespace moltravine::crypto
