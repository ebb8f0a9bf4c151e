#include "schema/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "schema/internal/text.hpp"

namespace moltravine::schema {
namespace {

std::string utf8(uint32_t c) {
  std::string s;
  base::append_utf8(s, c);
  return s;
}

struct Refusal {
  std::string_view pattern;
  std::string_view message;
};

constexpr Refusal kRefused[] = {
    {"*a", "nothing to repeat at position 1"},
    {"a**", "nothing to repeat at position 3"},
    {"^*", "nothing to repeat at position 2"},
    {"^{2}", "nothing to repeat at position 4"},
    {"$+", "nothing to repeat at position 2"},
    {"\\b?", "nothing to repeat at position 3"},
    {"\\B{1,2}", "nothing to repeat at position 7"},
    {"(^)*", "nothing to repeat at position 4"},
    {"a|*", "nothing to repeat at position 3"},
    {"a{3,2}", "quantifier range out of order at position 6"},
    {"a{2", "unterminated quantifier at position 3"},
    {"a{2,x}", "unterminated quantifier at position 4"},
    {"(?i)ab", "lookaround is not supported at position 2"},
    {"a(?=b)", "lookaround is not supported at position 3"},
    {"(?!b)", "lookaround is not supported at position 2"},
    {"(?<=b)", "lookaround is not supported at position 2"},
    {"(?<!b)", "lookaround is not supported at position 2"},
    {"(?", "lookaround is not supported at position 2"},
    {"(?<name", "unterminated group name at position 7"},
    {"(a", "unterminated group at position 2"},
    {"a(", "unterminated group at position 2"},
    {"\xC3\xA9(", "unterminated group at position 2"},
    {"((a)", "unterminated group at position 4"},
    {"a)b", "unmatched ) at position 1"},
    {"[a", "unterminated class at position 2"},
    {"[a-", "unterminated class at position 3"},
    {"[", "unterminated class at position 1"},
    {"[z-a]", "class range out of order at position 4"},
    {"[\\x41-\\x40]", "class range out of order at position 10"},
    {"a\\", "trailing backslash at position 2"},
    {"[\\", "trailing backslash at position 2"},
    {"\\1", "backreferences are not supported at position 2"},
    {"(a)\\9", "backreferences are not supported at position 5"},
    {"\\01", "unknown escape at position 2"},
    {"\\a", "unknown escape at position 2"},
    {"\\z", "unknown escape at position 2"},
    {"[\\B]", "unknown escape at position 3"},
    {"\\c", "invalid control escape at position 2"},
    {"\\c1", "invalid control escape at position 2"},
    {"\\x4", "invalid hex escape at position 3"},
    {"\\xg1", "invalid hex escape at position 2"},
    {"\\u12", "invalid hex escape at position 4"},
    {"\\uD83D\\u12", "invalid hex escape at position 10"},
    {"\\u{}", "invalid \\u{...} escape at position 3"},
    {"\\u{12", "invalid \\u{...} escape at position 5"},
    {"\\u{12x}", "invalid \\u{...} escape at position 5"},
    {"\\u{FFFFFF}", "invalid code point at position 10"},
    {"\\u{110000}", "invalid code point at position 10"},
    {"\\u{D800}", "invalid code point at position 8"},
    {"\\u{1000000000000000041}", "invalid code point at position 23"},
    {"\\uD83D", "invalid code point at position 6"},
    {"\\uD83D\\u0041", "invalid code point at position 6"},
    {"\\uDE00", "invalid code point at position 6"},
    {"\\p", "\\p needs {property} at position 2"},
    {"\\PL", "\\p needs {property} at position 2"},
    {"\\p{L", "unterminated property escape at position 4"},
    {"\\p{Surrogate}", "unsupported Unicode property at position 13"},
    {"\\p{Private_Use}", "unsupported Unicode property at position 15"},
    {"\\p{cntrl}", "unsupported Unicode property at position 9"},
    {"\\p{letter}", "unsupported Unicode property at position 10"},
    {"\\p{Lowercase Letter}", "unsupported Unicode property at position 20"},
    {"\\p{Script=Latn}", "unsupported Unicode property at position 15"},
    {"\\p{gc=General_Category=L}", "unsupported Unicode property at position 25"},
    {"[\\p{Foo}]", "unsupported Unicode property at position 8"},
    {"a{1001}", "repetition count above 1000"},
    {"a{0,1001}", "repetition count above 1000"},
    {"a{1001,}", "repetition count above 1000"},
    {"a{99999999999}", "repetition count above 1000"},
    {"(a{1000}){20}", "pattern is too large"},
    {"(a{200}){200}", "pattern is too large"},
};

TEST(RegexCompile, RefusesWithMessageAndPosition) {
  for (const auto& c : kRefused) {
    auto r = build_schema_regex(c.pattern);
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_EQ(r.error(), c.message) << c.pattern;
  }
}

TEST(RegexCompile, BoundsGroupNesting) {
  std::string deep(kMaxRegexGroupDepth, '(');
  deep += "a" + std::string(kMaxRegexGroupDepth, ')');
  EXPECT_TRUE(build_schema_regex(deep));
  auto r = build_schema_regex("(" + deep + ")");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "groups nested too deeply at position 257");
}

TEST(RegexCompile, MessageQuotesThePattern) {
  RegexTable table;
  auto r = compile_regex(table, "a(");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pattern \"a(\": unterminated group at position 2");
  EXPECT_TRUE(table.empty());
  r = compile_regex(table, "\"\\\t\n(\xE2\x80\x8B\xCC\x81\xC3\xA9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pattern \"\\\"\\\\\\t\\n(\\u{200b}\\u{301}\xC3\xA9\": unterminated group at position 8");
  ASSERT_TRUE(compile_regex(table, "^a+$"));
  ASSERT_TRUE(compile_regex(table, "^a+$"));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.contains("^a+$"));
}

TEST(QuoteText, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"a b", "\"a b\""},
      {std::string_view("\0\r", 2), "\"\\0\\r\""},
      {"\x01\x7F", "\"\\u{1}\\u{7f}\""},
      {"\xC2\xA0", "\"\\u{a0}\""},                    // no-break space: Zs
      {"\xC2\xAD", "\"\\u{ad}\""},                    // soft hyphen: Cf
      {"\xCD\xB8", "\"\\u{378}\""},                   // unassigned
      {"\xEE\x80\x80", "\"\\u{e000}\""},              // private use
      {"\xE2\x80\xA8", "\"\\u{2028}\""},              // line separator
      {"e\xCC\x81", "\"e\\u{301}\""},                 // combining acute extends a grapheme
      {"\xE2\x80\x8C", "\"\\u{200c}\""},              // ZWNJ: Cf and Grapheme_Extend
      {"\xF0\x9F\x98\x80\xE2\x82\xAC", "\"\xF0\x9F\x98\x80\xE2\x82\xAC\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.text), c.quoted) << c.quoted;
}

std::string shape(const SchemaRegex& regex) {
  std::string out;
  for (const auto& ins : regex.instructions) {
    if (!out.empty()) out += ' ';
    switch (ins.op) {
      case RegexOp::Char: out += "C" + std::to_string(ins.x); break;
      case RegexOp::AnyChar: out += "."; break;
      case RegexOp::Class: out += "K" + std::to_string(ins.x); break;
      case RegexOp::Split: out += "S" + std::to_string(ins.x) + "," + std::to_string(ins.y); break;
      case RegexOp::Jump: out += "J" + std::to_string(ins.x); break;
      case RegexOp::AssertStart: out += "^"; break;
      case RegexOp::AssertEnd: out += "$"; break;
      case RegexOp::WordBoundary: out += ins.x ? "\\b" : "\\B"; break;
      case RegexOp::Match: out += "M"; break;
    }
  }
  return out;
}

TEST(RegexCompile, ProgramShapes) {
  struct Case {
    std::string_view pattern;
    std::string_view program;
  };
  const Case cases[] = {
      {"", "M"},
      {"a|", "S1,3 C97 J3 M"},
      {"a|b|c", "S1,3 C97 J7 S4,6 C98 J7 C99 M"},
      {"x*", "S1,3 C120 J0 M"},
      {"x*?", "S1,3 C120 J0 M"},
      {"x+", "C120 S2,4 C120 J1 M"},
      {"x+?", "C120 S2,4 C120 J1 M"},
      {"x?", "S1,2 C120 M"},
      {"x{2,4}", "C120 C120 S3,6 C120 S5,6 C120 M"},
      {"x{3}", "C120 C120 C120 M"},
      {"x{0}", "M"},
      {"x{0,0}", "M"},
      {"a{2,}", "C97 C97 S3,5 C97 J2 M"},
      {"(?<name>ab)", "C97 C98 M"},
      {"(?<>ab)", "C97 C98 M"},
      {"(?:ab)", "C97 C98 M"},
      {"(a)", "C97 M"},
      {"()", "M"},
      {"(){1000}", "M"},
      {"(^a)*", "S1,4 ^ C97 J0 M"},
      {"(()^)*", "S1,3 ^ J0 M"},
      {"(()())+", "S1,2 J0 M"},
      {"^$.\\b\\B", "^ $ . \\b \\B M"},
      {"a{", "C97 C123 M"},
      {"a{x}", "C97 C123 C120 C125 M"},
      {"a{,5}", "C97 C123 C44 C53 C125 M"},
      {"x{2}{3}", "C120 C120 C123 C51 C125 M"},
      {"]}", "C93 C125 M"},
      {"\\0", "C0 M"},
      {"\\_\\-\\\xC3\xA9", "C95 C45 C233 M"},
      {"\\cJ\\ca", "C10 C1 M"},
      {"\\f\\n\\r\\t\\v", "C12 C10 C13 C9 C11 M"},
      {"\\x41\\u0042\\u{43}\\u{000000041}", "C65 C66 C67 C65 M"},
      {"\\uD83D\\uDE00", "C128512 M"},
      {"\\u{1F600}", "C128512 M"},
      {"\\d\\D", "K0 K1 M"},
  };
  for (const auto& c : cases) {
    auto r = build_schema_regex(c.pattern);
    ASSERT_TRUE(r) << c.pattern << ": " << r.error();
    EXPECT_EQ(shape(*r), c.program) << c.pattern;
  }
}

TEST(RegexCompile, InstructionCap) {
  auto r = build_schema_regex("a{1000}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->instructions.size(), 1001u);
  r = build_schema_regex("(a{1000}){19}b{999}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->instructions.size(), kMaxRegexInstructions);
  EXPECT_EQ(r->instructions.back().op, RegexOp::Match);
  r = build_schema_regex("(a{1000}){19}b{1000}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pattern is too large");
  // Nested counts over an item that compiles to nothing finish at once.
  r = build_schema_regex("(((((){1000}){1000}){1000}){1000}){1000}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->instructions.size(), 1u);
}

TEST(RegexCompile, ClassesAreNormalized) {
  struct Case {
    std::string_view pattern;
    std::vector<CodePointRange> ranges;
    bool negated;
  };
  const Case cases[] = {
      {"[a-cb-e]", {{'a', 'e'}}, false},
      {"[a-bc-d]", {{'a', 'd'}}, false},
      {"[\\d-z]", {{'-', '-'}, {'0', '9'}, {'z', 'z'}}, false},
      {"[a-\\d]", {{'-', '-'}, {'0', '9'}, {'a', 'a'}}, false},
      {"[a-]", {{'-', '-'}, {'a', 'a'}}, false},
      {"[-a]", {{'-', '-'}, {'a', 'a'}}, false},
      {"[]", {}, false},
      {"[^]", {}, true},
      {"[\\b]", {{8, 8}}, false},
      {"[.^$(|[]", {{'$', '$'}, {'(', '('}, {'.', '.'}, {'[', '['}, {'^', '^'}, {'|', '|'}}, false},
      {"[^\\D]", {{0, '0' - 1}, {'9' + 1, 0xD7FF}, {0xE000, 0x10FFFF}}, true},
      {"\\W", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}, true},
      {"[\\u{D7FF}-\\u{E000}]", {{0xD7FF, 0xE000}}, false},
      {"[\\P{Cs}]", {{0, 0xD7FF}, {0xE000, 0x10FFFF}}, false},
  };
  for (const auto& c : cases) {
    auto r = build_schema_regex(c.pattern);
    ASSERT_TRUE(r) << c.pattern;
    ASSERT_EQ(r->classes.size(), 1u) << c.pattern;
    EXPECT_EQ(r->classes[0].ranges, c.ranges) << c.pattern;
    EXPECT_EQ(r->classes[0].negated, c.negated) << c.pattern;
  }
}

struct MatchCase {
  std::string pattern;
  std::string text;
  bool matches;
};

TEST(RegexMatch, Table) {
  const MatchCase cases[] = {
      {"", "", true},
      {"", "abc", true},
      {"^$", "", true},
      {"^$", "a", false},
      {"a$", "a\n", false},
      {"a$", "ba", true},
      {"^a", "ba", false},
      {"a.c", "abc", true},
      {"a.c", "a\nc", false},
      {"a.c", "a\rc", false},
      {"a.c", "a" + utf8(0x2028) + "c", false},
      {"a.c", "a" + utf8(0x2029) + "c", false},
      {"a.c", "a" + utf8(0x85) + "c", true},
      {"[^x]", "\n", true},
      {"b", "abc", true},
      {"^b", "abc", false},
      {"\\bfoo\\b", "a foo.", true},
      {"\\bfoo\\b", "foo", true},
      {"\\bfoo\\b", "afoo", false},
      {"\\B", "aa", true},
      {"\\B", "", true},
      {"\\b", "", false},
      {"\\b", " \xC3\xA9", false},
      {"x*", "", true},
      {"x*", "abc", true},
      {"(a|ab)(c|bcd)", "abcd", true},
      {"^(a|ab)(c|bcd)$", "abcd", true},
      {"^(a|ab)(c|bcd)$", "abd", false},
      {"a{0,3}b", "b", true},
      {"^a{0,3}b$", "aaab", true},
      {"^a{0,3}b$", "aaaab", false},
      {"^a{2,}$", "a", false},
      {"^a{2,}$", "aaaaa", true},
      {"\\p{Lu}", "\xC3\x89", true},
      {"\\p{Lu}", "\xC3\xA9", false},
      {"[^\\p{L}]", "1", true},
      {"[^\\p{L}]", "\xC3\xA9", false},
      {"^.$", utf8(0x1F600), true},
      {"^..$", utf8(0x1F600), false},
      {"^[^#]*#?$", "urn:a#", true},
      {"^[^#]*#?$", "a#b#", false},
      {"^[A-Za-z_][-A-Za-z0-9._]*$", "_a-1.b", true},
      {"^[A-Za-z_][-A-Za-z0-9._]*$", "1a", false},
      {"(a*)*b", "aaaa", false},
      {"^(a*)*$", "aaaa", true},
      {"^(|a)+$", "aa", true},
      {"[b-z]", "a", false},
      {"[b-z]", "!", false},
      {"[]", "a", false},
      {"[^]", "\n", true},
      {"[^]", "", false},
      {"\\s", utf8(0xFEFF), true},
      {"\\s", utf8(0x3000), true},
      {"\\s", utf8(0x85), false},
      {"\\s", utf8(0x180E), false},
      {"^[^\\D]$", "7", true},
      {"^[^\\D]$", utf8(0x660), false},
      {"\\d", utf8(0x660), false},
      {"^\\uD83D\\uDE00$", utf8(0x1F600), true},
      {"A", "a", false},
      {"^\\u{10FFFF}$", utf8(0x10FFFF), true},
  };
  for (const auto& c : cases) {
    auto r = build_schema_regex(c.pattern);
    ASSERT_TRUE(r) << c.pattern << ": " << r.error();
    EXPECT_EQ(regex_match(*r, c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

bool admits(std::string_view pattern, uint32_t c) {
  auto r = build_schema_regex("^" + std::string(pattern) + "$");
  EXPECT_TRUE(r) << pattern;
  return r && regex_match(*r, utf8(c));
}

TEST(UnicodeProperties, NamesAndSets) {
  const auto letters = normalize_ranges(*unicode_category_class("L"));
  for (const char* name : {"Letter", "gc=L", "General_Category=Letter", "gc=Letter", "General_Category=L"}) {
    EXPECT_EQ(normalize_ranges(*unicode_category_class(name)), letters) << name;
  }
  EXPECT_EQ(normalize_ranges(*unicode_category_class("digit")), normalize_ranges(*unicode_category_class("Nd")));
  EXPECT_EQ(normalize_ranges(*unicode_category_class("punct")), normalize_ranges(*unicode_category_class("P")));
  EXPECT_EQ(normalize_ranges(*unicode_category_class("Combining_Mark")), normalize_ranges(*unicode_category_class("M")));
  EXPECT_FALSE(unicode_category_class("General_Category="));
  EXPECT_FALSE(unicode_category_class("Cased_letter"));

  struct Case {
    std::string_view pattern;
    uint32_t c;
    bool admitted;
  };
  const Case cases[] = {
      {"\\p{digit}", 0x660, true},
      {"\\p{LC}", 'A', true},
      {"\\p{LC}", 'a', true},
      {"\\p{LC}", 0x1C5, true},  // Lt
      {"\\p{LC}", 0x2B0, false},
      {"\\p{Cn}", 0x378, true},
      {"\\p{Unassigned}", 0x10FFFF, true},
      {"\\P{Assigned}", 0x378, true},
      {"\\p{Cn}", 'A', false},
      {"\\P{Assigned}", 'A', false},
      {"\\p{C}", 0x0, true},
      {"\\p{C}", 0xAD, true},
      {"\\p{C}", 0xE000, true},
      {"\\p{C}", 0x378, true},
      {"\\p{C}", 'A', false},
      {"\\p{Cs}", 'A', false},
      {"\\P{Cs}", 'A', true},
      {"\\P{Cs}", 0x10FFFF, true},
      {"\\p{Any}", 0x10FFFF, true},
      {"\\p{Any}", 0, true},
      {"\\p{ASCII}", 0x7F, true},
      {"\\p{ASCII}", 0x80, false},
      {"\\p{Nd}", 0x10D40, true},
      {"\\p{Cn}", 0x323B0, true},
      {"\\p{Co}", 0x10FFFD, true},
      {"\\p{Mn}", 0xE01EF, true},
      {"\\p{Lo}", 0x2EE5D, true},
      {"\\p{Zs}", ' ', true},
      {"[\\P{L}]", 'a', false},
      {"[\\P{L}]", '1', true},
      {"\\P{L}", '1', true},
  };
  for (const auto& c : cases) EXPECT_EQ(admits(c.pattern, c.c), c.admitted) << c.pattern << " " << c.c;
}

TEST(UnicodeProperties, CategoryTable) {
  struct Count {
    std::string_view name;
    size_t code_points;
    size_t runs;
  };
  const Count counts[] = {{"Lu", 1858, 651}, {"Ll", 2258, 662}, {"Nd", 760, 71}, {"Zs", 17, 7}};
  for (const auto& c : counts) {
    size_t points = 0;
    size_t runs = 0;
    for (size_t i = 0; i < kCategoryRunCount; ++i) {
      const auto run = category_run(i);
      if (kCategoryNames[run.category] != c.name) continue;
      ++runs;
      points += run.last - run.first + 1;
    }
    EXPECT_EQ(points, c.code_points) << c.name;
    EXPECT_EQ(runs, c.runs) << c.name;
  }
  const auto first = category_run(0);
  EXPECT_EQ(first.first, 0u);
  EXPECT_EQ(first.last, 0x1Fu);
  EXPECT_EQ(kCategoryNames[first.category], "Cc");
  const auto last = category_run(kCategoryRunCount - 1);
  EXPECT_EQ(last.first, 0x100000u);
  EXPECT_EQ(last.last, 0x10FFFDu);
  EXPECT_EQ(kCategoryNames[last.category], "Co");
  for (size_t i = 1; i < kCategoryRunCount; ++i) {
    const auto a = category_run(i - 1);
    const auto b = category_run(i);
    ASSERT_LE(a.first, a.last);
    ASSERT_LT(a.last, b.first) << i;
    ASSERT_FALSE(a.last + 1 == b.first && a.category == b.category) << i;
    ASSERT_LE(b.category, 28);
  }
}

TEST(ComplementRanges, SortsAndSkipsSurrogates) {
  EXPECT_EQ(complement_ranges({}), (std::vector<CodePointRange>{{0, 0xD7FF}, {0xE000, 0x10FFFF}}));
  const std::vector<CodePointRange> in = {{'z', 'z'}, {0, 'a'}, {'c', 'd'}, {'b', 'b'}, {0xD000, 0xE100}};
  EXPECT_EQ(complement_ranges(in),
            (std::vector<CodePointRange>{{'e', 'y'}, {'z' + 1, 0xCFFF}, {0xE101, 0x10FFFF}}));
  const std::vector<CodePointRange> all = {{0, 0x10FFFF}};
  EXPECT_TRUE(complement_ranges(all).empty());
}

// A pattern whose thread sets are many: the cached states run out and the plain simulation takes
// over in mid-text, with the same answers.
TEST(RegexMatch, ManyStates) {
  auto r = build_schema_regex("(a|b)*a(a|b){12}c");
  ASSERT_TRUE(r);
  std::string text;
  uint32_t x = 12345;
  for (int i = 0; i < 40000; ++i) {
    x = x * 1103515245 + 12345;
    text.push_back((x >> 16) & 1 ? 'a' : 'b');
  }
  EXPECT_FALSE(regex_match(*r, text));
  std::string with_a = text;
  with_a[with_a.size() - 13] = 'a';
  EXPECT_TRUE(regex_match(*r, with_a + "c"));
  std::string with_b = text;
  with_b[with_b.size() - 13] = 'b';
  EXPECT_FALSE(regex_match(*r, with_b + "c"));
  EXPECT_TRUE(regex_match(*r, with_b + "c" + "a" + std::string(12, 'b') + "c"));
  EXPECT_FALSE(regex_match(*r, with_b + "\xC3\xA9" "c"));
}

TEST(RegexMatch, LinearOnPathologicalPatterns) {
  const std::string text(200000, 'a');
  for (const char* pattern : {"^(a+)+$", "(a|aa)*c", "^(a*)*b$", "(x+x+)+y"}) {
    auto r = build_schema_regex(pattern);
    ASSERT_TRUE(r);
    EXPECT_EQ(regex_match(*r, text), std::string_view(pattern) == "^(a+)+$") << pattern;
  }
}

}  // namespace
}  // namespace moltravine::schema
