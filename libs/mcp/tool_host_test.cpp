// A child tool's output as its answer carries it: the last lines whole however wide they are,
// and only what the answer line cannot hold cut from the front, marked.
#include "mcp/tool_host.hpp"

#include <gtest/gtest.h>

#include "mcp/session.hpp"
#include "support/printed_lines.hpp"

namespace moltravine::mcp {
namespace {

// Each tool runs its name as a /bin/sh script.
class ScriptHost final : public ChildToolHost {
 public:
  ScriptHost() : ChildToolHost({}) {}
  std::vector<ToolDescriptor> list_public_tools() override { return {}; }
  std::expected<std::optional<ToolCommand>, JsonRpcError> command_of(std::string_view name,
                                                                    const json::JsonValue&) override {
    return ToolCommand{"/bin/sh", {"-c", std::string(name)}, std::nullopt};
  }
  ToolResult answer_in_server(std::string_view, const json::JsonValue&) override { return {}; }
};

struct Answered {
  std::string output;
  bool is_error = false;
  size_t line_bytes = 0;  // the answer's line, written as the server writes it
};

Answered call(const std::string& script) {
  ScriptHost host;
  auto outcome = host.call_public_tool(script, json::JsonObject{}, std::make_shared<std::atomic<bool>>(false));
  EXPECT_TRUE(outcome);
  const ToolResult& result = std::get<ToolResult>(*outcome);
  Answered answered;
  answered.is_error = result.is_error;
  const json::JsonValue answer = jsonrpc_success(json::JsonValue(1), tool_result_json(result).as_object());
  answered.line_bytes = json::write_json(answer, kOutgoingLimits)->size() + 1;
  if (result.structured_content) {
    answered.output = result.structured_content->get("output")->as_string();
    const std::string text = std::get<TextContent>(result.content.at(0)).text;
    EXPECT_TRUE(text == *json::write_json(*result.structured_content, kOutgoingLimits)) << "the text block holds the same object";
  } else {
    answered.output = std::get<TextContent>(result.content.at(0)).text;
  }
  return answered;
}

TEST(ChildToolOutput, TheLast80LinesComeBackWholeWhateverTheirWidth) {
  for (const test::WideLinesCase& c : test::wide_lines_cases()) {
    const Answered answered = call(c.script);
    EXPECT_EQ(answered.is_error, !c.passed) << c.name;
    // Compared without printing: a failure would otherwise show megabytes.
    EXPECT_TRUE(answered.output == c.output)
        << c.name << ": " << answered.output.size() << " bytes, starting " << answered.output.substr(0, 40);
    EXPECT_LE(answered.line_bytes, size_t{16777216}) << c.name;
  }
}

// Lines that together pass what one answer line may hold: the oldest ones go, cut inside a line,
// and the mark counts the bytes of standard output before the kept ones.
TEST(ChildToolOutput, LinesTooLargeForTheAnswerAreCutFromTheFrontWithTheMark) {
  struct Case {
    std::string name, script;
    uint64_t total;  // bytes the cut pipe carried
    char fill;
    bool is_error;
  };
  const Case cases[] = {
      {"80 lines of 300,000 bytes", test::print_lines(1, 100, 300000), 100 * 300001, 'a', false},
      {"one line of 20 MiB, exit 1", "head -c 20971520 /dev/zero | tr '\\0' x; exit 1", 20971520, 'x', true},
  };
  for (const Case& c : cases) {
    const Answered answered = call(c.script);
    EXPECT_EQ(answered.is_error, c.is_error) << c.name;
    ASSERT_TRUE(answered.output.starts_with('[')) << c.name << ": " << answered.output.substr(0, 40);
    const size_t close = answered.output.find(" bytes cut]");
    ASSERT_NE(close, std::string::npos) << c.name;
    const uint64_t cut = std::stoull(answered.output.substr(1, close - 1));
    const std::string_view kept = std::string_view(answered.output).substr(close + 11);
    EXPECT_EQ(cut + kept.size(), c.total) << c.name;
    EXPECT_EQ(kept.find_first_not_of(std::string("0123456789\n") + c.fill), std::string_view::npos) << c.name;
    EXPECT_LE(answered.line_bytes, size_t{16777216}) << c.name;
    // Most of what the line may hold is used: one copy of the output for a failure, two otherwise.
    EXPECT_GE(answered.line_bytes, size_t{16777216} - 131072) << c.name;
  }
}

}  // namespace
}  // namespace moltravine::mcp
