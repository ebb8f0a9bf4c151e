#include "base/ascii.hpp"

#include <gtest/gtest.h>

namespace moltravine::base {
namespace {

TEST(Ascii, CaseChangesOnlyTheTwentySixLetters) {
  // Bytes of UTF-8 text (here "É" and "ß") and the neighbours of the letter ranges stay as they are.
  EXPECT_EQ(to_lower_ascii("HeLLo @[`{ \xC3\x89\xC3\x9F 09"), "hello @[`{ \xC3\x89\xC3\x9F 09");
  EXPECT_EQ(to_upper_ascii('a'), 'A');
  EXPECT_EQ(to_upper_ascii('z'), 'Z');
  EXPECT_EQ(to_upper_ascii('{'), '{');
  EXPECT_EQ(to_lower_ascii('@'), '@');
  EXPECT_EQ(to_lower_ascii('\xC3'), '\xC3');
}

TEST(Ascii, ComparesIgnoringCase) {
  struct Case {
    std::string_view a, b;
    bool equal, a_starts_with_b, a_ends_with_b;
  };
  const Case cases[] = {
      {"HTTPS", "https", true, true, true},
      {"Wall.PNG", ".png", false, false, true},
      {"Wall.PNG", "wall", false, true, false},
      {"png", ".png", false, false, false},  // shorter than the suffix
      {"", "", true, true, true},
      {"a@", "A`", false, false, false},      // '@' and '`' are not a case pair
      {"\xC3\x89", "\xC3\xA9", false, false, false},  // É and é differ outside ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ascii_nocase(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(starts_with_ascii_nocase(c.a, c.b), c.a_starts_with_b) << c.a << " " << c.b;
    EXPECT_EQ(ends_with_ascii_nocase(c.a, c.b), c.a_ends_with_b) << c.a << " " << c.b;
  }
}

TEST(Ascii, Classes) {
  std::string letters, digits;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (is_ascii_letter(c)) letters.push_back(c);
    if (is_ascii_digit(c)) digits.push_back(c);
    EXPECT_EQ(is_ascii_alnum(c), is_ascii_letter(c) || is_ascii_digit(c));
  }
  EXPECT_EQ(letters, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(digits, "0123456789");
}

}  // namespace
}  // namespace moltravine::base
