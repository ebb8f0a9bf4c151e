#include "mcp/tool_host.hpp"

#include "sys/child_process.hpp"

namespace moltravine::mcp {

ToolResult failed_tool_result(std::string_view text) {
  ToolResult result = text_tool_result(text);
  result.is_error = true;
  return result;
}

std::expected<ToolOutcome, JsonRpcError> ChildToolHost::call_public_tool(std::string_view name,
                                                                         const json::JsonValue& arguments,
                                                                         const CancelFlag& cancel) {
  auto command = command_of(name, arguments);
  if (!command) return std::unexpected(std::move(command.error()));
  if (!*command) return answer_in_server(name, arguments);
  ToolCommand& child = **command;
  sys::ChildSpec spec{std::move(child.program), std::move(child.arguments), std::move(child.working_directory),
                      hidden_environment_};
  auto run = sys::run_child(spec, cancel.get());
  if (!run) return failed_tool_result(run.error());
  if (!run->passed) return failed_tool_result(run->output);
  return structured_tool_result(json::JsonObject{{"output", std::move(run->output)}, {"passed", true}});
}

}  // namespace moltravine::mcp
