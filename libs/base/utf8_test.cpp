#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <vector>

#include "support/peer.hpp"

namespace moltravine::base {
namespace {

TEST(Utf8, ValidPrefixStopsAtTheFirstIllFormedSequence) {
  struct Case {
    std::string_view bytes;
    size_t valid;
  };
  const Case cases[] = {
      {"", 0},
      {"a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x8E\xAE\xF4\x8F\xBF\xBF", 14},
      {"ab\xF0\x9F\x98\x80" "c", 7},
      {"\xC0\x80", 0},          // overlong NUL
      {"\xC1\xBF", 0},          // overlong
      {"\xE0\x9F\xBF", 0},      // overlong three-byte form
      {"\xED\xA0\x80", 0},      // surrogate
      {"\xF0\x8F\xBF\xBF", 0},  // overlong four-byte form
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xC3", 0},              // cut short
      {"\xE4\xB8", 0},
      {"\xE2\x82", 0},
      {"\xBF", 0},              // a continuation byte alone
      {"\x80", 0},
      {"\xFF", 0},
      {"12345678\xFF", 8},      // past the eight-byte ASCII stride
      {"1234567\xC3\xA9" "89abcdef\xE4", 17},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8_prefix(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(is_utf8(c.bytes), c.valid == c.bytes.size()) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, DecodeReadsOneCharacterAndReplacesIllFormedBytesOneByOne) {
  struct Case {
    std::string_view bytes;
    std::vector<char32_t> chars;
  };
  const Case cases[] = {
      {"a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x8E\xAE", {'a', 0xE9, 0x4E2D, 0x1F3AE}},
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},  // an overlong "/" never decodes as one
      {"\xC0\x80", {0xFFFD, 0xFFFD}},
      {"\xED\xA0\x80x", {0xFFFD, 0xFFFD, 0xFFFD, 'x'}},
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"\xF8\x88\x80\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
      {"\xE4\xB8", {0xFFFD, 0xFFFD}},
      {"\xE4\xB8" "a", {0xFFFD, 0xFFFD, 'a'}},
      {std::string_view("\0", 1), {0}},
  };
  for (const auto& c : cases) {
    std::vector<char32_t> got;
    for (size_t pos = 0; pos < c.bytes.size();) got.push_back(decode_utf8(c.bytes, pos));
    EXPECT_EQ(got, c.chars) << testing::PrintToString(c.bytes);
  }
}

// Every scalar value, encoded here, must give the bytes python3 gives and decode back to itself.
TEST(Utf8, EveryScalarValueMatchesPythonAndRoundTrips) {
  std::string text;
  std::vector<char32_t> values;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    append_utf8(text, c);
    values.push_back(c);
  }
  ASSERT_TRUE(is_utf8(text));
  size_t pos = 0;
  for (char32_t c : values) {
    ASSERT_LT(pos, text.size());
    ASSERT_EQ(decode_utf8(text, pos), c);
  }
  EXPECT_EQ(pos, text.size());
  const auto python = test::run_peer(std::string(test::python()) +
                                         " -c 'import hashlib,sys\n"
                                         "t = \"\".join(chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF)\n"
                                         "ok = sys.stdin.buffer.read() == t.encode(\"utf-8\")\n"
                                         "print(\"same\" if ok else \"different\")'",
                                     text);
  ASSERT_EQ(python.status, 0) << python.output;
  EXPECT_EQ(python.output, "same\n");
}

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Each row: the bytes, then the text made of them, with '@' standing for U+FFFD.
struct LossyCase {
  std::string_view bytes;
  std::string_view text;
};
const LossyCase kLossy[] = {
    {"", ""},
    {"a\xC3\xA9\xF4\x8F\xBF\xBF", "a\xC3\xA9\xF4\x8F\xBF\xBF"},
    {"\xC3", "@"},                              // two-byte form cut short
    {"\xE2\x82", "@"},                          // three-byte form cut short
    {"\xE2\x82" "A", "@A"},
    {"\xF0\x9F\x98", "@"},                      // four-byte form cut short
    {"\xF0\x9F\x98" "A", "@A"},
    {"\xF0\x9F" "A\x98", "@A@"},
    {"\xE2\x82\xE2\x82\xAC", "@\xE2\x82\xAC"},  // cut short, then whole
    {"\xC0\x80", "@@"},                         // overlong NUL
    {"\xC1\xBF", "@@"},
    {"\xE0\x80\x80", "@@@"},                    // overlong: E0 takes A0..BF next
    {"\xE0\x9F\xBF", "@@@"},
    {"\xED\xA0\x80", "@@@"},                    // surrogate: ED takes 80..9F next
    {"\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"\xF0\x80\x80\x80", "@@@@"},               // overlong: F0 takes 90..BF next
    {"\xF4\x90\x80\x80", "@@@@"},               // past U+10FFFF: F4 takes 80..8F next
    {"\xF5\x80\x80\x80", "@@@@"},               // F5..FF start nothing
    {"\xFE\xFF", "@@"},
    {"\x80", "@"},                              // lone continuation bytes
    {"\xBF\x80", "@@"},
    {"a\x80" "b", "a@b"},
    {"\xE2(\xA1", "@(@"},
    {"\xF1\x80\x80", "@"},
    {"\xC2\x85\x80", "\xC2\x85@"},
    {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},           // U+FFFD itself is well-formed
};

std::string with_fffd(std::string_view pattern) {
  std::string out;
  for (char c : pattern) c == '@' ? out.append(kFffd) : out.append(1, c);
  return out;
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
  for (const auto& c : kLossy) EXPECT_EQ(lossy_utf8(c.bytes), with_fffd(c.text)) << test::to_hex(c.bytes);
}

// Lossy decoding against python3's bytes.decode("utf-8", "replace"), over the table and
// over random byte strings drawn mostly from lead and continuation bytes.
TEST(Utf8, LossyPerSubpartMatchesPython) {
  std::vector<std::string> samples;
  for (const auto& c : kLossy) samples.emplace_back(c.bytes);
  const unsigned char pool[] = {'a',  0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
  std::mt19937 rng(2026);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    for (size_t n = rng() % 9; n > 0; --n) s.push_back(static_cast<char>(pool[rng() % sizeof pool]));
    samples.push_back(s);
  }
  std::string input;
  for (const auto& s : samples) input += test::to_hex(s) + "\n";
  const auto python = test::run_peer(std::string(test::python()) +
                                         " -c 'import sys\n"
                                         "for line in sys.stdin.read().split(\"\\n\")[:-1]:\n"
                                         "  print(bytes.fromhex(line).decode(\"utf-8\", \"replace\").encode().hex())'",
                                     input);
  ASSERT_EQ(python.status, 0) << "python3 is needed for this test";
  std::istringstream out(python.output);
  std::string line;
  for (const auto& s : samples) {
    ASSERT_TRUE(std::getline(out, line));
    EXPECT_EQ(test::to_hex(lossy_utf8(s)), line) << test::to_hex(s);
  }
}

TEST(Utf8, CountsCharactersOfWellFormedText) {
  EXPECT_EQ(count_utf8_chars(""), 0u);
  EXPECT_EQ(count_utf8_chars("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x8E\xAE"), 4u);
}

TEST(Utf8, PrefixesNeverEndInsideACharacter) {
  struct Case {
    std::string_view text;
    size_t limit;
    std::string_view bytes, chars;  // utf8_prefix_bytes and utf8_prefix_chars with `limit`
  };
  const Case cases[] = {
      {"", 3, "", ""},
      {"abc", 0, "", ""},
      {"abc", 3, "abc", "abc"},
      {"abc", 9, "abc", "abc"},
      {"a\xC3\xA9" "b", 2, "a", "a\xC3\xA9"},
      {"a\xC3\xA9" "b", 3, "a\xC3\xA9", "a\xC3\xA9" "b"},
      {"\xF0\x9F\x8E\xAE\xE4\xB8\xAD", 1, "", "\xF0\x9F\x8E\xAE"},
      {"\xF0\x9F\x8E\xAE\xE4\xB8\xAD", 6, "\xF0\x9F\x8E\xAE", "\xF0\x9F\x8E\xAE\xE4\xB8\xAD"},
      {"\xF0\x9F\x8E\xAE\xE4\xB8\xAD", 7, "\xF0\x9F\x8E\xAE\xE4\xB8\xAD", "\xF0\x9F\x8E\xAE\xE4\xB8\xAD"},
      {"\x80\x80" "ab", 1, "", "\x80\x80" "a"},  // stray continuation bytes: the cut still stops at 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix_bytes(c.text, c.limit), c.bytes) << test::to_hex(c.text) << " " << c.limit;
    EXPECT_EQ(utf8_prefix_chars(c.text, c.limit), c.chars) << test::to_hex(c.text) << " " << c.limit;
  }
}

TEST(Utf8, ContinuationBytes) {
  for (int b = 0; b < 256; ++b) EXPECT_EQ(is_utf8_continuation(static_cast<char>(b)), b >= 0x80 && b <= 0xBF) << b;
}

}  // namespace
}  // namespace moltravine::base
