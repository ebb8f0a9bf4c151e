#include "crypto/ct_mask.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/secret.hpp"

namespace moltravine::crypto {
namespace {

TEST(ConstantTimeEqual, AnyDifferingByteOrLengthIsUnequal) {
  const std::vector<uint8_t> base(33, 0x5A);
  EXPECT_TRUE(constant_time_equal(base, base));
  EXPECT_TRUE(constant_time_equal({}, {}));
  for (size_t at = 0; at < base.size(); ++at) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
      auto other = base;
      other[at] ^= flip;
      EXPECT_FALSE(constant_time_equal(base, other)) << "byte " << at << " flip " << int(flip);
    }
  }
  EXPECT_FALSE(constant_time_equal(base, std::span(base).first(32)));
  EXPECT_FALSE(constant_time_equal({}, base));
}

TEST(ConstantTimeAllZero, OnlyZerosPass) {
  std::vector<uint8_t> zeros(32, 0);
  EXPECT_TRUE(constant_time_all_zero(zeros));
  EXPECT_TRUE(constant_time_all_zero({}));
  for (size_t at = 0; at < zeros.size(); ++at) {
    auto other = zeros;
    other[at] = 0x40;
    EXPECT_FALSE(constant_time_all_zero(other)) << at;
  }
}

TEST(SecretBytes, WipeEmptiesAndMoveHandsOver) {
  const std::vector<uint8_t> key = {1, 2, 3, 4};
  SecretBytes secret(key);
  ASSERT_EQ(secret.size(), 4u);
  SecretBytes moved(std::move(secret));
  EXPECT_EQ(std::vector<uint8_t>(moved.view().begin(), moved.view().end()), key);
  moved.wipe();
  EXPECT_TRUE(moved.empty());
  std::string token = "secret-token";
  wipe_secret_text(token);
  EXPECT_TRUE(token.empty());
}

}  // namespace
}  // namespace moltravine::crypto
