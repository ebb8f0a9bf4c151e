#include "mcp/tool_host.hpp"

#include "mcp/internal/transport.hpp"
#include "sys/child_process.hpp"

namespace moltravine::mcp {

namespace {

// Kept free in an answer line for what the session puts around a tool's result: the id, the
// protocol version and the members of a per-request revision. An id longer than this makes the
// line longer than the server reads, but still far within what it writes.
constexpr uint64_t kEnvelopeBytes = 65536;

std::string json_string_body(std::string_view text) {
  std::string out;
  json::append_json_string(out, text);
  return out.substr(1, out.size() - 2);
}

// What a child's output may take up in the answer `result_of(output)`: the answer line as long
// as a line the server itself reads, less the envelope and the rest of the result. A byte takes
// up its JSON escape in each string that holds it: a passed run's output is held once in the
// structured content and once inside the text block's JSON, escaped twice over there.
sys::OutputRoom room_in(const ToolResult& empty_result, bool held_twice) {
  sys::OutputRoom room;
  const size_t fixed = json::write_json(tool_result_json(empty_result), kOutgoingLimits)->size();
  room.bytes = internal::kLineCap - 1 - kEnvelopeBytes - fixed;
  for (size_t byte = 0; byte < room.weight.size(); ++byte) {
    const std::string escaped = json_string_body(std::string(1, static_cast<char>(byte)));
    room.weight[byte] = static_cast<uint8_t>(escaped.size() + (held_twice ? json_string_body(escaped).size() : 0));
  }
  return room;
}

ToolResult passed_tool_result(std::string output) {
  return structured_tool_result(json::JsonObject{{"output", std::move(output)}, {"passed", true}});
}

const sys::OutputRooms& output_rooms() {
  static const sys::OutputRooms rooms{room_in(passed_tool_result(""), true), room_in(failed_tool_result(""), false)};
  return rooms;
}

}  // namespace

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
  auto run = sys::run_child(spec, cancel.get(), output_rooms());
  if (!run) return failed_tool_result(run.error());
  if (!run->passed) return failed_tool_result(run->output);
  return passed_tool_result(std::move(run->output));
}

}  // namespace moltravine::mcp
