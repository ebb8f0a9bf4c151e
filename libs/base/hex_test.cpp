#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <array>

namespace moltravine::base {
namespace {

TEST(HexDigitValue, EveryByte) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const int expected = b >= '0' && b <= '9' ? b - '0' : b >= 'a' && b <= 'f' ? b - 'a' + 10 : b >= 'A' && b <= 'F' ? b - 'A' + 10 : -1;
    EXPECT_EQ(hex_digit_value(c), expected) << b;
    EXPECT_EQ(is_hex_digit(c), expected >= 0) << b;
    EXPECT_EQ(lower_hex_digit_value(c), b >= 'A' && b <= 'F' ? -1 : expected) << b;
  }
  // Code points whose low byte is a digit are not digits.
  for (char32_t c : {U'\u0130', U'\uFF10', U'\U00010041', char32_t{0xFFFFFF30}}) EXPECT_EQ(hex_digit_value(c), -1);
}

TEST(DecodeLowerHex, ExactLengthAndLowerCaseOnly) {
  struct Case {
    std::string_view text;
    bool ok;
    std::array<uint8_t, 3> bytes;
  };
  const Case cases[] = {
      {"00ff7a", true, {0x00, 0xff, 0x7a}}, {"a1b2c3", true, {0xa1, 0xb2, 0xc3}}, {"00FF7a", false, {}},
      {"00ff7", false, {}},                 {"00ff7a0", false, {}},              {"00fg7a", false, {}},
      {"0x0f7a", false, {}},                {"", false, {}},                     {"+0ff7a", false, {}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 3> out{};
    EXPECT_EQ(decode_lower_hex(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
  std::array<uint8_t, 0> none{};
  EXPECT_TRUE(decode_lower_hex("", none));
}

TEST(HexTextToU64, PlusAndDigitsOfEitherCaseThatFit) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> value;
  };
  const Case cases[] = {
      {"0", 0},          {"+1A", 26},         {"ffffffffffffffff", UINT64_MAX}, {"0000000000000000001", 1},
      {"", std::nullopt}, {"+", std::nullopt}, {"++1", std::nullopt},          {"10000000000000000", std::nullopt},
      {"-1", std::nullopt}, {"0x1", std::nullopt}, {"1 ", std::nullopt},      {"g", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_text_to_u64(c.text), c.value) << c.text;
}

TEST(PercentEncode, KeepsUnreservedAndTheChosenBytes) {
  struct Case {
    std::string_view text, kept, encoded;
  };
  const Case cases[] = {
      {"aZ09-._~", "", "aZ09-._~"},
      {"a/b:c@d", "", "a%2Fb%3Ac%40d"},
      {"a/b:c@d", "/", "a/b%3Ac%40d"},
      {"a/b:c@d", ":@", "a%2Fb:c@d"},
      {"a b+%\x7f", "", "a%20b%2B%25%7F"},
      {"\xC3\xA9\xff", "", "%C3%A9%FF"},
      {std::string_view("\0", 1), "", "%00"},
      {"", "/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text, c.kept), c.encoded) << c.text;
}

}  // namespace
}  // namespace moltravine::base
