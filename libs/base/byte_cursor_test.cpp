#include "base/byte_cursor.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace moltravine::base {
namespace {

TEST(ByteCursor, ReadsBigEndianFieldsInOrder) {
  const std::vector<uint8_t> input = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xAA, 0xBB};
  ByteCursor cursor(input);
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_TRUE(cursor.u8(a));
  ASSERT_TRUE(cursor.u16(b));
  ASSERT_TRUE(cursor.u24(c));
  EXPECT_EQ(a, 0x01u);
  EXPECT_EQ(b, 0x0203u);
  EXPECT_EQ(c, 0x040506u);
  uint8_t next = 0;
  ASSERT_TRUE(cursor.peek(next));
  EXPECT_EQ(next, 0x07);
  std::span<const uint8_t> slice;
  ASSERT_TRUE(cursor.bytes(3, slice));
  EXPECT_EQ(std::vector<uint8_t>(slice.begin(), slice.end()), (std::vector<uint8_t>{0x07, 0xAA, 0xBB}));
  EXPECT_TRUE(cursor.empty());
  EXPECT_FALSE(cursor.peek(next));
}

// A read past the end fails and leaves the cursor where it was, so a caller can report the
// offset of the field that did not fit.
TEST(ByteCursor, ShortReadsFailWithoutMoving) {
  const std::vector<uint8_t> input = {0x10, 0x20, 0x30};
  struct Case {
    const char* what;
    bool (*read)(ByteCursor&);
  };
  const Case cases[] = {
      {"u24 after one byte", [](ByteCursor& c) { uint32_t v; return c.u24(v); }},
      {"three bytes after one", [](ByteCursor& c) { std::span<const uint8_t> s; return c.bytes(3, s); }},
      {"a number of nine bytes", [](ByteCursor& c) { uint64_t v; return c.be_number(9, v); }},
      {"a number of no bytes", [](ByteCursor& c) { uint64_t v; return c.be_number(0, v); }},
  };
  for (const auto& c : cases) {
    ByteCursor cursor(input);
    uint32_t first = 0;
    ASSERT_TRUE(cursor.u8(first));
    EXPECT_FALSE(c.read(cursor)) << c.what;
    EXPECT_EQ(cursor.left(), 2u) << c.what;
  }
  ByteCursor whole(input);
  uint64_t value = 0;
  ASSERT_TRUE(whole.be_number(3, value));
  EXPECT_EQ(value, 0x102030u);
}

}  // namespace
}  // namespace moltravine::base
