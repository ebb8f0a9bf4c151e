// UTF-16 against python3's codec, over every scalar value.
#include <gtest/gtest.h>

#include "base/utf16.hpp"
#include "base/utf8.hpp"
#include "support/peer.hpp"

namespace moltravine::base {
namespace {

TEST(Utf16Peer, EveryCodePointAgreesWithPython) {
  std::string text;
  for (char32_t c = 0; c < 0x110000; ++c)
    if (c < 0xD800 || c > 0xDFFF) append_utf8(text, c);
  auto wide = utf8_to_utf16(text);
  ASSERT_TRUE(wide);
  std::string little_endian;
  for (char16_t unit : *wide) {
    little_endian.push_back(static_cast<char>(unit & 0xFF));
    little_endian.push_back(static_cast<char>(unit >> 8));
  }
  const auto python = test::run_peer(std::string(test::python()) +
                                         " -c 'import sys\n"
                                         "t = \"\".join(chr(c) for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF)\n"
                                         "ok = sys.stdin.buffer.read() == t.encode(\"utf-16-le\")\n"
                                         "print(\"same\" if ok else \"different\")'",
                                     little_endian);
  ASSERT_EQ(python.status, 0) << python.output;
  EXPECT_EQ(python.output, "same\n");
}

}  // namespace
}  // namespace moltravine::base
