#include "crypto/aead.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "base/endian.hpp"
#include "crypto/internal/aead.hpp"
#include "crypto/internal/chacha_kernels.hpp"
#include "crypto/internal/processor.hpp"
#include "support/peer.hpp"
#include "support/wycheproof.hpp"

namespace moltravine::crypto {
namespace {

using test::from_hex;
using test::to_hex;

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The three ways a key can be made on this machine: everything the processor has, AES-NI with
// the bit-serial GHASH (as on a processor without PCLMULQDQ), and the portable path.
struct Path {
  const char* name;
  std::optional<detail::AesGcmPath> forced;  // empty: the processor's choice

  std::expected<AesGcmKey, InvalidKeyLength> gcm_key(std::span<const uint8_t> raw) const {
    return forced ? detail::aes_gcm_key_new_for_testing(raw, *forced) : aes_gcm_key_new(raw);
  }
  // The AES key of the same path.
  std::expected<AesKey, InvalidKeyLength> aes_key(std::span<const uint8_t> raw) const {
    if (!forced) return aes_key_new(raw);
    auto key = gcm_key(raw);
    if (!key) return std::unexpected(key.error());
    return std::move(key->aes);
  }
};

std::vector<Path> paths() {
  return {{"processor", std::nullopt},
          {"aesni-bitserial-ghash", detail::AesGcmPath::BitSerialGhash},
          {"portable", detail::AesGcmPath::Portable}};
}

TEST(Aes, PathsAreWhatTheFeaturesSay) {
  // The hardware paths must exist on this machine, or the comparisons below test nothing.
  ASSERT_TRUE(detail::hw_aes_capable() && detail::hw_clmul_ghash_capable());
  std::vector<uint8_t> key(16, 1);
  auto ps = paths();
  auto hw = ps[0].gcm_key(key);
  auto mixed = ps[1].gcm_key(key);
  auto portable = ps[2].gcm_key(key);
  ASSERT_TRUE(hw && mixed && portable);
  EXPECT_TRUE(hw->aes.hardware_round_keys);
  EXPECT_EQ(hw->ghash, 1);
  EXPECT_TRUE(mixed->aes.hardware_round_keys);
  EXPECT_EQ(mixed->ghash, 0);
  EXPECT_FALSE(portable->aes.hardware_round_keys);
  EXPECT_EQ(portable->ghash, 0);
  EXPECT_EQ(hw->h_high, portable->h_high);
  EXPECT_EQ(hw->h_low, portable->h_low);
}

uint8_t gf_multiply(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (; b; b >>= 1) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
  }
  return r;
}

// The S-box from its definition: the inverse in GF(2^8), then the affine map.
uint8_t reference_sbox(uint8_t x) {
  uint8_t inv = 0;
  for (int c = 1; c < 256 && x != 0; ++c) {
    if (gf_multiply(x, static_cast<uint8_t>(c)) == 1) inv = static_cast<uint8_t>(c);
  }
  uint8_t s = 0x63;
  for (int i = 0; i < 8; ++i) {
    int bit = ((inv >> i) ^ (inv >> ((i + 4) % 8)) ^ (inv >> ((i + 5) % 8)) ^ (inv >> ((i + 6) % 8)) ^
               (inv >> ((i + 7) % 8))) & 1;
    s = static_cast<uint8_t>(s ^ (bit << i));
  }
  return s;
}

TEST(Aes, SubWordIsTheSbox) {
  for (int x = 0; x < 256; x += 4) {
    uint32_t word = static_cast<uint32_t>(x) << 24 | static_cast<uint32_t>(x + 1) << 16 |
                    static_cast<uint32_t>(x + 2) << 8 | static_cast<uint32_t>(x + 3);
    uint32_t out = aes_sub_word(word);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ((out >> (24 - 8 * i)) & 0xff, reference_sbox(static_cast<uint8_t>(x + i))) << x + i;
    }
  }
}

TEST(Aes, Fips197Vectors) {
  struct Case {
    std::string_view key, plain, cipher;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
       "8ea2b7ca516745bfeafc49904b496089"},
      {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
  };
  for (const auto& path : paths()) {
    for (const auto& c : cases) {
      auto key = path.aes_key(from_hex(c.key));
      ASSERT_TRUE(key);
      // The same block in all four positions, so every lane of the four-block step is checked.
      std::array<uint8_t, 64> blocks;
      auto plain = from_hex(c.plain);
      for (int i = 0; i < 4; ++i) std::copy(plain.begin(), plain.end(), blocks.begin() + 16 * i);
      aes_encrypt4(*key, blocks);
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(to_hex(std::span(blocks).subspan(16 * i, 16)), c.cipher) << path.name << " " << c.key;
      }
    }
  }
  // The last round key of the FIPS 197 key-expansion example.
  auto key = paths()[0].aes_key(from_hex("2b7e151628aed2a6abf7158809cf4f3c"));
  ASSERT_TRUE(key && key->hardware_round_keys);
  ASSERT_EQ(key->hardware_round_keys->size(), 11u);
  EXPECT_EQ(to_hex(key->hardware_round_keys->back()), "d014f9a8c9ee2589e13f0cc8b6630ca6");
  auto key256 = aes_key_new(std::vector<uint8_t>(32, 0));
  ASSERT_TRUE(key256);
  EXPECT_EQ(key256->planes.size(), 15u);
}

TEST(Aes, AnAssignedKeyEncryptsAsTheKeyItWasGiven) {
  // Assignment wipes the keys it replaces: the kept key must be the new one, whole, and a copy's
  // source must keep its own.
  const auto block = [](const AesKey& key) {
    std::array<uint8_t, 64> blocks{};
    aes_encrypt4(key, blocks);
    return to_hex(std::span(blocks).first(16));
  };
  for (const auto& path : paths()) {
    auto a = path.aes_key(from_hex("000102030405060708090a0b0c0d0e0f"));
    auto b = path.aes_key(from_hex("2b7e151628aed2a6abf7158809cf4f3c000102030405060708090a0b0c0d0e0f"));
    ASSERT_TRUE(a && b);
    const std::string expected_b = block(*b);
    AesKey copied = *a;
    copied = *b;
    EXPECT_EQ(block(copied), expected_b) << path.name;
    EXPECT_EQ(block(*b), expected_b) << path.name;
    AesKey moved = *a;
    moved = std::move(copied);
    EXPECT_EQ(block(moved), expected_b) << path.name;
  }
}

TEST(Aes, RefusesOtherKeyLengths) {
  for (size_t n : {0u, 15u, 17u, 24u, 33u}) {
    auto key = aes_gcm_key_new(std::vector<uint8_t>(n, 7));
    ASSERT_FALSE(key) << n;
    EXPECT_EQ(error_name(key.error()), "InvalidKeyLength");
  }
}

TEST(Aes, AesniBlocksMatchTheBitslicedCipher) {
  std::mt19937 rng(3);
  auto raw = random_bytes(rng, 16);
  auto hw = paths()[0].aes_key(raw);
  auto sw = paths()[2].aes_key(raw);
  for (size_t n : {0u, 1u, 4u, 7u, 8u, 9u, 17u}) {
    auto data = random_bytes(rng, 16 * n + 64);
    auto expected = data;
    for (size_t off = 0; off < 16 * n; off += 64) {
      std::array<uint8_t, 64> chunk{};
      size_t take = std::min<size_t>(64, 16 * n - off);
      std::copy_n(expected.begin() + static_cast<std::ptrdiff_t>(off), take, chunk.begin());
      aes_encrypt4(*sw, chunk);
      std::copy_n(chunk.begin(), take, expected.begin() + static_cast<std::ptrdiff_t>(off));
    }
    aesni_encrypt_blocks(*hw->hardware_round_keys, std::span(data).first(16 * n));
    EXPECT_EQ(data, expected) << n;
  }
}

// Random AEAD cases sealed here on every path and by Python's `cryptography`; each also opens.
struct AeadCase {
  std::vector<uint8_t> key, nonce, header, plain;
};

std::vector<AeadCase> random_cases(std::mt19937& rng, size_t key_size, bool mixed_key_sizes) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; n += (n < 140 ? 1 : 7)) lengths.push_back(n);
  for (size_t n : {511u, 512u, 1000u, 4096u, 16384u, 16385u + 15u}) lengths.push_back(n);
  std::vector<AeadCase> cases;
  for (size_t n : lengths) {
    size_t ks = mixed_key_sizes && (rng() & 1) ? 32 : key_size;
    cases.push_back({random_bytes(rng, ks), random_bytes(rng, 12), random_bytes(rng, 5), random_bytes(rng, n)});
  }
  return cases;
}

std::vector<std::string> python_seal(const char* cipher, const std::vector<AeadCase>& cases) {
  std::string input;
  for (const auto& c : cases) {
    input += to_hex(c.key) + " " + to_hex(c.nonce) + " " + (c.header.empty() ? "-" : to_hex(c.header)) + " " +
             (c.plain.empty() ? "-" : to_hex(c.plain)) + "\n";
  }
  const std::string script = std::string(
                                 "import sys\n"
                                 "from cryptography.hazmat.primitives.ciphers.aead import ") +
                             cipher +
                             "\n"
                             "for line in sys.stdin:\n"
                             "  k,n,a,p=line.split()\n"
                             "  p=b'' if p=='-' else bytes.fromhex(p)\n"
                             "  a=b'' if a=='-' else bytes.fromhex(a)\n"
                             "  print(" +
                             cipher + "(bytes.fromhex(k)).encrypt(bytes.fromhex(n),p,a).hex())\n";
  auto r = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(script), input);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> out;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) out.push_back(line);
  EXPECT_EQ(out.size(), cases.size());
  return out;
}

TEST(AesGcm, AgreesWithPythonOnEveryPath) {
  std::mt19937 rng(21);
  auto cases = random_cases(rng, 16, true);
  auto expected = python_seal("AESGCM", cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (const auto& path : paths()) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      auto key = path.gcm_key(c.key);
      ASSERT_TRUE(key);
      AeadNonce nonce(c.nonce.data(), 12);
      RecordHeader header(c.header.data(), 5);
      auto data = c.plain;
      auto tag = aes_gcm_seal(*key, nonce, header, data);
      ASSERT_TRUE(tag);
      EXPECT_EQ(to_hex(data) + to_hex(*tag), expected[i]) << path.name << " length " << c.plain.size();
      EXPECT_EQ(aes_gcm_tag(*key, nonce, header, data), *tag);
      ASSERT_TRUE(aes_gcm_open(*key, nonce, header, data, *tag)) << path.name << " length " << c.plain.size();
      EXPECT_EQ(data, c.plain);
    }
  }
}

TEST(AesGcm, RefusesTamperingAndLeavesTheBuffer) {
  std::mt19937 rng(8);
  auto raw = random_bytes(rng, 16);
  auto nonce = random_bytes(rng, 12);
  auto header = random_bytes(rng, 5);
  for (const auto& path : paths()) {
    auto key = path.gcm_key(raw);
    for (size_t n : {1u, 17u, 200u}) {
      auto data = random_bytes(rng, n);
      auto tag = *aes_gcm_seal(*key, AeadNonce(nonce.data(), 12), RecordHeader(header.data(), 5), data);
      const auto sealed = data;
      for (int what = 0; what < 3; ++what) {
        auto t = tag;
        auto h = header;
        auto d = sealed;
        if (what == 0) t[rng() % 16] ^= static_cast<uint8_t>(1 << (rng() % 8));
        if (what == 1) d[rng() % n] ^= static_cast<uint8_t>(1 << (rng() % 8));
        if (what == 2) h[rng() % 5] ^= static_cast<uint8_t>(1 << (rng() % 8));
        const auto before = d;
        auto r = aes_gcm_open(*key, AeadNonce(nonce.data(), 12), RecordHeader(h.data(), 5), d, t);
        ASSERT_FALSE(r) << path.name;
        EXPECT_EQ(r.error(), AeadError::Authentication);
        EXPECT_EQ(d, before) << path.name;
      }
    }
  }
  EXPECT_EQ(error_name(AeadError::Authentication), "Authentication");
  EXPECT_EQ(error_name(AeadError::TooLong), "TooLong");
}

TEST(AesGcm, RefusesDataPastTheLimitBeforeTouchingIt) {
  // The length rule is checked before any byte is read, so a span that only claims the size
  // is enough (it is never dereferenced).
  auto key = aes_gcm_key_new(std::vector<uint8_t>(16, 1));
  uint8_t nonce[12] = {}, header[5] = {}, tag[16] = {};
  std::span<uint8_t> huge(static_cast<uint8_t*>(nullptr), kAesGcmMaxBytes + 1);
  auto sealed = aes_gcm_seal(*key, nonce, header, huge);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), AeadError::TooLong);
  auto opened = aes_gcm_open(*key, nonce, header, huge, tag);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), AeadError::TooLong);
  EXPECT_EQ(kAesGcmMaxBytes, 68719476704u);
}

// Wycheproof AES-GCM through the general-length entry points, on every path. Skipped: nonces
// that are not 12 bytes (ivSize other than 96), which a record nonce never is. 24-byte keys must
// be refused.
TEST(AesGcm, Wycheproof) {
  auto cases =
      test::load_wycheproof("aes_gcm_test.json", {"g.ivSize", "g.keySize", "key", "iv", "aad", "msg", "ct", "tag"});
  size_t checked = 0, refused_keys = 0;
  for (const auto& path : paths()) {
    for (const auto& c : cases) {
      if (c.fields[0] != "96") continue;
      const std::string id = std::string(path.name) + " tcId " + std::to_string(c.id);
      auto key = path.gcm_key(from_hex(c.fields[2]));
      if (c.fields[1] == "192") {
        EXPECT_FALSE(key) << id;
        ++refused_keys;
        continue;
      }
      ASSERT_TRUE(key) << id;
      auto nonce = from_hex(c.fields[3]);
      auto aad = from_hex(c.fields[4]);
      auto msg = from_hex(c.fields[5]);
      auto ct = from_hex(c.fields[6]);
      auto tag = from_hex(c.fields[7]);
      ASSERT_EQ(tag.size(), 16u) << id;
      auto data = ct;
      auto opened = detail::aes_gcm_open_any(*key, AeadNonce(nonce.data(), 12), aad, data,
                                             std::span<const uint8_t, 16>(tag.data(), 16));
      if (c.result == "valid") {
        ASSERT_TRUE(opened) << id;
        EXPECT_EQ(data, msg) << id;
        auto sealed = msg;
        auto t = detail::aes_gcm_seal_any(*key, AeadNonce(nonce.data(), 12), aad, sealed);
        ASSERT_TRUE(t) << id;
        EXPECT_EQ(to_hex(sealed) + to_hex(*t), c.fields[6] + c.fields[7]) << id;
        if (aad.size() == 5) {
          auto again = msg;
          EXPECT_EQ(aes_gcm_seal(*key, AeadNonce(nonce.data(), 12), RecordHeader(aad.data(), 5), again), t) << id;
        }
      } else {
        EXPECT_FALSE(opened) << id;
        EXPECT_EQ(data, ct) << id;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 3 * 133u);
  EXPECT_GT(refused_keys, 0u);
}

// ---- ChaCha20-Poly1305 ----

TEST(ChaCha20, BlocksAgreeWithPython) {
  std::mt19937 rng(4);
  std::string input, ours;
  for (int i = 0; i < 20; ++i) {
    auto key = random_bytes(rng, 32);
    auto nonce = random_bytes(rng, 12);
    uint32_t counter = i == 0 ? 0 : i == 1 ? 0xffffffffu : static_cast<uint32_t>(rng());
    auto block = chacha20_block(ChaChaKey(key.data(), 32), counter, AeadNonce(nonce.data(), 12));
    uint8_t counter_le[4] = {static_cast<uint8_t>(counter), static_cast<uint8_t>(counter >> 8),
                             static_cast<uint8_t>(counter >> 16), static_cast<uint8_t>(counter >> 24)};
    input += to_hex(key) + " " + to_hex(counter_le) + to_hex(nonce) + "\n";
    ours += to_hex(block) + "\n";
  }
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms\n"
      "for line in sys.stdin:\n"
      "  k,n=line.split()\n"
      "  e=Cipher(algorithms.ChaCha20(bytes.fromhex(k),bytes.fromhex(n)),mode=None).encryptor()\n"
      "  print(e.update(bytes(64)).hex())\n";
  auto r = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(script), input);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(ours, r.output);
}

TEST(ChaCha20, Rfc8439BlockVector) {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  const auto nonce = from_hex("000000090000004a00000000");
  EXPECT_EQ(to_hex(chacha20_block(key, 1, AeadNonce(nonce.data(), 12))),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

TEST(ChaCha20Poly1305, AgreesWithPython) {
  std::mt19937 rng(33);
  auto cases = random_cases(rng, 32, false);
  auto expected = python_seal("ChaCha20Poly1305", cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ChaChaKey key(c.key.data(), 32);
    AeadNonce nonce(c.nonce.data(), 12);
    RecordHeader header(c.header.data(), 5);
    auto data = c.plain;
    auto tag = chacha20_poly1305_seal(key, nonce, header, data);
    ASSERT_TRUE(tag);
    EXPECT_EQ(to_hex(data) + to_hex(*tag), expected[i]) << "length " << c.plain.size();
    EXPECT_EQ(chacha20_poly1305_tag(key, nonce, header, data), *tag);
    ASSERT_TRUE(chacha20_poly1305_open(key, nonce, header, data, *tag)) << "length " << c.plain.size();
    EXPECT_EQ(data, c.plain);
  }
}

TEST(ChaCha20Poly1305, RefusesTamperingAndLeavesTheBuffer) {
  std::mt19937 rng(9);
  auto raw = random_bytes(rng, 32);
  auto nonce = random_bytes(rng, 12);
  auto header = random_bytes(rng, 5);
  ChaChaKey key(raw.data(), 32);
  for (size_t n : {0u, 1u, 64u, 129u}) {
    auto data = random_bytes(rng, n);
    auto tag = *chacha20_poly1305_seal(key, AeadNonce(nonce.data(), 12), RecordHeader(header.data(), 5), data);
    for (int what = 0; what < 3; ++what) {
      if (what == 1 && n == 0) continue;
      auto t = tag;
      auto h = header;
      auto d = data;
      if (what == 0) t[rng() % 16] ^= static_cast<uint8_t>(1 << (rng() % 8));
      if (what == 1) d[rng() % n] ^= static_cast<uint8_t>(1 << (rng() % 8));
      if (what == 2) h[rng() % 5] ^= static_cast<uint8_t>(1 << (rng() % 8));
      const auto before = d;
      auto r = chacha20_poly1305_open(key, AeadNonce(nonce.data(), 12), RecordHeader(h.data(), 5), d, t);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), AeadError::Authentication);
      EXPECT_EQ(d, before);
    }
  }
  std::span<uint8_t> huge(static_cast<uint8_t*>(nullptr), kChaCha20Poly1305MaxBytes + 1);
  auto sealed = chacha20_poly1305_seal(key, AeadNonce(nonce.data(), 12), RecordHeader(header.data(), 5), huge);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), AeadError::TooLong);
  EXPECT_EQ(kChaCha20Poly1305MaxBytes, 274877906880u);
}

struct ChaChaBuild {
  const char* name;
  detail::ChaChaKernel kernel;
};
constexpr ChaChaBuild kAllChaChaBuilds[] = {{"portable", detail::ChaChaKernel::Portable},
                                            {"avx2", detail::ChaChaKernel::Avx2},
                                            {"avx512", detail::ChaChaKernel::Avx512}};

// The kernels this processor can run: calling one it lacks would stop the test on an illegal
// instruction rather than fail it.
std::vector<ChaChaBuild> chacha_builds_here() {
  std::vector<ChaChaBuild> builds;
  for (const auto& build : kAllChaChaBuilds) {
    if (build.kernel == detail::ChaChaKernel::Avx2 && !detail::hw_avx2_capable()) continue;
    if (build.kernel == detail::ChaChaKernel::Avx512 && !detail::hw_avx512_capable()) continue;
    builds.push_back(build);
  }
  return builds;
}

// Wycheproof ChaCha20-Poly1305 (its first case is RFC 8439's AEAD example) through the
// general-length entry points and through every kernel. Skipped: nonces that are not 12 bytes
// (ivSize other than 96), which this AEAD does not take.
TEST(ChaCha20Poly1305, Wycheproof) {
  size_t checked = 0;
  for (const auto& c : test::load_wycheproof("chacha20_poly1305_test.json",
                                             {"g.ivSize", "key", "iv", "aad", "msg", "ct", "tag"})) {
    if (c.fields[0] != "96") continue;
    const std::string id = "tcId " + std::to_string(c.id);
    auto key = from_hex(c.fields[1]);
    auto nonce = from_hex(c.fields[2]);
    auto aad = from_hex(c.fields[3]);
    auto msg = from_hex(c.fields[4]);
    auto ct = from_hex(c.fields[5]);
    auto tag = from_hex(c.fields[6]);
    auto data = ct;
    auto opened = detail::chacha20_poly1305_open_any(ChaChaKey(key.data(), 32), AeadNonce(nonce.data(), 12), aad,
                                                     data, std::span<const uint8_t, 16>(tag.data(), 16));
    if (c.result == "valid") {
      ASSERT_TRUE(opened) << id;
      EXPECT_EQ(data, msg) << id;
      auto sealed = msg;
      auto t = detail::chacha20_poly1305_seal_any(ChaChaKey(key.data(), 32), AeadNonce(nonce.data(), 12), aad, sealed);
      ASSERT_TRUE(t) << id;
      EXPECT_EQ(to_hex(sealed) + to_hex(*t), c.fields[5] + c.fields[6]) << id;
      for (const auto& build : chacha_builds_here()) {
        auto again = ct;
        ASSERT_TRUE(detail::chacha20_poly1305_open_for_testing(build.kernel, ChaChaKey(key.data(), 32),
                                                               AeadNonce(nonce.data(), 12), aad, again,
                                                               std::span<const uint8_t, 16>(tag.data(), 16)))
            << build.name << " " << id;
        EXPECT_EQ(again, msg) << build.name << " " << id;
        EXPECT_EQ(detail::chacha20_poly1305_seal_for_testing(build.kernel, ChaChaKey(key.data(), 32),
                                                             AeadNonce(nonce.data(), 12), aad, again),
                  t)
            << build.name << " " << id;
        EXPECT_EQ(again, ct) << build.name << " " << id;
      }
      if (aad.size() == 5) {
        auto again = msg;
        EXPECT_EQ(chacha20_poly1305_seal(ChaChaKey(key.data(), 32), AeadNonce(nonce.data(), 12),
                                         RecordHeader(aad.data(), 5), again),
                  t)
            << id;
      }
    } else {
      EXPECT_FALSE(opened) << id;
      EXPECT_EQ(data, ct) << id;
      for (const auto& build : chacha_builds_here()) {
        auto again = ct;
        EXPECT_FALSE(detail::chacha20_poly1305_open_for_testing(build.kernel, ChaChaKey(key.data(), 32),
                                                                AeadNonce(nonce.data(), 12), aad, again,
                                                                std::span<const uint8_t, 16>(tag.data(), 16)))
            << build.name << " " << id;
        EXPECT_EQ(again, ct) << build.name << " " << id;
      }
    }
    ++checked;
  }
  EXPECT_EQ(checked, 316u);
}

// ---- ChaCha20-Poly1305 kernels ----

TEST(ChaCha20Poly1305, VectorKernelsRunHere) {
  // Without AVX2 the comparisons below would check the portable kernels only.
  ASSERT_TRUE(detail::hw_avx2_capable());
}

TEST(ChaCha20Poly1305, Avx512KernelRunsHere) {
  // Many x86-64 processors lack AVX-512; there the comparisons leave its kernel out, and say so here.
  if (!detail::hw_avx512_capable()) GTEST_SKIP() << "this processor has no AVX-512: its kernel is not compared";
}

// Lengths on both sides of every step of every kernel: ChaCha20 groups of 4, 8 and 16 blocks
// (256, 512 and 1024 bytes), Poly1305 groups of 4 and 8 blocks and the 16 and 32 blocks below which
// a vector kernel leaves the blocks to the next one; then random lengths up to several KiB.
std::vector<size_t> kernel_lengths(std::mt19937& rng) {
  std::set<size_t> n;
  for (size_t i = 0; i <= 130; ++i) n.insert(i);
  for (size_t step : {64u, 256u, 512u, 1024u}) {
    for (size_t k = 1; k * step <= 4096; ++k) n.insert({k * step - 1, k * step, k * step + 1});
  }
  for (size_t blocks : {15u, 16u, 17u, 31u, 32u, 33u, 36u, 63u, 64u, 65u}) {
    n.insert({16 * blocks - 16, 16 * blocks - 1, 16 * blocks, 16 * blocks + 1});
  }
  for (int i = 0; i < 40; ++i) n.insert(rng() % 6000);
  n.insert({16384u, 16385u});
  return {n.begin(), n.end()};
}

TEST(ChaCha20Poly1305, EveryKernelAgreesWithPython) {
  std::mt19937 rng(37);
  std::vector<AeadCase> cases;
  for (size_t n : kernel_lengths(rng)) {
    // Long additional data goes through the vector Poly1305 kernels too.
    const size_t aad_sizes[] = {0, 5, 12, 300, 700};
    cases.push_back(
        {random_bytes(rng, 32), random_bytes(rng, 12), random_bytes(rng, aad_sizes[rng() % 5]), random_bytes(rng, n)});
  }
  auto expected = python_seal("ChaCha20Poly1305", cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (const auto& build : chacha_builds_here()) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const std::string what = std::string(build.name) + " length " + std::to_string(c.plain.size()) + " aad " +
                               std::to_string(c.header.size());
      ChaChaKey key(c.key.data(), 32);
      AeadNonce nonce(c.nonce.data(), 12);
      auto data = c.plain;
      auto tag = detail::chacha20_poly1305_seal_for_testing(build.kernel, key, nonce, c.header, data);
      ASSERT_TRUE(tag) << what;
      EXPECT_EQ(to_hex(data) + to_hex(*tag), expected[i]) << what;
      const auto sealed = data;
      auto wrong = *tag;
      wrong[i % 16] ^= 0x80;
      auto refused = detail::chacha20_poly1305_open_for_testing(build.kernel, key, nonce, c.header, data, wrong);
      ASSERT_FALSE(refused) << what;
      EXPECT_EQ(data, sealed) << what;
      ASSERT_TRUE(detail::chacha20_poly1305_open_for_testing(build.kernel, key, nonce, c.header, data, *tag)) << what;
      EXPECT_EQ(data, c.plain) << what;
    }
  }
}

// A 130-bit value h0 + h1·2^64 + h2·2^128 below 2(2^130 - 5), reduced modulo 2^130 - 5.
std::array<uint64_t, 3> reduce_mod_p(uint64_t h0, uint64_t h1, uint64_t h2) {
  unsigned __int128 t = static_cast<unsigned __int128>(h0) + 5;
  const uint64_t g0 = static_cast<uint64_t>(t);
  t = static_cast<unsigned __int128>(h1) + static_cast<uint64_t>(t >> 64);
  const uint64_t g1 = static_cast<uint64_t>(t);
  const uint64_t g2 = h2 + static_cast<uint64_t>(t >> 64);
  if (g2 >= 4) return {g0, g1, g2 - 4};
  return {h0, h1, h2};
}

// The single-block step's limbs as a reduced value.
std::array<uint64_t, 3> limbs_value(const Poly1305Limbs& st) {
  uint64_t l[5];
  for (int i = 0; i < 5; ++i) l[i] = st.h[i];
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 4; ++i) {
      l[i + 1] += l[i] >> 26;
      l[i] &= 0x3ffffff;
    }
    l[0] += (l[4] >> 26) * 5;
    l[4] &= 0x3ffffff;
  }
  return reduce_mod_p(l[0] | (l[1] << 26) | (l[2] << 52), (l[2] >> 12) | (l[3] << 14) | (l[4] << 40), l[4] >> 24);
}

// Each Poly1305 kernel, at the edges of its limbs (the largest clamped multiplier, blocks of all
// ones, an accumulator carried over from the blocks before) and on random values, gives the value
// modulo 2^130 - 5 that `poly1305_blocks`, one block at a time, gives.
TEST(Poly1305, KernelsAgreeWithTheBlockStep) {
  using detail::Poly1305State;
  const std::pair<const char*, detail::Poly1305Absorb> kernels[] = {{"portable", detail::poly1305_absorb_portable},
                                                                    {"avx2", detail::poly1305_absorb_avx2},
                                                                    {"avx512", detail::poly1305_absorb_avx512}};
  std::mt19937 rng(12);
  for (int trial = 0; trial < 12; ++trial) {
    const bool edge = trial < 4;
    std::vector<uint8_t> r_bytes = edge ? std::vector<uint8_t>(16, 0xff) : random_bytes(rng, 16);
    Poly1305State start;
    start.r[0] = base::load_le64(r_bytes.data()) & 0x0ffffffc0fffffffULL;
    start.r[1] = base::load_le64(r_bytes.data() + 8) & 0x0ffffffc0ffffffcULL;
    Poly1305Limbs reference;
    const unsigned __int128 r = start.r[0] | static_cast<unsigned __int128>(start.r[1]) << 64;
    for (int i = 0; i < 5; ++i) reference.r[i] = static_cast<uint32_t>(r >> (26 * i)) & 0x3ffffff;
    std::vector<Poly1305State> states(std::size(kernels), start);
    // Runs of block counts across every kernel's thresholds and group sizes, one after another.
    for (size_t count : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 40u, 64u, 100u, 257u}) {
      auto blocks = edge ? std::vector<uint8_t>(16 * count, 0xff) : random_bytes(rng, 16 * count);
      for (size_t b = 0; b < count; ++b) poly1305_blocks(reference, std::span<const uint8_t, 16>(&blocks[16 * b], 16), 1);
      for (size_t k = 0; k < std::size(kernels); ++k) {
        kernels[k].second(states[k], blocks.data(), count);
        EXPECT_LT(states[k].h[2], 5u) << kernels[k].first;
        EXPECT_EQ(reduce_mod_p(states[k].h[0], states[k].h[1], states[k].h[2]), limbs_value(reference))
            << kernels[k].first << " trial " << trial << " count " << count;
      }
    }
  }
}

}  // namespace
}  // namespace moltravine::crypto
