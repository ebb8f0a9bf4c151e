#pragma once
// Points of the twisted Edwards curve edwards25519 (-x^2 + y^2 = 1 + d x^2 y^2 over GF(2^255 - 19)):
// encoding, strict decoding, addition and multiplication by a scalar, as Ed25519 uses them.
//
// Points are extended coordinates (X, Y, Z, T) with x = X/Z, y = Y/Z, x*y = T/Z. An encoding is
// 32 bytes: y little-endian in bits 0-254 and the parity of x in bit 255. A scalar is 32 bytes,
// a little-endian 256-bit number used whole (not reduced modulo the group order, bit 255 included).
//
// Nothing is precomputed: d and 2d are derived at each use and the base point is decoded from
// its encoding wherever it is needed. `ed25519_add` and `ed25519_scalar_mul` are constant time
// (a fixed 256-step double-and-add-always loop with masked selection); `ed25519_decode_point`
// branches on its checks and is meant for public data (public keys, the base point).

#include <array>
#include <cstdint>
#include <optional>

#include "crypto/internal/field25519.hpp"

namespace moltravine::crypto {

struct EdwardsPoint {
  FieldElement x, y, z, t;
};

using EdwardsBytes = std::array<uint8_t, 32>;

// 0x58 followed by 31 bytes 0x66: the base point B (y = 4/5, x even).
inline constexpr EdwardsBytes kEd25519BasePointEncoding{
    0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

inline constexpr EdwardsPoint kEdwardsIdentity{kFieldZero, kFieldOne, kFieldOne, kFieldZero};

// d = -121665/121666 and 2d, computed afresh at each call.
FieldElement ed25519_d();
FieldElement ed25519_2d();

// Decodes a point, refusing (empty result) a y at or above p, a y with no matching x, and x = 0
// with the sign bit set; every point therefore has exactly one accepted encoding. Points of
// small order are not refused.
std::optional<EdwardsPoint> ed25519_decode_point(const EdwardsBytes& bytes);
// The 32-byte encoding; a point with Z = 0 (never made by these operations) encodes as zeros.
EdwardsBytes ed25519_encode_point(const EdwardsPoint& p);
// P + Q by the unified formula, which also doubles and handles the identity; `k` must be 2d.
EdwardsPoint ed25519_add(const EdwardsPoint& p, const EdwardsPoint& q, const FieldElement& k);
// scalar * P for the full 256-bit scalar.
EdwardsPoint ed25519_scalar_mul(const EdwardsPoint& p, const EdwardsBytes& scalar);

}  // namespace moltravine::crypto
