#include <gtest/gtest.h>

#include <string>

#include "mcp/internal/test_support.hpp"
#include "mcp/transport.hpp"

namespace moltravine::mcp {
namespace {

using test::BufferWriter;
using test::parse;

TEST(WriteMessage, OneCompactLineInOneWrite) {
  BufferWriter writer;
  ASSERT_TRUE(write_message(writer, parse(R"({"b" : [1, 2.50], "a" : "\u00e9"})")));
  EXPECT_EQ(writer.out, "{\"a\":\"\xc3\xa9\",\"b\":[1,2.50]}\n");
  EXPECT_EQ(writer.writes, 1);
}

TEST(WriteMessage, TooDeepWritesNothingAndFailsWithTheJsonText) {
  json::JsonValue deep = json::JsonArray{};
  for (int i = 0; i < 70; ++i) deep = json::JsonArray{std::move(deep)};
  BufferWriter writer;
  auto written = write_message(writer, deep);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message.starts_with("JSON DepthLimit at byte ")) << written.error().message;
  EXPECT_EQ(writer.out, "");
}

}  // namespace
}  // namespace moltravine::mcp
