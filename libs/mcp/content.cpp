// Content blocks and their JSON forms.

#include "mcp/content.hpp"

#include "crypto/base64.hpp"

namespace moltravine::mcp {

using json::JsonObject;
using json::JsonValue;

// Name and uri are always written. Each optional field is written only when set, so an unset field
// produces no key rather than null.
JsonValue resource_entry_json(const ResourceDescriptor& resource) {
  JsonObject out{{"name", resource.name}, {"uri", resource.uri}};
  if (resource.title) out.insert_or_assign("title", *resource.title);
  if (resource.description) out.insert_or_assign("description", *resource.description);
  if (resource.mime_type) out.insert_or_assign("mimeType", *resource.mime_type);
  return out;
}

JsonValue resource_contents_json(const ResourceContents& contents) {
  JsonObject out{{"uri", contents.uri}};
  if (contents.mime_type) out.insert_or_assign("mimeType", *contents.mime_type);
  // The body variant holds exactly one alternative, so each result has either "text" or "blob",
  // never both.
  if (const auto* text = std::get_if<std::string>(&contents.body)) {
    out.insert_or_assign("text", *text);
  } else {
    out.insert_or_assign("blob", crypto::to_base64(std::get<std::vector<uint8_t>>(contents.body)));
  }
  return out;
}

JsonValue content_block_json(const ContentBlock& block) {
  struct Visitor {
    JsonValue operator()(const TextContent& c) const { return JsonObject{{"text", c.text}, {"type", "text"}}; }
    JsonValue operator()(const ImageContent& c) const { return media(c.data, c.mime_type, "image"); }
    JsonValue operator()(const AudioContent& c) const { return media(c.data, c.mime_type, "audio"); }
    JsonValue operator()(const ResourceLinkContent& c) const {
      // A resource link is the resource's entry form plus a "type" member.
      JsonValue out = resource_entry_json(c.resource);
      out.set("type", "resource_link");
      return out;
    }
    JsonValue operator()(const EmbeddedResourceContent& c) const {
      return JsonObject{{"resource", resource_contents_json(c.resource)}, {"type", "resource"}};
    }
    // Image and audio share this shape. The bytes are base64-encoded, so empty data gives "".
    static JsonValue media(const std::vector<uint8_t>& data, const std::string& mime_type, std::string_view type) {
      return JsonObject{{"data", crypto::to_base64(data)}, {"mimeType", mime_type}, {"type", type}};
    }
  };
  return std::visit(Visitor{}, block);
}

}  // namespace moltravine::mcp
