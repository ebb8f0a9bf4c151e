/*
 * Checks HMAC-SHA-256 and HKDF-SHA-256 against Python's hmac module, the openssl command, Python's
 * cryptography package, the RFC 5869 vectors and Wycheproof files. Random inputs come from
 * fixed-seed mt19937, so every run sees the same cases. Each peer test writes one stdin line per
 * case and runs the peer once. It then compares the peer's whole output with the concatenation of
 * its own hex results, so both sides must keep the same case order.
 */
#include "crypto/hmac.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "support/peer.hpp"
#include "support/wycheproof.hpp"

namespace moltravine::crypto {
namespace {

using test::from_hex;
using test::to_hex;

// Keeps the low 8 bits of each draw.
std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Views the characters as bytes without copying; the span is valid only while `s`'s storage lives,
// as string literals here do.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Hmac, AgreesWithPythonAcrossKeyAndMessageLengths) {
  std::mt19937 rng(7);
  // 63, 64 and 65 sit on the 64-byte block that decides whether a key is used as is or hashed.
  const size_t key_lengths[] = {0, 1, 16, 32, 63, 64, 65, 100, 200};
  // The inner hash sees 64 + m bytes plus 9 of padding. So m = 55 fits two blocks (128 bytes)
  // while m = 56 needs a third, and 119/120 is the same edge one block later.
  const size_t message_lengths[] = {0, 1, 55, 56, 64, 119, 120, 1000};
  std::string input, ours;
  for (size_t k : key_lengths) {
    for (size_t m : message_lengths) {
      auto key = random_bytes(rng, k);
      auto message = random_bytes(rng, m);
      // An empty hex field would vanish in Python's split(), so "-" stands for empty and the
      // script maps it back to b''.
      input += (key.empty() ? "-" : to_hex(key)) + " " + (message.empty() ? "-" : to_hex(message)) + "\n";
      // Fed in two pieces to exercise the streaming form as well.
      HmacSha256 state = hmac_sha256_new(key);
      // m / 3 splits m = 1 into an empty piece and 1 byte, and m = 1000 into 333 and 667.
      ASSERT_TRUE(hmac_sha256_update(state, std::span(message).first(m / 3)));
      ASSERT_TRUE(hmac_sha256_update(state, std::span(message).subspan(m / 3)));
      auto tag = hmac_sha256_finish(state);
      EXPECT_EQ(tag, hmac_sha256(key, message));
      ours += to_hex(tag) + "\n";
    }
  }
  const std::string script =
      "import hmac,hashlib,sys\n"
      "for line in sys.stdin:\n"
      "  k,m=[b'' if x=='-' else bytes.fromhex(x) for x in line.split()]\n"
      "  print(hmac.new(k,m,hashlib.sha256).hexdigest())\n";
  auto r = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(script), input);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(ours, r.output);
}

TEST(Hmac, AgreesWithOpenssl) {
  std::mt19937 rng(11);
  for (size_t k : {1u, 64u, 65u, 131u}) {
    auto key = random_bytes(rng, k);
    auto message = random_bytes(rng, 300);
    // With -r, openssl prints the hex tag first, so only the first 64 characters are compared.
    auto r = test::run_peer("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + to_hex(key) + " -r",
                            std::string(message.begin(), message.end()));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output.substr(0, 64), to_hex(hmac_sha256(key, message))) << "key length " << k;
  }
}

TEST(Hmac, KeyBlockRules) {
  // A 64-byte key is used as it is; a longer key is replaced by its SHA-256; the empty key is a
  // block of zeros, the same as a key of 64 zero bytes.
  std::vector<uint8_t> long_key(65, 0x5a);
  auto hashed = *sha256_digest(long_key);
  EXPECT_EQ(hmac_sha256(long_key, bytes("m")), hmac_sha256(hashed, bytes("m")));
  std::vector<uint8_t> zeros(64, 0);
  EXPECT_EQ(hmac_sha256({}, bytes("m")), hmac_sha256(zeros, bytes("m")));
  std::vector<uint8_t> key64(64, 0x11);
  // A key of exactly 64 bytes is not hashed, so its tag must differ from the tag under its digest.
  EXPECT_NE(hmac_sha256(key64, bytes("m")), hmac_sha256(*sha256_digest(key64), bytes("m")));
}

// Wycheproof HMAC-SHA-256: only the groups with full 32-byte tags apply; the truncated-tag groups
// (tagSize 128) describe a MAC shape this library does not offer.
TEST(Hmac, Wycheproof) {
  size_t checked = 0;
  for (const auto& c : test::load_wycheproof("hmac_sha256_test.json", {"g.tagSize", "key", "msg", "tag"})) {
    // tagSize counts bits: "256" is a full 32-byte tag.
    if (c.fields[0] != "256") continue;
    auto tag = hmac_sha256(from_hex(c.fields[1]), from_hex(c.fields[2]));
    // For an invalid case the computed tag must not match the file's tag.
    bool matches = to_hex(tag) == c.fields[3];
    EXPECT_EQ(matches, c.result == "valid") << "tcId " << c.id;
    ++checked;
  }
  // The fixed count catches a filter or file that silently drops or adds cases.
  EXPECT_EQ(checked, 87u);
}

struct HkdfVector {
  std::string_view ikm, salt, info;
  size_t length;
  std::string_view prk, okm;
};

// Both ends are inclusive: 0x00 to 0x4f gives 80 bytes.
std::string sequence_hex(int first, int last) {
  std::vector<uint8_t> v;
  for (int i = first; i <= last; ++i) v.push_back(static_cast<uint8_t>(i));
  return to_hex(v);
}

TEST(Hkdf, Rfc5869Vectors) {
  const std::string ikm2 = sequence_hex(0x00, 0x4f), salt2 = sequence_hex(0x60, 0xaf), info2 = sequence_hex(0xb0, 0xff);
  const HkdfVector vectors[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {ikm2, salt2, info2, 82, "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& v : vectors) {
    auto prk = hkdf_extract(from_hex(v.salt), from_hex(v.ikm));
    EXPECT_EQ(to_hex(prk), v.prk);
    auto okm = hkdf_expand(prk, from_hex(v.info), v.length);
    ASSERT_TRUE(okm);
    EXPECT_EQ(to_hex(*okm), v.okm);
  }
}

TEST(Hkdf, EdgeLengths) {
  std::vector<uint8_t> zero_salt(32, 0);
  auto ikm = from_hex("0102030405");
  // An empty salt must act as 32 zero bytes, one hash length.
  EXPECT_EQ(hkdf_extract({}, ikm), hkdf_extract(zero_salt, ikm));
  auto prk = hkdf_extract({}, ikm);
  // 8160 = 255 × 32, the longest HKDF-SHA-256 output.
  auto full = hkdf_expand(prk, {}, 8160);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 8160u);
  // Each shorter output must be a prefix of the longest. 0 gives empty, and 32/33 and 64 cross
  // output-block edges.
  for (size_t n : {0u, 1u, 32u, 33u, 64u, 100u}) {
    auto part = hkdf_expand(prk, {}, n);
    ASSERT_TRUE(part);
    EXPECT_EQ(*part, std::vector<uint8_t>(full->begin(), full->begin() + static_cast<std::ptrdiff_t>(n)));
  }
  // One byte over the limit must fail, not truncate.
  auto too_long = hkdf_expand(prk, {}, 8161);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(error_name(too_long.error()), "OutputTooLong");
}

TEST(Hkdf, AgreesWithPythonCryptography) {
  std::mt19937 rng(5);
  std::string input, ours;
  for (int i = 0; i < 40; ++i) {
    // Salt is empty in about a third of cases, and also whenever the second draw is a multiple of
    // 100.
    auto salt = random_bytes(rng, rng() % 3 == 0 ? 0 : rng() % 100);
    // ikm has at least 1 byte, so it never needs the "-" marker.
    auto ikm = random_bytes(rng, 1 + rng() % 80);
    auto info = random_bytes(rng, rng() % 40);
    size_t length = 1 + rng() % 300;
    input += (salt.empty() ? "-" : to_hex(salt)) + " " + to_hex(ikm) + " " + (info.empty() ? "-" : to_hex(info)) +
             " " + std::to_string(length) + "\n";
    // Lengths stay at most 300, so the result is dereferenced without a check.
    ours += to_hex(*hkdf_expand(hkdf_extract(salt, ikm), info, length)) + "\n";
  }
  // A "-" salt becomes None, which the cryptography package treats like the zero salt used here. A
  // "-" info becomes b''.
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
      "for line in sys.stdin:\n"
      "  s,k,i,n=line.split()\n"
      "  h=lambda x: None if x=='-' else bytes.fromhex(x)\n"
      "  info=h(i) or b''\n"
      "  print(HKDF(algorithm=hashes.SHA256(),length=int(n),salt=h(s),info=info).derive(h(k)).hex())\n";
  auto r = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(script), input);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(ours, r.output);
}

// Wycheproof HKDF-SHA-256: every case applies; the invalid ones ask for more than 8160 bytes.
TEST(Hkdf, Wycheproof) {
  size_t checked = 0;
  for (const auto& c : test::load_wycheproof("hkdf_sha256_test.json", {"salt", "ikm", "info", "size", "okm"})) {
    auto prk = hkdf_extract(from_hex(c.fields[0]), from_hex(c.fields[1]));
    // Invalid cases ask for more than 8160 bytes and must come back empty.
    auto okm = hkdf_expand(prk, from_hex(c.fields[2]), std::stoul(c.fields[3]));
    if (c.result == "valid") {
      ASSERT_TRUE(okm) << "tcId " << c.id;
      EXPECT_EQ(to_hex(*okm), c.fields[4]) << "tcId " << c.id;
    } else {
      EXPECT_FALSE(okm) << "tcId " << c.id;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 86u);
}

}  // namespace
}  // namespace moltravine::crypto
