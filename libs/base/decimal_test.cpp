#include "base/decimal.hpp"

#include <gtest/gtest.h>

namespace moltravine::base {
namespace {

TEST(IsDecimalText, SignDigitsFractionExponent) {
  struct Case {
    std::string_view text;
    bool decimal;
  };
  const Case cases[] = {
      {"0", true},     {"-12", true},   {"+1.5", true},  {".5", true},     {"5.", true},    {"1e3", true},
      {"1E+3", true},  {"-.5e-7", true}, {"", false},    {".", false},     {"+", false},    {"-.", false},
      {"1e", false},   {"1e+", false},  {"e3", false},   {"1.2.3", false}, {"1 ", false},   {" 1", false},
      {"0x1", false},  {"++1", false},  {"1,5", false},  {"inf", false},   {"\xD9\xA1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_decimal_text(c.text), c.decimal) << c.text;
}

TEST(NumberTextToU64, TakesPlusAndDigitsThatFit) {
  EXPECT_EQ(number_text_to_u64("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(number_text_to_u64("+7"), 7u);
  for (std::string_view bad : {"18446744073709551616", "-0", "1.0", "", "+", "++1", "1e2"})
    EXPECT_FALSE(number_text_to_u64(bad)) << bad;
}

}  // namespace
}  // namespace moltravine::base
