#include "base/display.hpp"

#include <gtest/gtest.h>

namespace moltravine::base {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(DisplayName, CutsAtOneHundredTwentyCharacters) {
  EXPECT_EQ(display_name(""), "");
  EXPECT_EQ(display_name(repeat("a", 120)), repeat("a", 120));
  EXPECT_EQ(display_name(repeat("a", 121)), repeat("a", 120) + "\u2026");
  EXPECT_EQ(display_name(repeat("\u3042", 120)), repeat("\u3042", 120));
  EXPECT_EQ(display_name(repeat("\u3042", 130)), repeat("\u3042", 120) + "\u2026");
  EXPECT_EQ(display_name(repeat("\u200b", 121)), repeat("\\u{200b}", 120) + "\u2026");
}

TEST(DisplayName, EscapesExactlyTheHiddenCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {std::string("\0", 1), "\\u{0}"}, {"\t", "\\u{9}"}, {"\n", "\\u{a}"}, {"\x1b", "\\u{1b}"},
      {"\x7f", "\\u{7f}"}, {"\u0085", "\\u{85}"}, {"\u00ad", "\\u{ad}"}, {"\u202e", "\\u{202e}"},
      {"\u2066", "\\u{2066}"}, {"\ufeff", "\\u{feff}"}, {"\U000E0041", "\\u{e0041}"},
      // Not hidden.
      {" ", " "}, {"\u00a0", "\u00a0"}, {"\u2028", "\u2028"}, {"\u2029", "\u2029"}, {"\u0890", "\u0890"},
      {"\u2065", "\u2065"}, {"\ufffc", "\ufffc"}, {"\U000E0000", "\U000E0000"}, {"\U000E0002", "\U000E0002"},
      {"\U000E0080", "\U000E0080"}, {"e\u0301", "e\u0301"}, {"\U0001F600", "\U0001F600"},
      {"\\u{200b}", "\\u{200b}"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.in), c.out) << c.out;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    bool listed = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C ||
                  c == 0x6DD || c == 0x70F || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
                  (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
                  c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
    ASSERT_EQ(is_hidden_char(c), listed) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(EscapeHidden, EscapesLikeDisplayNameWithoutCutting) {
  const std::string long_text = std::string(300, 'x') + "\x1b[2J\u202e";
  EXPECT_EQ(escape_hidden(long_text), std::string(300, 'x') + "\\u{1b}[2J\\u{202e}");
  EXPECT_EQ(escape_hidden("caf\xC3\xA9\t"), "caf\xC3\xA9\\u{9}");
}

TEST(QuoteText, EscapesQuotesControlsAndInvisibleClasses) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"it's", "\"it's\""},
      {std::string("\0\t\n\r", 4), "\"\\0\\t\\n\\r\""},
      {"\x01\x7f\u0085", "\"\\u{1}\\u{7f}\\u{85}\""},
      {"a\u00a0b", "\"a\\u{a0}b\""},
      {"\u00e9\u00df\u03a9\u3042\u4e2d", "\"\u00e9\u00df\u03a9\u3042\u4e2d\""},
      {"e\u0301", "\"e\\u{301}\""},
      {"\u3164", "\"\\u{3164}\""},
      {"\u115f\u1160\uffa0", "\"\\u{115f}\\u{1160}\\u{ffa0}\""},
      {"\ufe0f", "\"\\u{fe0f}\""},             // variation selector
      {"\ue000\U000F0000", "\"\\u{e000}\\u{f0000}\""},  // private use
      {"\u0378", "\"\\u{378}\""},              // unassigned
      {"\u2028\u3000", "\"\\u{2028}\\u{3000}\""},
      {"\uff9e\uff9f", "\"\uff9e\uff9f\""},    // Grapheme_Extend, shown anyway
      {"\u2026", "\"\u2026\""},
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out) << c.out;
}

TEST(QuoteText, FollowsTheChosenRule) {
  const QuoteRule replaced{[](char32_t c) { return c == 'x'; }, QuoteRule::HighBytes::Replaced};
  struct Case {
    std::string in;
    const QuoteRule* rule;
    std::string out;
  };
  const Case cases[] = {
      {std::string("\"\\\0\t\n\r", 6), &kQuoteControls, "\"\\\"\\\\\\0\\t\\n\\r\""},
      {"\x01\x1f\x7f\u0085\u009f", &kQuoteControls, "\"\\u{1}\\u{1f}\\u{7f}\\u{85}\\u{9f}\""},
      {"\u00a0\u200b\u00e9 \xff\xc2", &kQuoteControls, "\"\u00a0\u200b\u00e9 \xff\xc2\""},
      {std::string("\"\0\x01\x7f~", 5), &kQuoteAscii, "\"\\\"\\0\\u{1}\\u{7f}~\""},
      {"\u0085\u00e9\xff", &kQuoteAscii, "\"\\xc2\\x85\\xc3\\xa9\\xff\""},
      {"\xff\xc2" "a\u00e9x", &replaced, "\"\ufffd\ufffd" "a\u00e9\\u{78}\""},
      {"\xff\u200b", &kQuoteInvisible, "\"\xff\\u{200b}\""},
      {"\xff\u200b\u00e9\n\x1b", &kQuoteInvisibleReplaced, "\"\ufffd\\u{200b}\u00e9\\n\\u{1b}\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_text(c.in, *c.rule), c.out) << c.out;
    std::string appended = "x";
    quote_text(c.in, appended, *c.rule);
    EXPECT_EQ(appended, "x" + c.out) << c.out;
  }
}

TEST(QuoteText, DoublesTheEscapesOfDisplayName) {
  EXPECT_EQ(show_name("x\u200by"), "\"x\\\\u{200b}y\"");
}

}  // namespace
}  // namespace moltravine::base
