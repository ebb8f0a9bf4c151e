/*
 * Implements Ed25519 key derivation, signing and verification on top of edwards25519 point
 * operations and SHA-512. Hashes become scalars modulo L by Barrett reduction on 64-bit limbs.
 * Signing takes r from the prefix and message, R = rB, k = H(R, A, M), and S = k*a + r mod L.
 * Verification accepts only S below L and compares the encoding of S*B + k*(-A) with R.
 * Intermediate buffers that held secrets are wiped before returning. A failed hash update or an
 * undecodable base point ends the process through `internal_fault`.
 */
#include "crypto/ed25519.hpp"

#include "base/format.hpp"
#include "crypto/ct_mask.hpp"
#include "crypto/internal/edwards25519.hpp"
#include "crypto/hash.hpp"
#include "crypto/secret.hpp"
#include "sys/process.hpp"

namespace moltravine::crypto {

namespace {

using u128 = unsigned __int128;

// L, least significant limb first.
constexpr std::array<uint64_t, 4> kGroupOrder{0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0,
                                              0x1000000000000000};
// floor(2^512 / L), the Barrett constant.
constexpr std::array<uint64_t, 5> kBarrettMu{0xed9ce5a30a2c131b, 0x2106215d086329a7,
                                             0xffffffffffffffeb, 0xffffffffffffffff, 0xf};

// Byte i goes into limb i / 8 at bit 8 * (i % 8), so the limbs are least significant first. The
// zero start matters because bytes are OR-ed in.
template <std::size_t N>
std::array<uint64_t, N / 8> limbs_from_le(const std::array<uint8_t, N>& bytes) {
  std::array<uint64_t, N / 8> out{};
  for (std::size_t i = 0; i < N; ++i) out[i / 8] |= uint64_t{bytes[i]} << (8 * (i % 8));
  return out;
}

template <std::size_t N>
std::array<uint8_t, 8 * N> le_from_limbs(std::span<const uint64_t, N> limbs) {
  std::array<uint8_t, 8 * N> out;
  for (std::size_t i = 0; i < 8 * N; ++i) out[i] = static_cast<uint8_t>(limbs[i / 8] >> (8 * (i % 8)));
  return out;
}

// Reached when sha512_update reports MessageTooLong; it does not return.
[[noreturn]] void hash_fault(std::string_view what, MessageTooLong error) {
  sys::internal_fault(base::format("{}: {}", what, error_name(error)));
}

// Decoded afresh on every call. A failure means the built-in encoding is broken, which is treated
// as an internal fault.
EdwardsPoint base_point() {
  auto b = ed25519_decode_point(kEd25519BasePointEncoding);
  if (!b) sys::internal_fault("the base point decodes");
  return *b;
}

}  // namespace

// public_key is left alone; only the scalar and the nonce prefix are wiped.
Ed25519SigningKey::~Ed25519SigningKey() {
  wipe_secret(scalar.data(), scalar.size());
  wipe_secret(prefix.data(), prefix.size());
}

// Schoolbook product with a.size() + b.size() limbs. Each row's last carry lands in out[i +
// b.size()], which earlier rows never reached. The 128-bit sum cannot overflow: (2^64 - 1) + (2^64
// - 1)^2 + (2^64 - 1) = 2^128 - 1.
std::vector<uint64_t> bigint_mul_limbs(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  std::vector<uint64_t> out(a.size() + b.size(), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    uint64_t carry = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      const u128 t = (u128)out[i + j] + (u128)a[i] * b[j] + carry;
      out[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    out[i + b.size()] = carry;
  }
  return out;
}

Ed25519Bytes ed25519_reduce_scalar(const std::array<uint8_t, 64>& wide) {
  const std::array<uint64_t, 8> x = limbs_from_le(wide);
  // Handbook of Applied Cryptography 14.42 with b = 2^64, k = 4.
  std::vector<uint64_t> q2 = bigint_mul_limbs(std::span(x).subspan(3, 5), kBarrettMu);
  std::vector<uint64_t> r2 = bigint_mul_limbs(std::span(q2).subspan(5, 5), kGroupOrder);
  std::array<uint64_t, 5> r;
  uint64_t borrow = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    const u128 d = (u128)x[i] - r2[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  // r < 3L here; two masked subtractions bring it below L.
  for (int round = 0; round < 2; ++round) {
    std::array<uint64_t, 5> t;
    borrow = 0;
    for (std::size_t i = 0; i < 5; ++i) {
      const uint64_t l = i < 4 ? kGroupOrder[i] : 0;
      const u128 d = (u128)r[i] - l - borrow;
      t[i] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
    // borrow ^ 1 is 1 when r >= L. The mask built from it picks t or r without a branch, so the
    // time does not depend on r.
    const uint64_t take = detail::mask_from_bit(borrow ^ 1);
    for (std::size_t i = 0; i < 5; ++i) r[i] = (t[i] & take) | (r[i] & ~take);
  }
  const Ed25519Bytes out = le_from_limbs<4>(std::span(r).first<4>());
  wipe_secret(q2.data(), q2.size() * sizeof(uint64_t));
  wipe_secret(r2.data(), r2.size() * sizeof(uint64_t));
  wipe_secret(r.data(), sizeof r);
  return out;
}

// The pieces are hashed in the order given, and the 64-byte digest is reduced modulo L.
Ed25519Bytes ed25519_hash_to_scalar(std::initializer_list<std::span<const uint8_t>> pieces) {
  Sha512 h = sha512_new();
  for (auto piece : pieces)
    if (auto fed = sha512_update(h, piece); !fed) hash_fault("message length", fed.error());
  std::array<uint8_t, 64> digest = sha512_finalize(h);
  const Ed25519Bytes out = ed25519_reduce_scalar(digest);
  wipe_secret(digest.data(), digest.size());
  wipe_secret(&h, sizeof h);
  return out;
}

Ed25519SigningKey ed25519_signing_key_from_seed(const Ed25519Bytes& seed) {
  Sha512 state = sha512_new();
  if (auto fed = sha512_update(state, seed); !fed) hash_fault("seed length", fed.error());
  std::array<uint8_t, 64> h = sha512_finalize(state);
  wipe_secret(&state, sizeof state);
  // Clamping clears the low three bits, clears bit 255 and sets bit 254. The scalar is used
  // unreduced, both for the public key and in signing.
  h[0] &= 0xf8;
  h[31] = static_cast<uint8_t>((h[31] & 0x3f) | 0x40);
  Ed25519SigningKey key;
  std::copy(h.begin(), h.begin() + 32, key.scalar.begin());
  std::copy(h.begin() + 32, h.end(), key.prefix.begin());
  wipe_secret(h.data(), h.size());
  key.public_key = ed25519_encode_point(ed25519_scalar_mul(base_point(), key.scalar));
  return key;
}

Ed25519Signature ed25519_sign(const Ed25519SigningKey& key, std::span<const uint8_t> message) {
  // The nonce depends only on the secret prefix and the message, so signing the same message twice
  // gives the same signature.
  Ed25519Bytes r = ed25519_hash_to_scalar({key.prefix, message});
  const Ed25519Bytes big_r = ed25519_encode_point(ed25519_scalar_mul(base_point(), r));
  const Ed25519Bytes k = ed25519_hash_to_scalar({big_r, key.public_key, message});

  // k and r are below L and the clamped a is below 2^255, so this product fits the 8 limbs that
  // are added below.
  std::array<uint64_t, 4> k_limbs = limbs_from_le(k);
  std::array<uint64_t, 4> a_limbs = limbs_from_le(key.scalar);
  std::array<uint64_t, 4> r_limbs = limbs_from_le(r);
  std::vector<uint64_t> p = bigint_mul_limbs(k_limbs, a_limbs);
  // k*a + r < 2^509: the carry never leaves limb 7.
  uint64_t carry = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const u128 s = (u128)p[i] + (i < 4 ? r_limbs[i] : 0) + carry;
    p[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  // The 64-byte sum is reduced exactly like a hash output.
  std::array<uint8_t, 64> wide = le_from_limbs<8>(std::span(p).first<8>());
  const Ed25519Bytes s = ed25519_reduce_scalar(wide);

  Ed25519Signature sig;
  std::copy(big_r.begin(), big_r.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);

  wipe_secret(r.data(), r.size());
  wipe_secret(a_limbs.data(), sizeof a_limbs);
  wipe_secret(r_limbs.data(), sizeof r_limbs);
  wipe_secret(p.data(), p.size() * sizeof(uint64_t));
  wipe_secret(wide.data(), wide.size());
  return sig;
}

bool ed25519_verify(const Ed25519Bytes& public_key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) {
  if (signature.size() != 64) return false;
  const auto a = ed25519_decode_point(public_key);
  if (!a) return false;

  Ed25519Bytes s;
  std::copy(signature.begin() + 32, signature.end(), s.begin());
  // S < L, compared from the most significant limb down.
  const auto s_limbs = limbs_from_le(s);
  // Compared from limb 3 downward, the first smaller limb accepts S. A larger limb, or equality
  // down to limb 0 (S == L), refuses it.
  for (std::size_t i = 4; i-- > 0;) {
    if (s_limbs[i] < kGroupOrder[i]) break;
    if (s_limbs[i] > kGroupOrder[i] || i == 0) return false;
  }

  const auto r_bytes = signature.first<32>();
  const Ed25519Bytes k = ed25519_hash_to_scalar({r_bytes, public_key, message});
  const FieldElement k2 = ed25519_2d();
  const EdwardsPoint p1 = ed25519_scalar_mul(base_point(), s);
  // Negating an extended point negates X and T, so p2 = -k*A.
  const EdwardsPoint minus_a{fe_neg(a->x), a->y, a->z, fe_neg(a->t)};
  const EdwardsPoint p2 = ed25519_scalar_mul(minus_a, k);
  const Ed25519Bytes encoded = ed25519_encode_point(ed25519_add(p1, p2, k2));
  // All 32 bytes are folded in before the single test, with no early exit. R is never decoded,
  // only compared as bytes.
  uint8_t diff = 0;
  for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<uint8_t>(encoded[i] ^ r_bytes[i]);
  return diff == 0;
}

}  // namespace moltravine::crypto
