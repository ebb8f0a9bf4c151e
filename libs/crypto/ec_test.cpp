/*
 * Tests P-256 key generation and agreement, ECDSA verification on both curves, the Montgomery
 * constants, and the agreement of the two multiplication kernels. Edge cases are known answers
 * built from the curve constants with two small hex helpers. The random cases are checked against
 * a Python `cryptography` peer run as a subprocess, and against Wycheproof vectors. The kernel
 * test runs every ordered pair from a set of edge-heavy limb vectors through both the
 * `WideMultiply` and `Portable` operation tables and requires identical limbs.
 */
#include "crypto/ec.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "crypto/internal/ec_kernels.hpp"
#include "crypto/internal/processor.hpp"
#include "support/peer.hpp"
#include "support/wycheproof.hpp"

namespace moltravine::crypto {
namespace {

using test::from_hex;
using test::hex_array;
using test::to_hex;

// Big-endian hex, as the encodings compare them; keygen of 1 must yield exactly 04 || kP256Gx ||
// kP256Gy.
constexpr const char* kP256Gx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr const char* kP256Gy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
constexpr const char* kP256P = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
constexpr const char* kP256N = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
constexpr const char* kP384N =
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973";

// Works from the last byte with a borrow, so both strings need the same length; b is indexed at
// a's positions. Example: "0100" - "0001": the last byte gives 0 - 1 = -1, borrow 1, byte 255;
// then 1 - 0 - 1 = 0, so the result is "00ff".
std::string hex_sub(const std::string& a_hex, const std::string& b_hex) {
  // a - b for 64-digit hexadecimal numbers with a >= b.
  auto a = from_hex(a_hex), b = from_hex(b_hex);
  int borrow = 0;
  for (size_t i = a.size(); i-- > 0;) {
    int d = a[i] - b[i] - borrow;
    borrow = d < 0;
    a[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  return to_hex(a);
}

// Adds k from the last byte and carries s >> 8 upward, stopping once the carry is zero. Example:
// "00ff" + 1: 255 + 1 = 256 gives byte 0 and carry 1; then 0 + 1 = 1, so the result is "0100". A
// carry out of the first byte is dropped.
std::string hex_add_small(const std::string& a_hex, int k) {
  auto a = from_hex(a_hex);
  for (size_t i = a.size(); i-- > 0 && k;) {
    int s = a[i] + k;
    a[i] = static_cast<uint8_t>(s);
    k = s >> 8;
  }
  return to_hex(a);
}

TEST(P256, KeygenEdgeSecrets) {
  // The 32-byte big-endian integer 1, so the public share must be the generator itself.
  const auto one = p256_keygen(hex_array<32>(hex_add_small(std::string(64, '0'), 1)));
  ASSERT_TRUE(one);
  EXPECT_EQ(to_hex(*one), std::string("04") + kP256Gx + kP256Gy);
  // n - 1 is -1 in the group, so the point is -G: the same x and y replaced by p - y.
  const auto minus_one = p256_keygen(hex_array<32>(hex_sub(kP256N, hex_add_small(std::string(64, '0'), 1))));
  ASSERT_TRUE(minus_one);
  EXPECT_EQ(to_hex(*minus_one), std::string("04") + kP256Gx + hex_sub(kP256P, kP256Gy));
  EXPECT_FALSE(p256_keygen(P256Secret{}));
  // n, n + 1 and all ones are each at least n and must be refused, not reduced.
  EXPECT_FALSE(p256_keygen(hex_array<32>(kP256N)));
  EXPECT_FALSE(p256_keygen(hex_array<32>(hex_add_small(kP256N, 1))));  // not reduced to 1
  EXPECT_FALSE(p256_keygen(hex_array<32>(std::string(64, 'f'))));
}

TEST(P256, SharedSecretRefusesBadPeers) {
  const auto d = hex_array<32>("c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433");
  const std::string g = std::string("04") + kP256Gx + kP256Gy;
  // The generator is accepted and gives the x coordinate of d*G.
  const auto pub = p256_keygen(d);
  ASSERT_TRUE(pub);
  // With G as the peer, d*G is the product, so the secret equals the x half of d's own share: hex
  // characters 2 to 65 of the encoding, past the "04" prefix.
  const auto with_g = p256_shared_secret(d, from_hex(g));
  ASSERT_TRUE(with_g);
  EXPECT_EQ(to_hex(*with_g), to_hex(*pub).substr(2, 64));

  // X = p fails the below-p check even though p is congruent to 0. Gy + 1 leaves the curve. "00"
  // is the one-byte infinity, which this encoding refuses.
  const std::string refused[] = {
      std::string("03") + kP256Gx,                         // compressed
      std::string(kP256Gx) + kP256Gy,                      // no prefix
      std::string("04") + kP256P + kP256Gy,                // X = p
      std::string("04") + kP256Gx + hex_add_small(kP256Gy, 1),  // off the curve
      std::string("05") + kP256Gx + kP256Gy,               // wrong prefix
      g + "00",                                            // trailing byte
      "00",                                                // infinity
  };
  for (const auto& peer : refused) EXPECT_FALSE(p256_shared_secret(d, from_hex(peer))) << peer;
  // Bad secrets are refused even with a valid peer.
  EXPECT_FALSE(p256_shared_secret(P256Secret{}, from_hex(g)));
  EXPECT_FALSE(p256_shared_secret(hex_array<32>(kP256N), from_hex(g)));
}

// The script draws a and b in [1, n - 1] through % (n - 1) + 1 and prints one line per pair. Both
// public shares and both directions of the agreement must match the peer's output. The count check
// catches lost or malformed lines, since the read loop stops at the first incomplete one.
TEST(P256, AgreementMatchesPythonCryptography) {
  static constexpr std::string_view kScript = R"PY(
import os
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import serialization as s
n = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551
def pub(k): return k.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint)
for i in range(4):
    a = int.from_bytes(os.urandom(32), 'big') % (n - 1) + 1
    b = int.from_bytes(os.urandom(32), 'big') % (n - 1) + 1
    ka, kb = ec.derive_private_key(a, ec.SECP256R1()), ec.derive_private_key(b, ec.SECP256R1())
    print(a.to_bytes(32, 'big').hex(), b.to_bytes(32, 'big').hex(), pub(ka).hex(), pub(kb).hex(), ka.exchange(ec.ECDH(), kb.public_key()).hex())
)PY";
  // A non-zero exit status prints the peer's output, which carries any Python error.
  auto r = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(kScript));
  ASSERT_EQ(r.status, 0) << r.output;
  std::istringstream lines(r.output);
  std::string a, b, pa, pb, shared;
  int count = 0;
  while (lines >> a >> b >> pa >> pb >> shared) {
    const auto our_pa = p256_keygen(hex_array<32>(a));
    const auto our_pb = p256_keygen(hex_array<32>(b));
    ASSERT_TRUE(our_pa && our_pb);
    EXPECT_EQ(to_hex(*our_pa), pa);
    EXPECT_EQ(to_hex(*our_pb), pb);
    const auto s1 = p256_shared_secret(hex_array<32>(a), from_hex(pb));
    const auto s2 = p256_shared_secret(hex_array<32>(b), from_hex(pa));
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(to_hex(*s1), shared);
    EXPECT_EQ(to_hex(*s2), shared);
    ++count;
  }
  EXPECT_EQ(count, 4);
}

// Every "valid" case must match the expected secret. Every "acceptable" case must be a compressed
// point and refused. Everything else must be refused. The size thresholds guard against loading a
// short or wrong vector file.
TEST(P256, WycheproofEcdhEcpoint) {
  // Deliberate refusals: the two "acceptable" cases use compressed points, which this key
  // agreement does not take.
  auto cases = test::load_wycheproof("ecdh_secp256r1_ecpoint_test.json", {"private", "public", "shared"});
  ASSERT_GT(cases.size(), 300u);
  int compared = 0;
  for (const auto& c : cases) {
    std::string priv = c.fields[0];
    while (priv.size() > 64 && priv.starts_with("00")) priv.erase(0, 2);
    ASSERT_LE(priv.size(), 64u) << c.id;
    priv.insert(0, 64 - priv.size(), '0');
    const auto got = p256_shared_secret(hex_array<32>(priv), from_hex(c.fields[1]));
    if (c.result == "valid") {
      ASSERT_TRUE(got) << c.id;
      EXPECT_EQ(to_hex(*got), c.fields[2]) << c.id;
      ++compared;
    } else if (c.result == "acceptable") {
      EXPECT_TRUE(c.has_flag("CompressedPublic") || c.has_flag("CompressedPoint")) << c.id;
      EXPECT_FALSE(got) << c.id;
    } else {
      EXPECT_FALSE(got) << c.id;
    }
  }
  EXPECT_GT(compared, 100);
}

// Signs a SHA-512 digest with P-256 and a SHA-256 digest with P-384 (prehashed, so the
// peer truncates or uses whole exactly as the standard says); prints key, digest, r, s.
constexpr std::string_view kEcdsaScript = R"PY(
import os, hashlib
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.hazmat.primitives import hashes, serialization as s
for curve, h, name in ((ec.SECP256R1(), hashes.SHA512(), 'sha512'), (ec.SECP384R1(), hashes.SHA256(), 'sha256'), (ec.SECP256R1(), hashes.SHA256(), 'sha256')):
    k = ec.generate_private_key(curve)
    digest = hashlib.new(name, os.urandom(20)).digest()
    r, sig_s = utils.decode_dss_signature(k.sign(digest, ec.ECDSA(utils.Prehashed(h))))
    n = (curve.key_size + 7) // 8
    pub = k.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint)
    print(curve.key_size, pub.hex(), digest.hex(), r.to_bytes(n, 'big').hex(), sig_s.to_bytes(n, 'big').hex())
)PY";

// The script yields three rows: P-256 with a 64-byte digest (cut to 32 bytes), P-384 with a
// 32-byte digest (used whole), and P-256 with a 32-byte digest (exact length). Each row also
// checks n - s, a corrupted digest, and out-of-range or overlong r and s.
TEST(Ecdsa, VerifiesPeerSignaturesWithAnyDigestLength) {
  auto r = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(kEcdsaScript));
  ASSERT_EQ(r.status, 0) << r.output;
  std::istringstream lines(r.output);
  int bits;
  std::string pub, digest, rr, ss;
  int count = 0;
  while (lines >> bits >> pub >> digest >> rr >> ss) {
    // Both verifiers share one signature, so the function is chosen per row.
    auto verify = bits == 256 ? ecdsa_verify_p256 : ecdsa_verify_p384;
    const std::string n = bits == 256 ? kP256N : kP384N;
    const auto P = from_hex(pub), D = from_hex(digest), R = from_hex(rr), S = from_hex(ss);
    EXPECT_TRUE(verify(P, R, S, D)) << bits;
    // n - s verifies too: no low-s rule.
    EXPECT_TRUE(verify(P, R, from_hex(hex_sub(n, ss)), D)) << bits;
    // Byte 0 is inside the used part of every digest, so flipping it must break the equation.
    auto bad = D;
    bad[0] ^= 1;
    EXPECT_FALSE(verify(P, R, S, bad)) << bits;
    // Only the first bytes of a long digest count; a changed tail byte still verifies.
    if (D.size() * 8 > static_cast<size_t>(bits)) {
      auto tail = D;
      tail.back() ^= 1;
      EXPECT_TRUE(verify(P, R, S, tail)) << bits;
    }
    // r or s of zero, of n, or one byte too long.
    const std::vector<uint8_t> zero_single{0}, empty;
    EXPECT_FALSE(verify(P, empty, S, D));
    EXPECT_FALSE(verify(P, R, zero_single, D));
    EXPECT_FALSE(verify(P, from_hex(n), S, D));
    EXPECT_FALSE(verify(P, R, from_hex(n), D));
    // A leading zero byte keeps r's value but makes it 33 (P-384: 49) bytes, so the length rule
    // alone refuses it.
    auto long_r = R;
    long_r.insert(long_r.begin(), 0);
    EXPECT_FALSE(verify(P, long_r, S, D));
    ++count;
  }
  EXPECT_EQ(count, 3);
}

TEST(MontgomeryModulus, ConstantsOfSmallAndLargeModuli) {
  // m = 2^64 - 59 (odd, one limb): R = 2^64 = 59, R^2 = 3481.
  const uint64_t m59 = ~uint64_t{0} - 58;
  auto m = montgomery_modulus(std::vector<uint64_t>{m59});
  EXPECT_EQ(m.r2, std::vector<uint64_t>{3481});
  // Unsigned multiplication wraps modulo 2^64, so m0_inv * m equals all ones exactly when m0_inv =
  // -m^(-1) mod 2^64.
  EXPECT_EQ(m.m0_inv * m59, ~uint64_t{0});  // -m^-1 * m = -1
  auto p256 = p256_curve();
  // The same check for the low limbs of both P-256 moduli.
  EXPECT_EQ(p256.field.m0_inv * p256.field.limbs[0], ~uint64_t{0});
  EXPECT_EQ(p256.order.m0_inv * p256.order.limbs[0], ~uint64_t{0});
}

// The wide-multiply kernel runs on every x86-64 processor with BMI2 and ADX, the portable one
// elsewhere (and under valgrind, which hides those features); both must give the same limbs.
template <std::size_t K>
void expect_kernels_agree(const MontgomeryModulus& m, std::mt19937_64& rng) {
  // Builds 153 values (0, 1, m - 1 and 150 random vectors) and compares mont_mul of every ordered
  // pair across the two tables: 23409 products per modulus.
  const auto& wide = detail::ec_operations_for_testing<K>(detail::EcKernel::WideMultiply);
  const auto& portable = detail::ec_operations_for_testing<K>(detail::EcKernel::Portable);
  Limbs<K> modulus;
  std::copy(m.limbs.begin(), m.limbs.end(), modulus.begin());
  // m is odd, so its low limb is at least 1 and decrementing it borrows nothing.
  Limbs<K> top = modulus;  // m - 1
  top[0] -= 1;
  // Limbs at the edges of their range make the rare carries of the accumulator happen. The
  // moduli are above 2^(64K - 1), so one subtraction brings any K limbs below m.
  const uint64_t edges[] = {0, 1, 2, ~uint64_t{0}, ~uint64_t{0} - 1, uint64_t{1} << 63};
  // Limbs<K>{1} sets only limb 0, giving the integer 1.
  std::vector<Limbs<K>> values{Limbs<K>{}, Limbs<K>{1}, top};
  for (int i = 0; i < 150; ++i) {
    Limbs<K> v;
    for (std::size_t j = 0; j < K; ++j) {
      // Picks 0 to 5 take an edge value, 6 takes the modulus's own limb at that position so values
      // land near m, and 7 takes a random limb.
      const uint64_t pick = rng() % 8;
      v[j] = pick < 6 ? edges[pick] : pick == 6 ? modulus[j] : rng();
    }
    // d is computed from the old v[j] and borrow before v[j] is overwritten; the borrow update
    // also reads the old v[j], so this order is needed.
    if (!limbs_less_than<K>(v, modulus)) {
      uint64_t borrow = 0;
      for (std::size_t j = 0; j < K; ++j) {
        const uint64_t d = v[j] - modulus[j] - borrow;
        borrow = (v[j] < modulus[j]) || (v[j] == modulus[j] && borrow);
        v[j] = d;
      }
    }
    values.push_back(v);
  }
  for (const auto& a : values) {
    for (const auto& b : values) {
      const Limbs<K> expected = portable.mont_mul(m, a, b);
      ASSERT_EQ(wide.mont_mul(m, a, b), expected);
      ASSERT_TRUE(limbs_less_than<K>(expected, modulus));  // fully reduced
    }
  }
}

// Seed 11 makes every run use the same values. Round 0 uses an all-ones scalar, so every bit adds;
// the other rounds use random scalars. Projective results must match limb for limb, not just as
// the same affine point.
TEST(MontgomeryKernels, AgreeOnBothModuliOfBothCurves) {
#if defined(__x86_64__)
  // The comparison needs the wide kernel to be real on this machine.
  ASSERT_TRUE(detail::hw_wide_multiply_capable());
  std::mt19937_64 rng(11);
  const auto p256 = p256_curve();
  const auto p384 = p384_curve();
  expect_kernels_agree<4>(p256.field, rng);
  expect_kernels_agree<4>(p256.order, rng);
  expect_kernels_agree<6>(p384.field, rng);
  expect_kernels_agree<6>(p384.order, rng);

  const auto& portable4 = detail::ec_operations_for_testing<4>(detail::EcKernel::Portable);
  const auto& wide4 = detail::ec_operations_for_testing<4>(detail::EcKernel::WideMultiply);
  const auto& portable6 = detail::ec_operations_for_testing<6>(detail::EcKernel::Portable);
  const auto& wide6 = detail::ec_operations_for_testing<6>(detail::EcKernel::WideMultiply);
  std::array<uint8_t, 32> k256;
  std::array<uint8_t, 48> k384;
  for (int round = 0; round < 3; ++round) {
    for (auto& b : k256) b = static_cast<uint8_t>(round == 0 ? 0xff : rng());
    for (auto& b : k384) b = static_cast<uint8_t>(round == 0 ? 0xff : rng());
    const auto a = portable4.scalar_mul(p256, p256.generator, k256);
    const auto b = wide4.scalar_mul(p256, p256.generator, k256);
    EXPECT_TRUE(a.x == b.x && a.y == b.y && a.z == b.z) << round;
    const auto c = portable6.scalar_mul(p384, p384.generator, k384);
    const auto d = wide6.scalar_mul(p384, p384.generator, k384);
    EXPECT_TRUE(c.x == d.x && c.y == d.y && c.z == d.z) << round;
    // G + O is G with a Z other than one, which takes the general addition in the ladder.
    const auto g_scaled = point_add<4>(p256, p256.generator, ProjectivePoint<4>{{}, p256.one, {}});
    ASSERT_NE(g_scaled.z, p256.one);
    const auto via_scaled = to_affine<4>(p256, wide4.scalar_mul(p256, g_scaled, k256));
    const auto via_g = to_affine<4>(p256, a);
    ASSERT_TRUE(via_scaled && via_g);
    EXPECT_TRUE(via_scaled->x == via_g->x && via_scaled->y == via_g->y) << round;
    const auto e = portable4.point_add(p256, a, p256.generator);
    const auto f = wide4.point_add(p256, a, p256.generator);
    EXPECT_TRUE(e.x == f.x && e.y == f.y && e.z == f.z) << round;
  }
#else
  // Off x86-64 only the portable kernel exists, so there is nothing to compare.
  GTEST_SKIP() << "one multiplication kernel only on this processor";
#endif
}

}  // namespace
}  // namespace moltravine::crypto
