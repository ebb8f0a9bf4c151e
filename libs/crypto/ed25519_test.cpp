#include "crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "crypto/internal/edwards25519.hpp"
#include "support/peer.hpp"
#include "support/wycheproof.hpp"

namespace moltravine::crypto {
namespace {

using test::from_hex;
using test::hex_array;
using test::to_hex;

constexpr const char* kL = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";  // little-endian

struct Rfc8032Case {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

constexpr Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
     "d25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
     "387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
     "4a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Section7_1) {
  for (const auto& c : kRfc8032) {
    const auto key = ed25519_signing_key_from_seed(hex_array<32>(c.seed));
    EXPECT_EQ(to_hex(key.public_key), c.public_key);
    const auto message = from_hex(c.message);
    const Ed25519Signature sig = ed25519_sign(key, message);
    EXPECT_EQ(to_hex(sig), c.signature);
    EXPECT_EQ(ed25519_sign(key, message), sig);  // deterministic
    EXPECT_TRUE(ed25519_verify(key.public_key, message, sig));
  }
}

TEST(Ed25519, KeysAndSignaturesMatchPythonCryptography) {
  static constexpr std::string_view kScript = R"PY(
import os
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization as s
for n in (0, 1, 31, 32, 33, 111, 112, 128, 1000):
    seed, msg = os.urandom(32), os.urandom(n)
    k = Ed25519PrivateKey.from_private_bytes(seed)
    pub = k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw)
    print(seed.hex(), pub.hex(), msg.hex() or '-', k.sign(msg).hex())
)PY";
  auto r = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(kScript));
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.output);
  std::string seed, pub, msg, sig;
  int count = 0;
  while (lines >> seed >> pub >> msg >> sig) {
    if (msg == "-") msg.clear();
    const auto key = ed25519_signing_key_from_seed(hex_array<32>(seed));
    EXPECT_EQ(to_hex(key.public_key), pub);
    EXPECT_EQ(to_hex(ed25519_sign(key, from_hex(msg))), sig);
    EXPECT_TRUE(ed25519_verify(key.public_key, from_hex(msg), from_hex(sig)));
    ++count;
  }
  EXPECT_EQ(count, 9);
}

// Adds two 32-byte little-endian numbers (mod 2^256).
Ed25519Bytes add_le(const Ed25519Bytes& a, const Ed25519Bytes& b) {
  Ed25519Bytes out;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    carry += a[i] + b[i];
    out[i] = static_cast<uint8_t>(carry);
    carry >>= 8;
  }
  return out;
}

TEST(Ed25519, VerifyRefusals) {
  const auto key = ed25519_signing_key_from_seed(hex_array<32>(kRfc8032[1].seed));
  const std::vector<uint8_t> message{0x72};
  const Ed25519Signature sig = ed25519_sign(key, message);
  ASSERT_TRUE(ed25519_verify(key.public_key, message, sig));

  EXPECT_FALSE(ed25519_verify(key.public_key, message, std::span(sig).first(63)));
  std::vector<uint8_t> longer(sig.begin(), sig.end());
  longer.push_back(0);
  EXPECT_FALSE(ed25519_verify(key.public_key, message, longer));

  const auto l = hex_array<32>(kL);
  Ed25519Signature with_s = sig;
  Ed25519Bytes s;
  std::copy(sig.begin() + 32, sig.end(), s.begin());
  const Ed25519Bytes s_plus_l = add_le(s, l);
  std::copy(s_plus_l.begin(), s_plus_l.end(), with_s.begin() + 32);
  EXPECT_FALSE(ed25519_verify(key.public_key, message, with_s));  // S + L: same point, refused
  std::copy(l.begin(), l.end(), with_s.begin() + 32);
  EXPECT_FALSE(ed25519_verify(key.public_key, message, with_s));  // S = L

  Ed25519Signature flipped = sig;
  flipped[31] ^= 0x80;  // the sign bit of R
  EXPECT_FALSE(ed25519_verify(key.public_key, message, flipped));

  const auto y_is_p = hex_array<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_FALSE(ed25519_verify(y_is_p, message, sig));
  EXPECT_FALSE(ed25519_verify(key.public_key, std::vector<uint8_t>{0x73}, sig));
}

TEST(Ed25519, IdentityPublicKeyIsNotRefused) {
  const auto identity = hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
  // Under the identity, R = [S]B verifies for any message; S = L - 1 passes the range check.
  auto l_minus_1 = hex_array<32>(kL);
  l_minus_1[0] -= 1;
  const auto b = ed25519_decode_point(kEd25519BasePointEncoding);
  ASSERT_TRUE(b);
  for (const Ed25519Bytes& s : {l_minus_1, hex_array<32>("0500000000000000000000000000000000000000000000000000000000000000")}) {
    Ed25519Signature sig;
    const Ed25519Bytes r = ed25519_encode_point(ed25519_scalar_mul(*b, s));
    std::copy(r.begin(), r.end(), sig.begin());
    std::copy(s.begin(), s.end(), sig.begin() + 32);
    EXPECT_TRUE(ed25519_verify(identity, std::vector<uint8_t>{1, 2, 3}, sig));
  }
  Ed25519Signature zero_s{};
  std::copy(identity.begin(), identity.end(), zero_s.begin());
  EXPECT_TRUE(ed25519_verify(identity, {}, zero_s));
  // The same point under a non-canonical R encoding (y = p + 1) does not verify.
  const auto non_canonical = hex_array<32>("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  std::copy(non_canonical.begin(), non_canonical.end(), zero_s.begin());
  EXPECT_FALSE(ed25519_verify(identity, {}, zero_s));
}

TEST(Ed25519, Wycheproof) {
  auto cases = test::load_wycheproof("ed25519_test.json", {"g.publicKey/pk", "msg", "sig"});
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    ASSERT_NE(c.result, "acceptable") << c.id;
    const bool ok =
        ed25519_verify(hex_array<32>(c.fields[0]), from_hex(c.fields[1]), from_hex(c.fields[2]));
    EXPECT_EQ(ok, c.result == "valid") << c.id;
  }
}

TEST(Ed25519Scalar, ReduceModL) {
  const auto l = hex_array<32>(kL);
  auto wide = [](const Ed25519Bytes& low) {
    std::array<uint8_t, 64> w{};
    std::copy(low.begin(), low.end(), w.begin());
    return w;
  };
  EXPECT_EQ(ed25519_reduce_scalar({}), Ed25519Bytes{});
  auto l_minus_1 = l;
  l_minus_1[0] -= 1;
  EXPECT_EQ(ed25519_reduce_scalar(wide(l_minus_1)), l_minus_1);
  EXPECT_EQ(ed25519_reduce_scalar(wide(l)), Ed25519Bytes{});
  EXPECT_EQ(ed25519_reduce_scalar(wide(add_le(l, l))), Ed25519Bytes{});
  std::array<uint8_t, 64> all_ones;
  all_ones.fill(0xff);
  // (2^512 - 1) mod L, from Python's integers.
  auto r = test::run_peer(std::string(test::python()) +
                          " -c \"L=2**252+27742317777372353535851937790883648493;"
                          "print(((2**512-1)%L).to_bytes(32,'little').hex())\"");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(to_hex(ed25519_reduce_scalar(all_ones)) + "\n", r.output);
}

TEST(Ed25519Scalar, BigintMulLimbs) {
  const std::vector<uint64_t> max(4, ~uint64_t{0});
  // (2^256 - 1)^2 = 2^512 - 2^257 + 1.
  const std::vector<uint64_t> expected{1, 0, 0, 0, ~uint64_t{0} - 1, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
  EXPECT_EQ(bigint_mul_limbs(max, max), expected);
}

TEST(Edwards25519, EncodingsAndDecodings) {
  const auto b = ed25519_decode_point(kEd25519BasePointEncoding);
  ASSERT_TRUE(b);
  EXPECT_EQ(ed25519_encode_point(*b), kEd25519BasePointEncoding);
  // The same point with every coordinate scaled by a common factor.
  const FieldElement f{{12345, 678, 9, 10, 11}};
  const EdwardsPoint scaled{fe_mul(b->x, f), fe_mul(b->y, f), fe_mul(b->z, f), fe_mul(b->t, f)};
  EXPECT_EQ(ed25519_encode_point(scaled), kEd25519BasePointEncoding);

  const auto identity = hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
  const auto id = ed25519_decode_point(identity);
  ASSERT_TRUE(id);
  EXPECT_EQ(ed25519_encode_point(*id), identity);
  EXPECT_EQ(ed25519_encode_point(kEdwardsIdentity), identity);

  const char* kRefused[] = {
      "0100000000000000000000000000000000000000000000000000000000000080",  // y = 1, sign set
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // (0, -1) with sign
      "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2: no x
  };
  for (const char* e : kRefused) EXPECT_FALSE(ed25519_decode_point(hex_array<32>(e))) << e;

  const auto minus_one = hex_array<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const auto p = ed25519_decode_point(minus_one);
  ASSERT_TRUE(p);
  EXPECT_TRUE(fe_equal(p->x, kFieldZero));
  EXPECT_TRUE(fe_equal(p->y, fe_neg(kFieldOne)));

  const auto y_zero = ed25519_decode_point(Ed25519Bytes{});
  ASSERT_TRUE(y_zero);
  EXPECT_TRUE(fe_equal(y_zero->x, kFieldSqrtMinusOne));
  EXPECT_EQ(fe_to_bytes(y_zero->x)[0] & 1, 0);
}

TEST(Edwards25519, ScalarMultiplication) {
  const auto b = ed25519_decode_point(kEd25519BasePointEncoding);
  ASSERT_TRUE(b);
  const auto identity = ed25519_encode_point(kEdwardsIdentity);
  EXPECT_EQ(ed25519_encode_point(ed25519_scalar_mul(*b, Ed25519Bytes{})), identity);
  EXPECT_EQ(ed25519_encode_point(ed25519_scalar_mul(*b, hex_array<32>(kL))), identity);
  // Bit 255 counts: s and s mod L give the same multiple of B, s with bit 255 cleared does not.
  const auto s = hex_array<32>("0300000000000000000000000000000000000000000000000000000000000080");
  std::array<uint8_t, 64> wide{};
  std::copy(s.begin(), s.end(), wide.begin());
  const Ed25519Bytes reduced = ed25519_reduce_scalar(wide);
  EXPECT_EQ(ed25519_encode_point(ed25519_scalar_mul(*b, s)),
            ed25519_encode_point(ed25519_scalar_mul(*b, reduced)));
  auto cleared = s;
  cleared[31] &= 0x7f;
  EXPECT_NE(ed25519_encode_point(ed25519_scalar_mul(*b, s)),
            ed25519_encode_point(ed25519_scalar_mul(*b, cleared)));
  // The clamped scalar of RFC 8032 test 1 times B is that test's public key.
  const auto key = ed25519_signing_key_from_seed(hex_array<32>(kRfc8032[0].seed));
  EXPECT_EQ(to_hex(ed25519_encode_point(ed25519_scalar_mul(*b, key.scalar))), kRfc8032[0].public_key);
}

}  // namespace
}  // namespace moltravine::crypto
