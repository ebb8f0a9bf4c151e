// The tool registry and the checks of tool schemas.

#include "mcp/tools.hpp"

#include <set>

#include "base/ascii.hpp"

namespace moltravine::mcp {

using json::JsonObject;
using json::JsonValue;

namespace {

// Counted in bytes, since every char of the name is checked one by one.
constexpr size_t kMaxToolNameBytes = 128;

// A name passes only when it is 1 to 128 bytes and each byte is an ASCII letter or digit, '_', '.'
// or '-'. For example, "run.tests-2" passes, while "a b" fails on the space; any non-ASCII byte
// fails too.
bool valid_tool_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolNameBytes) return false;
  for (char c : name) {
    if (!base::is_ascii_alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// An empty instance location stands for the root and is shown as "/". A type error under x would
// come out as "/x: <message> (<keyword location>)".
std::string validation_error_line(const schema::ValidationError& error) {
  return (error.instance_location.empty() ? std::string("/") : error.instance_location) + ": " + error.message +
         " (" + error.keyword_location + ")";
}

using CheckResult = std::expected<const schema::CompiledSchema*, std::string>;

// The pointer refers into the map node, which std::map keeps in place while other keys are
// inserted. It stays good until insert_or_assign replaces this name's entry.
CheckResult answer_from(const SchemaCacheEntry& entry) {
  if (!entry.result) return std::unexpected(entry.result.error());
  return &*entry.result;
}

// A cached answer is reused only when the stored schema is deeply equal to the one given.
// Otherwise the check runs and its result replaces the entry. Refusals are cached too, so an
// unchanged refused schema is not checked again.
template <typename Check>
CheckResult cached_check(SchemaCache& cache, std::string_view name, const JsonValue& tool_schema, Check check) {
  auto found = cache.find(name);
  if (found != cache.end() && json::json_value_eq(found->second.schema, tool_schema)) return answer_from(found->second);
  // The cache needs its own copy of the schema to compare later calls against, since the caller's
  // value is only borrowed.
  SchemaCacheEntry entry{json::clone_json_value(tool_schema), check()};
  auto [stored, inserted] = cache.insert_or_assign(std::string(name), std::move(entry));
  return answer_from(stored->second);
}

}  // namespace

ToolDescriptor tool_descriptor(std::string_view name, std::string_view description, JsonValue input_schema) {
  ToolDescriptor tool;
  tool.name = std::string(name);
  tool.description = std::string(description);
  tool.input_schema = std::move(input_schema);
  return tool;
}

// The four hints are always written, even when false. "title" and "outputSchema" are added only
// when the descriptor has them.
JsonValue tool_entry_json(const ToolDescriptor& tool) {
  JsonObject out{
      {"annotations", JsonObject{{"destructiveHint", tool.annotations.destructive_hint},
                                 {"idempotentHint", tool.annotations.idempotent_hint},
                                 {"openWorldHint", tool.annotations.open_world_hint},
                                 {"readOnlyHint", tool.annotations.read_only_hint}}},
      {"description", tool.description},
      {"inputSchema", json::clone_json_value(tool.input_schema)},
      {"name", tool.name},
  };
  if (tool.title) out.insert_or_assign("title", *tool.title);
  if (tool.output_schema) out.insert_or_assign("outputSchema", json::clone_json_value(*tool.output_schema));
  return out;
}

// Looks at the key of each member and then searches that member's value. Arrays are searched item
// by item, and scalars never match.
bool has_mcp_header_key(const JsonValue& value) {
  if (const JsonObject* members = value.if_object()) {
    for (const auto& [key, member] : *members) {
      if (key == "x-mcp-header" || has_mcp_header_key(member)) return true;
    }
    return false;
  }
  if (const json::JsonArray* items = value.if_array()) {
    for (const JsonValue& item : *items) {
      if (has_mcp_header_key(item)) return true;
    }
  }
  return false;
}

// The cheap structural refusals come first, so a schema refused by them never pays for compiling
// the meta-schema.
std::expected<schema::CompiledSchema, std::string> check_tool_schema(const JsonValue& tool_schema, bool is_input) {
  if (is_input) {
    const JsonValue* type = tool_schema.get("type");
    if (!type || !type->is_string() || type->as_string() != "object") {
      return std::unexpected(std::string("the input schema must have \"type\": \"object\""));
    }
  }
  if (const JsonValue* dialect = tool_schema.get("$schema")) {
    if (!dialect->is_string() || dialect->as_string() != kDraft202012Id) {
      return std::unexpected(std::string("only JSON Schema 2020-12 is supported"));
    }
  }
  if (has_mcp_header_key(tool_schema)) return std::unexpected(std::string("x-mcp-header is not supported"));

  // The meta-schema is compiled for each check and not kept: checks are rare, thanks to the
  // caches, and a compiled bundle is large.
  auto meta = schema::compile_schema(JsonObject{{"$ref", std::string(kDraft202012Id)}});
  if (!meta) return std::unexpected(schema::to_display_text(meta.error()));
  // Only the first validation error becomes the refusal, in the same one-line form as
  // render_validation_errors.
  if (auto valid = schema::validate_instance(*meta, tool_schema); !valid) {
    return std::unexpected(validation_error_line(valid.error().front()));
  }
  // compile_schema takes its schema by value, and the caller's tool_schema is const, so a deep
  // copy is handed over.
  auto compiled = schema::compile_schema(json::clone_json_value(tool_schema));
  if (!compiled) return std::unexpected(schema::to_display_text(compiled.error()));
  return std::move(*compiled);
}

CheckResult check_input_schema(SchemaCaches& caches, const ToolDescriptor& tool) {
  return cached_check(caches.input_schemas, tool.name, tool.input_schema,
                      [&]() -> std::expected<schema::CompiledSchema, std::string> {
                        // The name check runs inside the cached check, so a bad name's refusal is
                        // kept under that name with its schema.
                        if (!valid_tool_name(tool.name)) return std::unexpected("invalid tool name " + tool.name);
                        return check_tool_schema(tool.input_schema, true);
                      });
}

CheckResult check_output_schema(SchemaCaches& caches, std::string_view name, const JsonValue& output_schema) {
  return cached_check(caches.output_schemas, name, output_schema,
                      [&] { return check_tool_schema(output_schema, false); });
}

std::vector<ToolDescriptor> build_tool_registry(SchemaCaches& caches, std::vector<ToolDescriptor> tools) {
  std::vector<ToolDescriptor> registry;
  std::set<std::string, std::less<>> seen;
  for (ToolDescriptor& tool : tools) {
    // The name is marked seen before any check. A later descriptor with the same name is therefore
    // skipped, even when the first one was refused.
    if (!seen.insert(tool.name).second) continue;
    if (!check_input_schema(caches, tool)) continue;
    // An output schema is checked only when the tool declares one, and a refusal drops the whole
    // tool.
    if (tool.output_schema && !check_output_schema(caches, tool.name, *tool.output_schema)) continue;
    registry.push_back(std::move(tool));
  }
  return registry;
}

ToolResult text_tool_result(std::string_view text) {
  ToolResult result;
  result.content.push_back(TextContent{std::string(text)});
  return result;
}

ToolResult structured_tool_result(JsonValue value) {
  auto text = json::write_json(value, kOutgoingLimits);
  // When the value passes the outgoing limits, the text block is empty, but the structured content
  // is still kept.
  ToolResult result = text_tool_result(text ? *text : std::string());
  result.structured_content = std::move(value);
  return result;
}

JsonValue tool_result_json(const ToolResult& result) {
  json::JsonArray content;
  content.reserve(result.content.size());
  for (const ContentBlock& block : result.content) content.push_back(content_block_json(block));
  // "isError" is always present, false included.
  JsonObject out{{"content", std::move(content)}, {"isError", result.is_error}};
  if (result.structured_content) out.insert_or_assign("structuredContent", json::clone_json_value(*result.structured_content));
  return out;
}

std::vector<std::string> render_validation_errors(std::span<const schema::ValidationError> errors) {
  std::vector<std::string> lines;
  lines.reserve(errors.size());
  for (const schema::ValidationError& error : errors) lines.push_back(validation_error_line(error));
  return lines;
}

// For {"a","b"} this gives "a\nb", and for no lines it gives the empty text.
std::string join_lines(std::span<const std::string> lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace moltravine::mcp
