#pragma once
// Where a server's tools come from, and a host whose tools either answer in the server or run a
// program as a child process.
//
// A child tool runs by `sys::run_child`: standard input on the null device, a group of its own
// that cancelling the request ends, and the environment without the names the host hides. Its
// output is the last lines of its standard output and standard error (`sys::output_tail`),
// whole unless the answer line could not hold them: the line is kept as long as a line the
// server itself reads, so only then is their front cut, behind the cut mark. A
// child that ends by itself with status 0 gives {"output": that text, "passed": true} as the
// structured result (`structured_tool_result`); any other end gives the output as a failed
// result (isError), and a child that cannot start or be waited for the system's text as one: the
// client sees the tool fail, while the request itself succeeds.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tools.hpp"

namespace moltravine::mcp {

// The source of the program's tools, asked anew for each request that needs them.
class ToolHost {
 public:
  virtual ~ToolHost() = default;
  // The tools in listing order.
  virtual std::vector<ToolDescriptor> list_public_tools() = 0;
  // Runs the tool `name` with `arguments` (an object already valid against its input schema).
  // A tool that runs for long watches `cancel` and stops when it is set.
  virtual std::expected<ToolOutcome, JsonRpcError> call_public_tool(std::string_view name,
                                                                    const json::JsonValue& arguments,
                                                                    const CancelFlag& cancel) = 0;
};

// What a tool that runs a child process starts: the program, its arguments and where (the
// server's own working directory when none).
struct ToolCommand {
  std::string program;
  std::vector<std::string> arguments;
  std::optional<std::string> working_directory;
};

// A tool host whose tools are each either answered in the server or a child command.
class ChildToolHost : public ToolHost {
 public:
  // `hidden_environment`: the variable names no child gets.
  explicit ChildToolHost(std::vector<std::string> hidden_environment)
      : hidden_environment_(std::move(hidden_environment)) {}

  // The child command of tool `name` for `arguments`, none when the tool answers in the server,
  // or the refusal that is the request's error.
  virtual std::expected<std::optional<ToolCommand>, JsonRpcError> command_of(std::string_view name,
                                                                            const json::JsonValue& arguments) = 0;
  // The answer of a tool that runs in the server.
  virtual ToolResult answer_in_server(std::string_view name, const json::JsonValue& arguments) = 0;

  std::expected<ToolOutcome, JsonRpcError> call_public_tool(std::string_view name, const json::JsonValue& arguments,
                                                            const CancelFlag& cancel) final;

 private:
  std::vector<std::string> hidden_environment_;
};

// One text block holding `text`, marked as a failure.
ToolResult failed_tool_result(std::string_view text);

}  // namespace moltravine::mcp
