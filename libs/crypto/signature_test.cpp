#include "crypto/signature.hpp"

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "crypto/rsa.hpp"
#include "support/peer.hpp"
#include "support/wycheproof.hpp"
#include "crypto/internal/test_support.hpp"

namespace moltravine::crypto {
namespace {

using test::from_hex;
using test::to_hex;

using test::rsa_key;

TEST(VerifySignature, KindMustFitTheKey) {
  const auto seed = test::hex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto signing = ed25519_signing_key_from_seed(seed);
  const std::vector<uint8_t> message{1, 2, 3};
  const auto sig = ed25519_sign(signing, message);
  const PublicKey ed = Ed25519Key{signing.public_key};
  EXPECT_TRUE(verify_signature(ed, SignatureKind::Ed25519Signature, kHashSha256, message, sig));
  for (auto kind : {SignatureKind::Pkcs1v15, SignatureKind::Pss, SignatureKind::Ecdsa})
    EXPECT_FALSE(verify_signature(ed, kind, kHashSha256, message, sig));
  EXPECT_FALSE(verify_signature(ed, SignatureKind::Ed25519Signature, kHashSha256, message,
                                std::span(sig).first(63)));
  std::vector<uint8_t> longer(sig.begin(), sig.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_signature(ed, SignatureKind::Ed25519Signature, kHashSha256, message, longer));

  const PublicKey rsa = rsa_key(std::string(512, 'f'), "010001");
  for (auto kind : {SignatureKind::Ecdsa, SignatureKind::Ed25519Signature})
    EXPECT_FALSE(verify_signature(rsa, kind, kHashSha256, message, sig));
  const PublicKey ec = Ec{EcCurve::P256, std::vector<uint8_t>(65, 4)};
  for (auto kind : {SignatureKind::Pkcs1v15, SignatureKind::Pss, SignatureKind::Ed25519Signature})
    EXPECT_FALSE(verify_signature(ec, kind, kHashSha256, message, sig));
  EXPECT_FALSE(verify_signature(ec, SignatureKind::Ecdsa, kHashSha256, message, {}));
}

TEST(ParseEcdsaSignature, StrictDer) {
  struct Case {
    const char* der;
    bool parses;
    const char* r;
    const char* s;
  };
  constexpr Case kCases[] = {
      {"3006020101020102", true, "01", "02"},
      {"3006020100020102", true, "", "02"},                  // r = 0 parses, range check refuses
      {"30070202008002017f", true, "80", "7f"},              // sign-padding zero dropped
      {"300702020080020102", true, "80", "02"},
      {"", false, "", ""},                                   // empty
      {"3006020101020102" "00", false, "", ""},              // trailing byte
      {"308106020101020102", false, "", ""},                 // long form for a short length
      {"3080020101020102" "0000", false, "", ""},            // indefinite length
      {"30070202007f020102", false, "", ""},                 // needless leading zero
      {"3006020181020102", false, "", ""},                   // negative r
      {"3009020101020102020103", false, "", ""},             // third INTEGER
      {"3003020101", false, "", ""},                         // no s
      {"3006040101020102", false, "", ""},                   // r is not an INTEGER
      {"3106020101020102", false, "", ""},                   // not a SEQUENCE
      {"3007020101020102", false, "", ""},                   // length past the end
      {"3000", false, "", ""},                               // empty sequence
      {"30050200020102", false, "", ""},                     // empty r
      {"3f06020101020102", false, "", ""},                   // multi-byte tag
  };
  for (const auto& c : kCases) {
    const auto der = from_hex(c.der);
    const auto parsed = parse_ecdsa_signature(der);
    ASSERT_EQ(parsed.has_value(), c.parses) << c.der;
    if (parsed) {
      EXPECT_EQ(to_hex(parsed->r), c.r) << c.der;
      EXPECT_EQ(to_hex(parsed->s), c.s) << c.der;
    }
  }
  // A long-form length where it is needed (130 bytes of contents) is read.
  std::vector<uint8_t> long_der{0x30, 0x81, 0x82, 0x02, 0x7d};
  long_der.insert(long_der.end(), 0x7d, 0x01);
  long_der.insert(long_der.end(), {0x02, 0x01, 0x02});
  const auto parsed = parse_ecdsa_signature(long_der);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->r.size(), 0x7du);
  EXPECT_EQ(to_hex(parsed->s), "02");
}

// Keys made by openssl genpkey (the 2048-bit ones afresh, the slow larger ones once, kept as
// fixtures), plus a fixture 2049-bit key, whose PSS encoding is one byte shorter than the
// modulus (built from two 1025-bit primes, as genpkey does not make odd sizes), and signatures
// made by openssl dgst over one message; each key signs with PKCS#1 v1.5 and PSS (salt length =
// digest length) under hashes that rotate from key to key. Printed per line: label, kind,
// hash, modulus or point, exponent ("-" for EC), signature.
constexpr std::string_view kOpensslScript = R"SH(
set -e
fixtures=$2
cd "$1"
printf 'the signed bytes of a certificate' > msg
hashes=(sha256 sha384 sha512)
turn=0
sign() {  # key label kind hash [sigopts...]
  local key=$1 label=$2 kind=$3 h=$4 pub=$5
  shift 5
  openssl dgst -$h -sign $key "$@" -out sig msg
  echo "$label $kind $h $pub $(xxd -p -c 100000 sig)"
}
rsa() {  # bits exponent
  local key=rsa$1_$2.pem
  if [ -f "$fixtures/$key" ]; then cp "$fixtures/$key" .; fi
  [ -f $key ] || openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$1 -pkeyopt rsa_keygen_pubexp:$2 -out $key 2>/dev/null
  local n=$(openssl rsa -in $key -noout -modulus | sed 's/^Modulus=//')
  local e=$(openssl rsa -in $key -noout -text | sed -n 's/^publicExponent: [0-9]* (0x\([0-9a-f]*\))/\1/p')
  sign $key rsa$1e$2 pkcs1 ${hashes[$((turn % 3))]} "$n $e"
  sign $key rsa$1e$2 pss ${hashes[$(((turn + 1) % 3))]} "$n $e" -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest
  turn=$((turn + 1))
}
ec() {  # curve label point-bytes
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:$1 -out $2.pem 2>/dev/null
  local pt=$(openssl pkey -in $2.pem -pubout -outform DER | tail -c $3 | xxd -p -c 1000)
  for h in "${hashes[@]}"; do sign $2.pem $2 ecdsa $h "$pt -"; done
}
rsa 2048 65537
# A PSS signature whose salt (20 bytes) is not the hash length.
sign rsa2048_65537.pem rsa2048e65537 pss-salt20 sha256 "$(openssl rsa -in rsa2048_65537.pem -noout -modulus | sed 's/^Modulus=//') 10001" -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20
rsa 2048 3
rsa 2049 65537
rsa 3072 65537
rsa 4096 3
rsa 8192 65537
ec P-256 p256 65
ec P-384 p384 97
)SH";

TEST(VerifySignature, OpensslSignaturesVerifyAndAlteredOnesDoNot) {
  test::TempDir dir;
  const std::string fixtures = std::string(MOLTRAVINE_SOURCE_DIR) + "/tests/fixtures/crypto";
  auto r = test::run_peer("bash -c " + test::shell_quote(kOpensslScript) + " peer " +
                          test::shell_quote(dir.path().string()) + " " + test::shell_quote(fixtures));
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string text = "the signed bytes of a certificate";
  const std::vector<uint8_t> message(text.begin(), text.end());
  std::istringstream lines(r.output);
  std::string label, kind, hash, key_a, key_b, sig_hex;
  int count = 0;
  while (lines >> label >> kind >> hash) {
    lines >> key_a >> key_b >> sig_hex;
    const HashId h = hash == "sha256" ? kHashSha256 : hash == "sha384" ? kHashSha384 : kHashSha512;
    PublicKey key;
    SignatureKind k;
    if (label.starts_with("rsa")) {
      // openssl prints hexadecimal without a leading zero digit.
      key = rsa_key(key_a.size() % 2 ? "0" + key_a : key_a, key_b.size() % 2 ? "0" + key_b : key_b);
      k = kind == "pkcs1" ? SignatureKind::Pkcs1v15 : SignatureKind::Pss;
    } else {
      key = Ec{label == "p256" ? EcCurve::P256 : EcCurve::P384, from_hex(key_a)};
      k = SignatureKind::Ecdsa;
    }
    const std::string where = label + " " + kind + " " + hash;
    const auto sig = from_hex(sig_hex);
    ++count;
    if (kind == "pss-salt20") {
      // A salt shorter than the hash moves the 0x01 separator: refused.
      EXPECT_FALSE(verify_signature(key, k, h, message, sig)) << where;
      continue;
    }
    EXPECT_TRUE(verify_signature(key, k, h, message, sig)) << where;
    // Another hash, another message, a flipped byte anywhere: refused.
    EXPECT_FALSE(verify_signature(key, k, h == kHashSha256 ? kHashSha384 : kHashSha256, message, sig)) << where;
    auto other = message;
    other[0] ^= 1;
    EXPECT_FALSE(verify_signature(key, k, h, other, sig)) << where;
    for (size_t pos : {size_t{0}, sig.size() / 2, sig.size() - 1}) {
      auto flipped = sig;
      flipped[pos] ^= 0x01;
      EXPECT_FALSE(verify_signature(key, k, h, message, flipped)) << where << " byte " << pos;
    }
    if (kind == "pss") {
      // The same signature checked as PKCS#1 v1.5 fails, and the other way round below.
      EXPECT_FALSE(verify_signature(key, SignatureKind::Pkcs1v15, h, message, sig)) << where;
    }
    if (kind == "pkcs1") {
      EXPECT_FALSE(verify_signature(key, SignatureKind::Pss, h, message, sig)) << where;
    }
    if (k == SignatureKind::Ecdsa) {
      // Non-canonical DER of the same numbers: a long-form length, and r with an extra zero.
      auto parsed = parse_ecdsa_signature(sig);
      ASSERT_TRUE(parsed) << where;
      std::vector<uint8_t> long_form{0x30, 0x81, static_cast<uint8_t>(sig[1])};
      long_form.insert(long_form.end(), sig.begin() + 2, sig.end());
      if (sig[1] < 0x80) {
        EXPECT_FALSE(verify_signature(key, k, h, message, long_form)) << where;
      }
      std::vector<uint8_t> padded_r{0x02, static_cast<uint8_t>(parsed->r.size() + 2), 0x00, 0x00};
      padded_r.insert(padded_r.end(), parsed->r.begin(), parsed->r.end());
      std::vector<uint8_t> s_part{0x02, static_cast<uint8_t>(parsed->s.size() + (parsed->s[0] >= 0x80))};
      if (parsed->s[0] >= 0x80) s_part.push_back(0);
      s_part.insert(s_part.end(), parsed->s.begin(), parsed->s.end());
      std::vector<uint8_t> re{0x30, static_cast<uint8_t>(padded_r.size() + s_part.size())};
      re.insert(re.end(), padded_r.begin(), padded_r.end());
      re.insert(re.end(), s_part.begin(), s_part.end());
      EXPECT_FALSE(verify_signature(key, k, h, message, re)) << where;
    }
  }
  EXPECT_EQ(count, 6 * 2 + 1 + 2 * 3);
}

}  // namespace
}  // namespace moltravine::crypto
