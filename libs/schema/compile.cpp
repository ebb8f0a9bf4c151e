// Schema compilation: documents, the resource index, dynamic anchors and patterns; JSON Pointers
// and reference resolution.
#include <stdexcept>

#include "base/format.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "schema/schema.hpp"
#include "schema/internal/uri.hpp"

namespace moltravine::schema {

namespace {

using json::JsonValue;

std::unexpected<SchemaError> schema_error(std::string message) { return std::unexpected(SchemaError{std::move(message)}); }

// Walks one subschema and everything below it that a subschema keyword holds.
class CompileWalk {
 public:
  CompileWalk(CompiledSchema& schema, uint64_t document) : schema_(schema), document_(document) {}

  std::expected<void, SchemaError> walk(const JsonValue& node, const std::string& base) {
    if (node.is_bool()) return {};
    const json::JsonObject* object = node.if_object();
    if (!object) return schema_error(base::format("schema at {} is not an object or boolean", pointer_from_segments(segments_)));

    std::string current = base;
    if (const JsonValue* id = node.get("$id")) {
      const std::string* text = id->if_string();
      if (!text) return schema_error(base::format("$id at {} is not a string", pointer_from_segments(segments_)));
      current = std::string(uri_without_fragment(resolve_uri(base, *text)));
      schema_.resources.insert_or_assign(current, here(base));
    }
    const JsonValue* dynamic_anchor = node.get("$dynamicAnchor");
    if (dynamic_anchor && dynamic_anchor->is_string()) {
      schema_.dynamic_anchors.insert(current + "#" + dynamic_anchor->as_string());
    }
    for (const JsonValue* anchor : {node.get("$anchor"), dynamic_anchor}) {
      if (anchor && anchor->is_string()) schema_.resources.insert_or_assign(current + "#" + anchor->as_string(), here(base));
    }
    if (const JsonValue* pattern = node.get("pattern"); pattern && pattern->is_string()) {
      if (auto r = compile_regex(schema_.patterns, pattern->as_string()); !r) return schema_error(std::move(r.error()));
    }
    if (const JsonValue* properties = node.get("patternProperties"); properties && properties->is_object()) {
      for (const auto& [text, subschema] : properties->as_object()) {
        if (auto r = compile_regex(schema_.patterns, text); !r) return schema_error(std::move(r.error()));
      }
    }
    for (const char* keyword : {"items", "additionalProperties", "unevaluatedItems", "unevaluatedProperties", "contains",
                                "propertyNames", "not", "if", "then", "else"}) {
      if (const JsonValue* sub = node.get(keyword)) {
        if (auto r = descend(*sub, current, {keyword}); !r) return r;
      }
    }
    for (const char* keyword : {"$defs", "properties", "patternProperties", "dependentSchemas"}) {
      const JsonValue* map = node.get(keyword);
      if (!map || !map->is_object()) continue;
      for (const auto& [name, sub] : map->as_object()) {
        if (auto r = descend(sub, current, {keyword, name}); !r) return r;
      }
    }
    for (const char* keyword : {"prefixItems", "allOf", "anyOf", "oneOf"}) {
      const JsonValue* list = node.get(keyword);
      if (!list || !list->is_array()) continue;
      const auto& items = list->as_array();
      for (size_t i = 0; i < items.size(); ++i) {
        if (auto r = descend(items[i], current, {keyword, std::to_string(i)}); !r) return r;
      }
    }
    return {};
  }

 private:
  SchemaLocation here(const std::string& base) const { return {segments_, base, document_}; }

  std::expected<void, SchemaError> descend(const JsonValue& node, const std::string& base,
                                           std::initializer_list<std::string> path) {
    for (const auto& segment : path) segments_.push_back(segment);
    auto r = walk(node, base);
    segments_.resize(segments_.size() - path.size());
    return r;
  }

  CompiledSchema& schema_;
  uint64_t document_;
  std::vector<std::string> segments_;
};

std::expected<SchemaLocation, SchemaError> add_resource(CompiledSchema& schema, JsonValue document, std::string_view uri) {
  const std::string base(uri_without_fragment(uri));
  const uint64_t number = schema.documents.size();
  schema.documents.push_back(std::move(document));
  SchemaLocation location{{}, base, number};
  schema.resources.insert_or_assign(base, location);
  CompileWalk walk(schema, number);
  if (auto r = walk.walk(schema.documents[number], base); !r) return std::unexpected(std::move(r.error()));
  return location;
}

// An array index: one or more ASCII digits (leading zeros allowed) below the length.
std::optional<size_t> array_index(std::string_view segment, size_t length) {
  if (segment.empty()) return std::nullopt;
  size_t value = 0;
  for (const char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<size_t>(c - '0');
    if (value >= length) return std::nullopt;
  }
  return value;
}

const JsonValue* step_into(const JsonValue& node, std::string_view segment) {
  if (const auto* object = node.if_object()) {
    const auto it = object->find(segment);
    return it == object->end() ? nullptr : &it->second;
  }
  if (const auto* array = node.if_array()) {
    const auto index = array_index(segment, array->size());
    return index ? &(*array)[*index] : nullptr;
  }
  return nullptr;
}

// Percent-decodes and unescapes one pointer segment of a URI fragment; none when malformed.
std::optional<std::string> decode_fragment_segment(std::string_view raw) {
  std::string bytes;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      bytes.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = base::hex_digit_value(raw[i + 1]);
    const int lo = base::hex_digit_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (base::valid_utf8_prefix(bytes) != bytes.size()) return std::nullopt;
  std::string out;
  // "~1" first, then "~0", so that "~01" becomes "~1".
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '~' && i + 1 < bytes.size() && bytes[i + 1] == '1') {
      out.push_back('/');
      ++i;
    } else {
      out.push_back(bytes[i]);
    }
  }
  std::string final_text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '~' && i + 1 < out.size() && out[i + 1] == '0') {
      final_text.push_back('~');
      ++i;
    } else {
      final_text.push_back(out[i]);
    }
  }
  return final_text;
}

std::optional<ResolvedRef> lookup_resource(const CompiledSchema& schema, std::string_view key) {
  const auto it = schema.resources.find(key);
  if (it == schema.resources.end()) return std::nullopt;
  const JsonValue* node = find_schema_node(schema.documents, it->second);
  if (!node) return std::nullopt;
  return ResolvedRef{node, it->second.base};
}

}  // namespace

std::string to_display_text(const SchemaError& error) { return "invalid schema: " + error.message; }

std::expected<CompiledSchema, SchemaError> compile_schema(const JsonValue& schema) {
  CompiledSchema compiled;
  auto root = add_resource(compiled, json::clone_json_value(schema), kRootSchemaUri);
  if (!root) return std::unexpected(std::move(root.error()));
  compiled.root = std::move(*root);
  for (const BuiltinMetaSchema& meta : kBuiltinMetaSchemas) {
    if (compiled.resources.contains(meta.uri)) continue;
    auto document = json::parse_json(meta.text, json::default_json_limits());
    if (!document) throw std::logic_error("built-in meta-schema does not parse");
    auto added = add_resource(compiled, std::move(*document), meta.uri);
    if (!added) return std::unexpected(std::move(added.error()));
  }
  return compiled;
}

std::string pointer_segment(std::string_view segment) {
  std::string out = "/";
  for (const char c : segment) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string pointer_from_segments(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& segment : segments) out += pointer_segment(segment);
  return out;
}

std::string escape_pointer_segment(std::string_view location, std::string_view segment) {
  return std::string(location) + pointer_segment(segment);
}

const JsonValue* find_schema_node(const std::vector<JsonValue>& documents, const SchemaLocation& location) {
  if (location.document >= documents.size()) return nullptr;
  const JsonValue* node = &documents[location.document];
  for (const auto& segment : location.segments) {
    node = step_into(*node, segment);
    if (!node) return nullptr;
  }
  return node;
}

std::optional<ResolvedRef> resolve_ref(const CompiledSchema& schema, std::string_view base, std::string_view reference) {
  const std::string target = resolve_uri(base, reference);
  const size_t hash = target.find('#');
  if (hash == std::string::npos || hash + 1 == target.size()) {
    return lookup_resource(schema, std::string_view(target).substr(0, hash));
  }
  const std::string_view fragment = std::string_view(target).substr(hash + 1);
  if (fragment.front() != '/') return lookup_resource(schema, target);

  auto start = lookup_resource(schema, std::string_view(target).substr(0, hash));
  if (!start) return std::nullopt;
  const JsonValue* node = start->node;
  std::string node_base = std::move(start->base);
  std::string_view rest = fragment.substr(1);
  for (;;) {
    const size_t slash = rest.find('/');
    const auto segment = decode_fragment_segment(rest.substr(0, slash));
    if (!segment) return std::nullopt;
    if (node->is_object()) {
      // Every object passed through applies its `$id` to the base; the target's own does not.
      if (const JsonValue* id = node->get("$id"); id && id->is_string()) {
        node_base = std::string(uri_without_fragment(resolve_uri(node_base, id->as_string())));
      }
    }
    node = step_into(*node, *segment);
    if (!node) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return ResolvedRef{node, std::move(node_base)};
}

std::optional<ResolvedRef> resolve_dynamic_ref(const CompiledSchema& schema, const std::vector<std::string>& scope,
                                               std::string_view base, std::string_view value) {
  const std::string target = resolve_uri(base, value);
  const size_t hash = target.find('#');
  if (hash != std::string::npos && hash + 1 < target.size() && target[hash + 1] != '/' &&
      schema.dynamic_anchors.contains(target)) {
    const std::string_view name = std::string_view(target).substr(hash + 1);
    for (const auto& entry : scope) {
      std::string key = entry + "#" + std::string(name);
      if (schema.dynamic_anchors.contains(key)) return lookup_resource(schema, key);
    }
  }
  return resolve_ref(schema, base, value);
}

}  // namespace moltravine::schema
