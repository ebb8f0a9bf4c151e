/*
 * Plain data types for the content of tool results and resource reads, with the functions that
 * turn them into JSON objects. `ContentBlock` is a variant of five block kinds. The link and
 * embedded kinds wrap a `ResourceDescriptor` or a `ResourceContents`, and `content_block_json`
 * reuses `resource_entry_json` and `resource_contents_json` to build their JSON forms.
 */
#pragma once
// Content blocks of tool results and resource reads, and their JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace moltravine::mcp {

struct ResourceDescriptor {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};
struct ResourceContents {
  std::string uri;
  std::optional<std::string> mime_type;
  // A `std::string` body is written out as "text". A byte vector is written out as a base64
  // "blob".
  std::variant<std::string, std::vector<uint8_t>> body;  // text or blob
};
struct TextContent {
  std::string text;
};
struct ImageContent {
  std::vector<uint8_t> data;
  std::string mime_type;
};
struct AudioContent {
  std::vector<uint8_t> data;
  std::string mime_type;
};
struct ResourceLinkContent {
  ResourceDescriptor resource;
};
struct EmbeddedResourceContent {
  ResourceContents resource;
};
using ContentBlock =
    std::variant<TextContent, ImageContent, AudioContent, ResourceLinkContent, EmbeddedResourceContent>;
json::JsonValue resource_entry_json(const ResourceDescriptor& resource);
json::JsonValue content_block_json(const ContentBlock& block);
json::JsonValue resource_contents_json(const ResourceContents& contents);


}  // namespace moltravine::mcp
