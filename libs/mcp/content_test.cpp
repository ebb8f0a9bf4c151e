// The JSON forms of content blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/content.hpp"
#include "mcp/internal/test_support.hpp"

namespace moltravine::mcp {
namespace {

using json::JsonValue;
using namespace test;

// Each expected text lists keys alphabetically, which is how the serialiser writes them regardless
// of insertion order.
TEST(ContentBlocks, JsonForms) {
  EXPECT_EQ(text_of(content_block_json(TextContent{""})), R"({"text":"","type":"text"})");
  EXPECT_EQ(text_of(content_block_json(ImageContent{{}, "image/png"})), R"({"data":"","mimeType":"image/png","type":"image"})");
  // The bytes 1, 2, 3 encode to "AQID".
  EXPECT_EQ(text_of(content_block_json(AudioContent{{1, 2, 3}, "audio/wav"})),
            R"({"data":"AQID","mimeType":"audio/wav","type":"audio"})");
  EXPECT_EQ(text_of(content_block_json(ResourceLinkContent{{"u", "n", {}, {}, {}}})),
            R"({"name":"n","type":"resource_link","uri":"u"})");
  // A single 0xff byte encodes with padding as "/w==", and the unset MIME type leaves no
  // "mimeType" key.
  EXPECT_EQ(text_of(resource_contents_json({"u", {}, std::vector<uint8_t>{0xff}})), R"({"blob":"/w==","uri":"u"})");
  EXPECT_EQ(text_of(content_block_json(EmbeddedResourceContent{{"u", "text/plain", std::string("t")}})),
            R"({"resource":{"mimeType":"text/plain","text":"t","uri":"u"},"type":"resource"})");
}


}  // namespace
}  // namespace moltravine::mcp
