#include "crypto/rsa.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/peer.hpp"
#include "support/wycheproof.hpp"
#include "crypto/internal/test_support.hpp"

namespace moltravine::crypto {
namespace {

using test::from_hex;
using test::to_hex;

// Odd moduli of the edge sizes with their exact byte length, a random s below each and
// s^e mod n from Python's own integers.
constexpr std::string_view kScript = R"PY(
import os
for bits in (2048, 2049, 3072, 4095, 4096, 8192):
    for e in (3, 65537, 4294967295):
        k = (bits + 7) // 8
        n = int.from_bytes(os.urandom(k), 'big') >> (8 * k - bits) | 1 << (bits - 1) | 1
        s = int.from_bytes(os.urandom(k), 'big') % n
        print(bits, e, n.to_bytes(k, 'big').hex(), s.to_bytes(k, 'big').hex(), pow(s, e, n).to_bytes(k, 'big').hex())
# Moduli whose low limbs are all ones: (n + 1) / 2 carries across limbs.
for bits, n in ((2048, 2**2048 - 1), (2049, 2**2049 - 2**128 - 1)):
    k = (bits + 7) // 8
    s = int.from_bytes(os.urandom(k), 'big') % n
    print(bits, 65537, n.to_bytes(k, 'big').hex(), s.to_bytes(k, 'big').hex(), pow(s, 65537, n).to_bytes(k, 'big').hex())
)PY";

struct RawCase {
  uint32_t bits;
  uint64_t e;
  std::string n, s, expected;
};

// The script's cases, run once for all the tests that read them.
const std::vector<RawCase>& python_cases() {
  static const std::vector<RawCase> cases = [] {
    std::vector<RawCase> out;
    auto r = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(kScript));
    EXPECT_EQ(r.status, 0);
    std::istringstream lines(r.output);
    RawCase c;
    while (lines >> c.bits >> c.e >> c.n >> c.s >> c.expected) out.push_back(c);
    return out;
  }();
  return cases;
}

TEST(RsaVerifyRaw, MatchesPythonIntegersAcrossSizesAndExponents) {
  int count = 0;
  for (const auto& [bits, e, n, s, expected] : python_cases()) {
    const Rsa key = test::rsa_key(n, {e});
    ASSERT_EQ(key.modulus_bits, bits);
    const auto m = rsa_verify_raw(key, from_hex(s));
    ASSERT_TRUE(m) << bits << " " << e;
    EXPECT_EQ(to_hex(*m), expected) << bits << " " << e;
    ++count;
  }
  EXPECT_EQ(count, 20);
}

TEST(RsaVerifyRaw, LengthAndRangeRefusals) {
  // A 2049-bit modulus: k = 257.
  for (const auto& [bits, e, n, s, expected] : python_cases()) {
    if (e != 65537 || (bits != 2048 && bits != 2049)) continue;
    const Rsa key = test::rsa_key(n, {e});
    const size_t k = (bits + 7) / 8;
    auto sig = from_hex(s);
    ASSERT_EQ(sig.size(), k);
    // One byte short or long.
    EXPECT_FALSE(rsa_verify_raw(key, std::span(sig).first(k - 1)));
    auto longer = sig;
    longer.insert(longer.begin(), 0);
    EXPECT_FALSE(rsa_verify_raw(key, longer));
    // The modulus itself and anything above it are refused; n - 1 gives n - 1 (odd e).
    auto n_bytes = from_hex(n);
    EXPECT_FALSE(rsa_verify_raw(key, n_bytes));
    if (n_bytes.back() >= 0xfe) continue;  // the all-ones moduli: n + 2 would wrap below
    auto above = n_bytes;
    above.back() += 2;
    EXPECT_FALSE(rsa_verify_raw(key, above));
    auto n_minus_1 = n_bytes;
    n_minus_1.back() -= 1;
    auto m = rsa_verify_raw(key, n_minus_1);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, n_minus_1);
    // Zero gives k zero bytes; a signature beginning with 0x00 below n is taken.
    auto zero = rsa_verify_raw(key, std::vector<uint8_t>(k, 0));
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, std::vector<uint8_t>(k, 0));
    std::vector<uint8_t> small(k, 0);
    small.back() = 2;
    auto two = rsa_verify_raw(key, small);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), k);
    if (bits == 2049) {
      EXPECT_LE((*m)[0], 1);
    }
  }
}

TEST(BigintFromBeBytes, DropsLeadingZerosAndPacksLimbs) {
  EXPECT_TRUE(bigint_from_be_bytes({}).empty());
  EXPECT_TRUE(bigint_from_be_bytes(std::vector<uint8_t>(9, 0)).empty());
  const std::vector<uint8_t> v{0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(bigint_from_be_bytes(v), (std::vector<uint64_t>{0x0203040506070809, 0x01}));
}

}  // namespace
}  // namespace moltravine::crypto
