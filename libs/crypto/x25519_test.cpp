#include "crypto/x25519.hpp"

#include <gtest/gtest.h>

#include "crypto/internal/field25519.hpp"
#include "support/peer.hpp"
#include "support/wycheproof.hpp"

namespace moltravine::crypto {
namespace {

using test::hex_array;
using test::to_hex;

struct Rfc7748Case {
  const char* scalar;
  const char* u;
  const char* out;
};

TEST(X25519, Rfc7748SingleApplications) {
  constexpr Rfc7748Case kCases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(to_hex(x25519(hex_array<32>(c.scalar), hex_array<32>(c.u))), c.out);
}

TEST(X25519, Rfc7748Iterations) {
  // k = u = 9; each step: k, u = x25519(k, u), k.
  X25519Bytes k = kX25519BasePoint, u = kX25519BasePoint;
  auto step = [&] {
    X25519Bytes r = x25519(k, u);
    u = k;
    k = r;
  };
  step();
  EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
  for (int i = 1; i < 1000; ++i) step();
  EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748KeyAgreement) {
  const auto alice = hex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = hex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const X25519Bytes alice_pub = x25519(alice, kX25519BasePoint);
  const X25519Bytes bob_pub = x25519(bob, kX25519BasePoint);
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(to_hex(x25519(alice, bob_pub)), shared);
  EXPECT_EQ(to_hex(x25519(bob, alice_pub)), shared);
}

TEST(X25519, ClampedBitsAndBit255AreIgnored) {
  const auto k = hex_array<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const auto u = hex_array<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c");
  const X25519Bytes expected = x25519(k, u);
  X25519Bytes k2 = k;
  k2[0] ^= 7;
  k2[31] ^= 0xc0;
  EXPECT_EQ(x25519(k2, u), expected);
  X25519Bytes u2 = u;
  u2[31] ^= 0x80;
  EXPECT_EQ(x25519(k, u2), expected);
}

TEST(X25519, LowOrderInputsGiveZero) {
  const auto k = hex_array<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  const X25519Bytes zero{};
  const char* kLowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // u = 0
      "0100000000000000000000000000000000000000000000000000000000000000",  // u = 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // u = p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // u = p, acts as 0
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // u = p + 1, acts as 1
  };
  for (const char* u : kLowOrder) EXPECT_EQ(x25519(k, hex_array<32>(u)), zero) << u;
}

TEST(X25519, SharedSecretMatchesPythonCryptography) {
  // Five key pairs on each side: our public keys and shared secrets against the peer's.
  static constexpr std::string_view kScript = R"PY(
import os
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives import serialization as s
raw = (s.Encoding.Raw, s.PublicFormat.Raw)
for i in range(5):
    a, b = os.urandom(32), os.urandom(32)
    ka, kb = X25519PrivateKey.from_private_bytes(a), X25519PrivateKey.from_private_bytes(b)
    pb = kb.public_key().public_bytes(*raw)
    print(a.hex(), b.hex(), ka.public_key().public_bytes(*raw).hex(), pb.hex(), ka.exchange(X25519PublicKey.from_public_bytes(pb)).hex())
)PY";
  auto r = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(kScript));
  ASSERT_EQ(r.status, 0) << r.output;
  std::istringstream lines(r.output);
  std::string a, b, pa, pb, shared;
  int count = 0;
  while (lines >> a >> b >> pa >> pb >> shared) {
    EXPECT_EQ(to_hex(x25519(hex_array<32>(a), kX25519BasePoint)), pa);
    EXPECT_EQ(to_hex(x25519(hex_array<32>(b), kX25519BasePoint)), pb);
    EXPECT_EQ(to_hex(x25519(hex_array<32>(a), hex_array<32>(pb))), shared);
    EXPECT_EQ(to_hex(x25519(hex_array<32>(b), hex_array<32>(pa))), shared);
    ++count;
  }
  EXPECT_EQ(count, 5);
}

TEST(X25519, Wycheproof) {
  // x25519 itself refuses nothing: every case, including the "acceptable" low-order and
  // non-canonical ones, must give the listed output (all zeros for a low-order share, which
  // the key agreement's caller refuses).
  auto cases = test::load_wycheproof("x25519_test.json", {"private", "public", "shared"});
  ASSERT_GT(cases.size(), 500u);
  for (const auto& c : cases) {
    ASSERT_NE(c.result, "invalid") << c.id;
    ASSERT_EQ(c.fields[1].size(), 64u) << c.id;
    EXPECT_EQ(to_hex(x25519(hex_array<32>(c.fields[0]), hex_array<32>(c.fields[1]))), c.fields[2])
        << c.id;
  }
}

TEST(FieldElement, CanonicalEncoding) {
  const uint64_t m = kFieldLimbMask;
  // 2^255 - 1 = p + 18.
  EXPECT_EQ(to_hex(fe_to_bytes(FieldElement{{m, m, m, m, m}})),
            "1200000000000000000000000000000000000000000000000000000000000000");
  const FieldElement p{{m - 18, m, m, m, m}};
  EXPECT_EQ(fe_to_bytes(p), FieldBytes{});
  // z and z + p given as unreduced limbs are equal.
  const FieldElement z{{5, 7, 11, 13, 17}};
  const FieldElement z_plus_p{{5 + m - 18, 7 + m, 11 + m, 13 + m, 17 + m}};
  EXPECT_TRUE(fe_equal(z, z_plus_p));
  EXPECT_FALSE(fe_equal(z, kFieldOne));
  EXPECT_EQ(fe_to_bytes(fe_invert(kFieldZero)), FieldBytes{});
  EXPECT_TRUE(fe_equal(fe_mul(fe_invert(z), z), kFieldOne));
  EXPECT_TRUE(fe_equal(fe_square(kFieldSqrtMinusOne), fe_neg(kFieldOne)));
}

}  // namespace
}  // namespace moltravine::crypto
