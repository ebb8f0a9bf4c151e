#include "base/decimal.hpp"

#include <gtest/gtest.h>

namespace moltravine::base {
namespace {

TEST(NumberTextToU64, TakesPlusAndDigitsThatFit) {
  EXPECT_EQ(number_text_to_u64("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(number_text_to_u64("+7"), 7u);
  for (std::string_view bad : {"18446744073709551616", "-0", "1.0", "", "+", "++1", "1e2"})
    EXPECT_FALSE(number_text_to_u64(bad)) << bad;
}

}  // namespace
}  // namespace moltravine::base
