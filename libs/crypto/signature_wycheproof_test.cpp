#include "crypto/signature.hpp"

#include <gtest/gtest.h>

#include "crypto/rsa.hpp"
#include "support/peer.hpp"
#include "support/wycheproof.hpp"
#include "crypto/internal/test_support.hpp"

namespace moltravine::crypto {
namespace {

using test::from_hex;
using test::to_hex;

using test::rsa_key;

HashId hash_of(std::string_view name) {
  if (name == "SHA-256") return kHashSha256;
  if (name == "SHA-384") return kHashSha384;
  return kHashSha512;
}

struct VectorFile {
  const char* name;
  SignatureKind kind;
};

TEST(VerifySignature, WycheproofRsa) {
  // Deliberate refusal: the "acceptable" MissingNull cases (DigestInfo without the NULL
  // parameter) are refused, because only the NULL-parameter encoding is accepted.
  constexpr VectorFile kFiles[] = {
      {"rsa_signature_2048_sha256_test.json", SignatureKind::Pkcs1v15},
      {"rsa_signature_2048_sha384_test.json", SignatureKind::Pkcs1v15},
      {"rsa_signature_2048_sha512_test.json", SignatureKind::Pkcs1v15},
      {"rsa_pss_2048_sha256_mgf1_32_test.json", SignatureKind::Pss},
      {"rsa_pss_3072_sha256_mgf1_32_test.json", SignatureKind::Pss},
      {"rsa_pss_4096_sha384_mgf1_48_test.json", SignatureKind::Pss},
      {"rsa_pss_4096_sha512_mgf1_64_test.json", SignatureKind::Pss},
  };
  for (const auto& file : kFiles) {
    auto cases = test::load_wycheproof(
        file.name, {"g.publicKey/modulus", "g.publicKey/publicExponent", "g.sha", "msg", "sig"});
    ASSERT_GT(cases.size(), 100u) << file.name;
    int valid = 0;
    for (const auto& c : cases) {
      const PublicKey key = rsa_key(c.fields[0], c.fields[1]);
      const bool ok = verify_signature(key, file.kind, hash_of(c.fields[2]), from_hex(c.fields[3]),
                                       from_hex(c.fields[4]));
      if (c.result == "acceptable") {
        EXPECT_TRUE(c.has_flag("MissingNull")) << file.name << " " << c.id;
        EXPECT_FALSE(ok) << file.name << " " << c.id;
      } else {
        EXPECT_EQ(ok, c.result == "valid") << file.name << " " << c.id;
        valid += ok;
      }
    }
    EXPECT_GT(valid, 5) << file.name;
  }
}

TEST(VerifySignature, WycheproofEcdsa) {
  struct EcFile {
    const char* name;
    EcCurve curve;
  };
  constexpr EcFile kFiles[] = {
      {"ecdsa_secp256r1_sha256_test.json", EcCurve::P256},
      {"ecdsa_secp384r1_sha384_test.json", EcCurve::P384},
  };
  for (const auto& file : kFiles) {
    auto cases = test::load_wycheproof(file.name, {"g.publicKey/uncompressed", "g.sha", "msg", "sig"});
    ASSERT_GT(cases.size(), 400u) << file.name;
    for (const auto& c : cases) {
      ASSERT_NE(c.result, "acceptable") << c.id;
      const PublicKey key = Ec{file.curve, from_hex(c.fields[0])};
      const bool ok = verify_signature(key, SignatureKind::Ecdsa, hash_of(c.fields[1]),
                                       from_hex(c.fields[2]), from_hex(c.fields[3]));
      EXPECT_EQ(ok, c.result == "valid") << file.name << " " << c.id;
    }
  }
}

TEST(VerifySignature, WycheproofEd25519) {
  auto cases = test::load_wycheproof("ed25519_test.json", {"g.publicKey/pk", "msg", "sig"});
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    const PublicKey key = Ed25519Key{test::hex_array<32>(c.fields[0])};
    const bool ok = verify_signature(key, SignatureKind::Ed25519Signature, kHashSha512,
                                     from_hex(c.fields[1]), from_hex(c.fields[2]));
    EXPECT_EQ(ok, c.result == "valid") << c.id;
  }
}

}  // namespace
}  // namespace moltravine::crypto
