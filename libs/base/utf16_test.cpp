#include "base/utf16.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace moltravine::base {
namespace {

TEST(Utf16, ConvertsWellFormedTextBothWays) {
  struct Case {
    std::string_view utf8;
    std::u16string_view utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"a b", u"a b"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x80\xA6", u"\u2026"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x90\x80\x80", u"\xD800\xDC00"},
      {"\xF0\x9F\x8E\xAE", u"\xD83C\xDFAE"},
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {std::string_view("x\0y", 3), std::u16string_view(u"x\0y", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_utf16(c.utf8), std::u16string(c.utf16)) << testing::PrintToString(c.utf8);
    EXPECT_EQ(utf16_to_utf8(c.utf16), std::string(c.utf8)) << testing::PrintToString(c.utf8);
  }
}

TEST(Utf16, RefusesWhatHasNoFormInTheOtherEncoding) {
  const std::string_view bad_utf8[] = {"\xC3", "\xED\xA0\x80", "\xC0\xAF", "a\xFF", "\xF4\x90\x80\x80"};
  for (auto text : bad_utf8) EXPECT_FALSE(utf8_to_utf16(text)) << testing::PrintToString(text);
  const std::u16string_view bad_utf16[] = {u"\xD800", u"a\xD800" "b", u"\xDC00", u"\xDC00\xD800", u"\xD83C" "x"};
  for (auto text : bad_utf16) EXPECT_FALSE(utf16_to_utf8(text));
}

TEST(Utf16, EveryCodePointRoundTrips) {
  std::string text;
  size_t expected_units = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    append_utf8(text, c);
    expected_units += c < 0x10000 ? 1 : 2;
  }
  auto wide = utf8_to_utf16(text);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->size(), expected_units);
  EXPECT_EQ(utf16_to_utf8(*wide), text);
}

}  // namespace
}  // namespace moltravine::base
