#include "base/utf8.hpp"

#include <gtest/gtest.h>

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

TEST(Utf8, ContinuationBytes) {
  for (int b = 0; b < 256; ++b) EXPECT_EQ(is_utf8_continuation(static_cast<char>(b)), b >= 0x80 && b <= 0xBF) << b;
}

}  // namespace
}  // namespace moltravine::base
