// Arbitrary bytes as the MCP server's standard input: cut into lines as the reader cuts them,
// matched for early cancellation, and handled by a fresh session one line at a time. Every
// answer must be one line of JSON, an object that says "jsonrpc": "2.0".
//
// Input: one byte choosing the line cap (0: the server's own; n: 16n bytes, so over-long lines
// are reachable), one byte choosing the size of the pieces the input arrives in (0: whole),
// then the bytes of standard input.

#include <array>
#include <string_view>

#include "fuzz_support.hpp"
#include "mcp_output.hpp"
#include "mcp/internal/stdio_transport.hpp"
#include "mcp/session.hpp"

namespace {

using namespace moltravine;

class FuzzTools final : public mcp::ToolHost {
 public:
  std::vector<mcp::ToolDescriptor> list_public_tools() override {
    std::vector<mcp::ToolDescriptor> tools;
    tools.push_back(mcp::tool_descriptor("check_package", "d", json::JsonObject{{"type", "object"}}));
    tools.push_back(mcp::tool_descriptor("bad name", "d", json::JsonObject{{"type", "object"}}));
    return tools;
  }
  // Tool calls answer at once, so fuzzed calls exercise validation and answering, never a child.
  std::expected<mcp::ToolOutcome, mcp::JsonRpcError> call_public_tool(std::string_view name, const json::JsonValue&,
                                                                    const mcp::CancelFlag&) override {
    return mcp::text_tool_result(name);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::array<uint8_t, 32> key{};
  static const mcp::ServerConfig config(key, "moltravine-tools");
  FuzzTools tools;
  fuzz::CheckedOutput output;
  mcp::McpSession session(config, tools, output);
  fuzz::InputSplitter input(data, size);
  const uint8_t cap_choice = input.byte();
  const size_t cap = cap_choice == 0 ? mcp::internal::kLineCap : size_t{cap_choice} * 16;
  const size_t piece = input.byte();
  const std::string_view stream = input.rest_text();
  mcp::internal::LineCutter cutter(
      [&](std::string_view raw) {
        if (auto text = mcp::internal::line_text(raw)) {
          mcp::internal::note_cancellation(*text, *session.slot());
          FUZZ_CHECK(session.handle_line(*text).has_value());
        }
        return true;
      },
      [&] { FUZZ_CHECK(session.handle_too_large().has_value()); }, cap);
  const size_t step = piece == 0 ? stream.size() + 1 : piece;
  for (size_t at = 0; at < stream.size(); at += step) cutter.feed(stream.substr(at, step));
  cutter.finish();
  return 0;
}
