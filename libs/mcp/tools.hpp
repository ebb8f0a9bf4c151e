#pragma once
// The tool registry: which of the program's tools are offered, and the checks every tool schema
// passes before it is.
//
// A tool is offered only when its name is 1 to 128 bytes of ASCII letters, digits, "_", "." and
// "-", and its schemas pass, in this order: an input schema must be an object whose "type" is
// exactly "object"; "$schema", when present, must be the draft 2020-12 identifier; no object
// anywhere may have a member "x-mcp-header"; the schema must be valid against the 2020-12
// meta-schema; and it must compile. The first descriptor of a name counts, even when refused.
//
// Checking a schema compiles the meta-schema bundle, so results are kept per tool name in
// `SchemaCaches` for the life of a session and reused while the schema under that name is
// unchanged (deep equality).

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "mcp/content.hpp"
#include "mcp/protocol.hpp"
#include "mcp/request_state.hpp"
#include "schema/schema.hpp"

namespace moltravine::mcp {

struct ToolAnnotations {
  bool read_only_hint = false;
  bool destructive_hint = false;
  bool idempotent_hint = false;
  bool open_world_hint = false;
};

struct ToolDescriptor {
  std::string name;
  std::string description;
  std::optional<std::string> title;
  json::JsonValue input_schema;
  std::optional<json::JsonValue> output_schema;
  ToolAnnotations annotations;
};

// A descriptor with no title, no output schema and every hint false.
ToolDescriptor tool_descriptor(std::string_view name, std::string_view description, json::JsonValue input_schema);

// The tools/list entry: "name", "title" when present, "description", "inputSchema",
// "outputSchema" when present, and "annotations" with all four hints.
json::JsonValue tool_entry_json(const ToolDescriptor& tool);

inline constexpr std::string_view kDraft202012Id = "https://json-schema.org/draft/2020-12/schema";

struct SchemaCacheEntry {
  json::JsonValue schema;
  std::expected<schema::CompiledSchema, std::string> result;
};
using SchemaCache = std::map<std::string, SchemaCacheEntry, std::less<>>;

struct SchemaCaches {
  SchemaCache input_schemas;
  SchemaCache output_schemas;
};

// True when an object anywhere in `value` has a member named "x-mcp-header".
bool has_mcp_header_key(const json::JsonValue& value);

// Checks one schema as above; the compiled schema, or the refusal message.
std::expected<schema::CompiledSchema, std::string> check_tool_schema(const json::JsonValue& tool_schema,
                                                                      bool is_input);

// The compiled schema borrowed from the cache (valid until the entry is replaced), or the
// refusal message. The input check also checks the tool's name.
std::expected<const schema::CompiledSchema*, std::string> check_input_schema(SchemaCaches& caches,
                                                                             const ToolDescriptor& tool);
std::expected<const schema::CompiledSchema*, std::string> check_output_schema(SchemaCaches& caches,
                                                                              std::string_view name,
                                                                              const json::JsonValue& output_schema);

// The accepted tools of `tools`, in order. Refused tools are left out silently.
std::vector<ToolDescriptor> build_tool_registry(SchemaCaches& caches, std::vector<ToolDescriptor> tools);

// What a tool call gives back: the content the client shows (the program's tools put exactly one
// text block there), the machine-readable result when there is one, and whether the tool failed
// or refused its input.
struct ToolResult {
  std::vector<ContentBlock> content;
  std::optional<json::JsonValue> structured_content;
  bool is_error = false;
};

// A tool either finished, or needs answers from the user first.
using ToolOutcome = std::variant<ToolResult, InputRequired>;

// One text block holding `text`; no structured content; not an error.
ToolResult text_tool_result(std::string_view text);
// `value` as compact JSON text (the empty text when it does not fit the limits of a message written)
// and as the structured content; not an error.
ToolResult structured_tool_result(json::JsonValue value);
// The CallToolResult object: "content", "structuredContent" when present, "isError".
json::JsonValue tool_result_json(const ToolResult& result);

// One line per error, in order: the instance location (or "/"), ": ", the message, " (", the
// keyword location, ")".
std::vector<std::string> render_validation_errors(std::span<const schema::ValidationError> errors);
// The texts with one LF between two of them and none after the last.
std::string join_lines(std::span<const std::string> lines);

}  // namespace moltravine::mcp
