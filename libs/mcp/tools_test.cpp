#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/tools.hpp"

namespace moltravine::mcp {
namespace {

using json::JsonValue;

JsonValue parse(std::string_view text) {
  auto value = json::parse_json(text, json::default_json_limits());
  if (!value) throw std::runtime_error(std::string(text));
  return std::move(*value);
}

std::string verdict(std::string_view schema_text, bool is_input) {
  auto checked = check_tool_schema(parse(schema_text), is_input);
  return checked ? "ok" : checked.error();
}

TEST(CheckToolSchema, RefusesInOrder) {
  const std::string type_rule = "the input schema must have \"type\": \"object\"";
  const std::string dialect = "only JSON Schema 2020-12 is supported";
  const std::string header = "x-mcp-header is not supported";
  struct Case {
    std::string schema;
    std::string as_input;
    std::string as_output;
  };
  const Case cases[] = {
      {R"({"type":"object"})", "ok", "ok"},
      {R"({"type":["object"]})", type_rule, "ok"},
      {R"({"properties":{}})", type_rule, "ok"},
      {"true", type_rule, "ok"},
      {R"({"type":"object","$schema":"https://json-schema.org/draft/2020-12/schema"})", "ok", "ok"},
      {R"({"type":"object","$schema":"https://json-schema.org/draft/2020-12/schema#"})", dialect, dialect},
      {R"({"type":"object","$schema":"http://json-schema.org/draft-07/schema#"})", dialect, dialect},
      {R"({"type":"object","$schema":1})", dialect, dialect},
      {R"({"$schema":1})", type_rule, dialect},
      {R"({"type":"object","properties":{"x-mcp-header":{"type":"string"}}})", header, header},
      {R"({"type":"object","const":{"x-mcp-header":1}})", header, header},
      {R"({"type":"object","enum":[[{"a":{"x-mcp-header":null}}]]})", header, header},
      {R"({"type":"object","description":"x-mcp-header"})", "ok", "ok"},
      {R"({"type":"object","minProperties":-1})", "/minProperties: value violates minimum 0 "
       "(/$ref/allOf/3/$ref/properties/minProperties/$ref/$ref/minimum)",
       "/minProperties: value violates minimum 0 (/$ref/allOf/3/$ref/properties/minProperties/$ref/$ref/minimum)"},
      {R"({"type":"object","pattern":"("})", "invalid schema: ", "invalid schema: "},
  };
  for (const auto& c : cases) {
    std::string as_input = verdict(c.schema, true);
    std::string as_output = verdict(c.schema, false);
    if (c.as_input == "invalid schema: ") {
      EXPECT_TRUE(as_input.starts_with(c.as_input)) << as_input;
      EXPECT_TRUE(as_output.starts_with(c.as_output)) << as_output;
      continue;
    }
    EXPECT_EQ(as_input, c.as_input) << c.schema;
    EXPECT_EQ(as_output, c.as_output) << c.schema;
  }
}

ToolDescriptor tool(std::string_view name, std::string_view schema) {
  return tool_descriptor(name, "d", parse(schema));
}

std::vector<std::string> names(const std::vector<ToolDescriptor>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(BuildToolRegistry, KeepsTheFirstOfANameAndDropsRefusedTools) {
  const std::string ok = R"({"type":"object"})";
  std::vector<ToolDescriptor> tools;
  for (std::string name : {std::string("a"), std::string(128, 'n'), std::string("x.y-z_1")}) tools.push_back(tool(name, ok));
  for (std::string name : {std::string(""), std::string(129, 'n'), std::string("a b"), std::string("a/b"),
                           std::string("caf\xc3\xa9")}) {
    tools.push_back(tool(name, ok));
  }
  tools.push_back(tool("a", R"({"type":"string"})"));        // a second "a": ignored
  tools.push_back(tool("dup", R"({"type":"string"})"));      // refused first "dup"
  tools.push_back(tool("dup", ok));                           // so no "dup" at all
  ToolDescriptor with_output = tool("out", ok);
  with_output.output_schema = parse(R"({"$schema":"x"})");
  tools.push_back(std::move(with_output));
  SchemaCaches caches;
  EXPECT_EQ(names(build_tool_registry(caches, std::move(tools))),
            (std::vector<std::string>{"a", std::string(128, 'n'), "x.y-z_1"}));

  SchemaCaches refused;
  auto checked = check_input_schema(refused, tool("a b", ok));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "invalid tool name a b");
}

TEST(SchemaCaches, ReuseAResultUntilTheSchemaChanges) {
  SchemaCaches caches;
  const auto first = check_input_schema(caches, tool("t", R"({"type":"object","properties":{"a":{}}})"));
  ASSERT_TRUE(first);
  // Same schema, members in another order: the cached compilation is handed out again.
  const auto again = check_input_schema(caches, tool("t", R"({"properties":{"a":{}},"type":"object"})"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  // A changed schema under the same name is examined again and replaces the entry.
  const auto changed = check_input_schema(caches, tool("t", R"({"type":"object","minProperties":-1})"));
  EXPECT_FALSE(changed);
  EXPECT_EQ(caches.input_schemas.size(), 1u);
  const auto back = check_input_schema(caches, tool("t", R"({"type":"object"})"));
  EXPECT_TRUE(back);
  // Output schemas have their own cache and no type rule.
  EXPECT_TRUE(check_output_schema(caches, "t", parse(R"({"type":"string"})")));
  EXPECT_EQ(caches.output_schemas.size(), 1u);
}

TEST(ToolEntry, JsonForm) {
  ToolDescriptor t = tool("t", R"({"type":"object"})");
  EXPECT_EQ(*json::json_to_string(tool_entry_json(t)),
            R"({"annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":false},)"
            R"("description":"d","inputSchema":{"type":"object"},"name":"t"})");
  t.title = "T";
  t.output_schema = parse("{}");
  t.annotations.read_only_hint = true;
  EXPECT_EQ(*json::json_to_string(tool_entry_json(t)),
            R"({"annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":true},)"
            R"("description":"d","inputSchema":{"type":"object"},"name":"t","outputSchema":{},"title":"T"})");
}

}  // namespace
}  // namespace moltravine::mcp
