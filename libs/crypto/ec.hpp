#pragma once
// The NIST prime curves P-256 and P-384 (y^2 = x^3 - 3x + b): P-256 key shares and shared
// secrets, and the ECDSA verification equation on both curves.
//
// Encoded points are the uncompressed SEC 1 form only: 0x04 || X || Y, big-endian, 65 bytes
// (P-256) or 97 bytes (P-384), each coordinate below p and the point on the curve. Compressed
// points and the one-byte encoding of the point at infinity are refused. Secrets and scalars
// are big-endian and never reduced modulo the group order n.
//
// No operation says why it refused: an empty result or false is the whole answer. Every call
// sets up its curve afresh and keeps nothing between calls. Work on secrets is constant time:
// Montgomery arithmetic selects by masks, scalar multiplication always performs one doubling
// and one addition per bit with complete formulas and masked selection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace moltravine::crypto {

using P256Secret = std::array<uint8_t, 32>;
using P256EncodedPoint = std::array<uint8_t, 65>;

// The public key share 0x04 || x || y of the secret d, read big-endian. Empty when d is zero or
// not below n (no reduction, no retry).
std::optional<P256EncodedPoint> p256_keygen(const P256Secret& secret);

// The x coordinate (big-endian) of d times the peer's point. Empty for a secret as refused by
// `p256_keygen`, for a peer that is not a valid uncompressed point on P-256, and when the product
// is the point at infinity.
std::optional<std::array<uint8_t, 32>> p256_shared_secret(const P256Secret& secret,
                                                          std::span<const uint8_t> peer);

// The ECDSA verification equation (FIPS 186-4 section 6.4) for an encoded public point, the
// signature's r and s as big-endian magnitudes (empty meaning zero) and a message digest of any
// length. False when the point does not decode, r or s has more than 32 (P-384: 48) bytes or is
// not in [1, n - 1], or the equation fails. A digest longer than the order is cut to its first
// 32 (48) bytes; a shorter one is used whole. Both s and n - s are accepted.
bool ecdsa_verify_p256(std::span<const uint8_t> point, std::span<const uint8_t> r,
                       std::span<const uint8_t> s, std::span<const uint8_t> digest);
bool ecdsa_verify_p384(std::span<const uint8_t> point, std::span<const uint8_t> r,
                       std::span<const uint8_t> s, std::span<const uint8_t> digest);

// ---- building blocks, shared with the RSA public operation ----

// An odd modulus m of k limbs (least significant first) with its Montgomery constants for
// R = 2^(64k): `r2` = R^2 mod m and `m0_inv` = -m^(-1) mod 2^64.
struct MontgomeryModulus {
  std::vector<uint64_t> limbs;
  std::vector<uint64_t> r2;
  uint64_t m0_inv = 0;
};

// Builds the constants of an odd modulus whose top limb is not zero. Constant time in the value.
MontgomeryModulus montgomery_modulus(std::span<const uint64_t> limbs);

// Field elements and scalars of the curves: K limbs (4 for P-256, 6 for P-384), fully reduced.
template <std::size_t K>
using Limbs = std::array<uint64_t, K>;

// (X : Y : Z) in Montgomery form, standing for (X/Z, Y/Z); Z = 0 is the point at infinity.
template <std::size_t K>
struct ProjectivePoint {
  Limbs<K> x, y, z;
};

template <std::size_t K>
struct CurveContext {
  Limbs<K> b;                     // the coefficient b, Montgomery form
  ProjectivePoint<K> generator;   // G with Z = one
  Limbs<K> one;                   // R mod p
  MontgomeryModulus field;        // p
  MontgomeryModulus order;        // n
};

template <std::size_t K>
struct AffinePoint {
  Limbs<K> x, y;  // plain integers below p
};

CurveContext<4> p256_curve();
CurveContext<6> p384_curve();

// a * b * R^(-1) mod m, a + b mod m and a - b mod m for reduced inputs; branch-free.
//
// The multiplications here and in the point operations below run with the wide multiply and the
// two carry chains of x86-64 processors that have BMI2 and ADX, in portable code elsewhere;
// both give the same results. The choice is made once per process.
template <std::size_t K>
Limbs<K> mont_mul(const MontgomeryModulus& m, const Limbs<K>& a, const Limbs<K>& b);
template <std::size_t K>
Limbs<K> mod_add(const MontgomeryModulus& m, const Limbs<K>& a, const Limbs<K>& b);
template <std::size_t K>
Limbs<K> mod_sub(const MontgomeryModulus& m, const Limbs<K>& a, const Limbs<K>& b);
// a < b, for public values.
template <std::size_t K>
bool limbs_less_than(const Limbs<K>& a, const Limbs<K>& b);

// Decodes 0x04 || X || Y with both coordinates below p and the point on the curve.
std::optional<ProjectivePoint<4>> p256_decode_point(const CurveContext<4>& curve,
                                                    std::span<const uint8_t> bytes);
std::optional<ProjectivePoint<6>> p384_decode_point(const CurveContext<6>& curve,
                                                    std::span<const uint8_t> bytes);

// The complete addition of two points (also doubling, inverses and infinity).
template <std::size_t K>
ProjectivePoint<K> point_add(const CurveContext<K>& curve, const ProjectivePoint<K>& p,
                             const ProjectivePoint<K>& q);
// scalar (8K big-endian bytes, all bits used) times P, in constant time.
template <std::size_t K>
ProjectivePoint<K> scalar_mul(const CurveContext<K>& curve, const ProjectivePoint<K>& p,
                              std::span<const uint8_t, 8 * K> scalar);
// Affine coordinates, or empty for the point at infinity.
template <std::size_t K>
std::optional<AffinePoint<K>> to_affine(const CurveContext<K>& curve, const ProjectivePoint<K>& p);

}  // namespace moltravine::crypto
