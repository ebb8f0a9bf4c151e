// libFuzzer target: the MCP server as the command runs it (a reader thread and the session
// loop), with tool calls that stay running until the input releases or cancels them.
//
// Input: pieces of standard input until the end, each a control byte and 16-bit-length bytes.
// Control bit 0: before this piece is read, wait (briefly) until a tool call is running, so the
// piece (a cancellation, say) meets the call in flight; bit 1: release the running calls first.
// The end of input releases every call.
//
// Tools: "hold" answers with text, an error result, structured content or a JSON-RPC error as its
// "answer" argument says; "hold_out" declares an output schema and answers with content that may
// or may not fit it. Checked: every answer is one line of JSON, a JSON-RPC 2.0 object; a tool runs
// only with arguments its input schema accepts; the session ends well and every call has
// returned by then.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "mcp_output.hpp"
#include "json/json.hpp"
#include "mcp/session.hpp"
#include "mcp/stdio_transport.hpp"

namespace {

using namespace moltravine;

json::JsonValue parse(std::string_view text) { return *json::parse_json(text, mcp::kIncomingLimits); }

class HeldTools final : public mcp::ToolHost {
 public:
  std::vector<mcp::ToolDescriptor> list_public_tools() override {
    std::vector<mcp::ToolDescriptor> tools;
    tools.push_back(mcp::tool_descriptor(
        "hold", "runs until released",
        parse(R"({"type":"object","properties":{"answer":{"enum":["text","error","structured","fail"]}},)"
              R"("additionalProperties":false})")));
    auto out = mcp::tool_descriptor("hold_out", "structured", parse(R"({"type":"object"})"));
    out.output_schema = parse(R"({"type":"object","required":["n"],"properties":{"n":{"type":"integer"}}})");
    tools.push_back(std::move(out));
    return tools;
  }

  std::expected<mcp::ToolOutcome, mcp::JsonRpcError> call_public_tool(std::string_view name,
                                                                    const json::JsonValue& arguments,
                                                                    const mcp::CancelFlag& cancel) override {
    FUZZ_CHECK(arguments.is_object());
    FUZZ_CHECK(name == "hold" || name == "hold_out");
    std::string answer = "text";
    if (name == "hold") {
      for (const auto& [key, value] : arguments.as_object()) {
        FUZZ_CHECK(key == "answer" && value.is_string());
        answer = value.as_string();
      }
      FUZZ_CHECK(answer == "text" || answer == "error" || answer == "structured" || answer == "fail");
    }
    {
      std::unique_lock lock(mutex_);
      const uint64_t ticket = releases_;
      ++running_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(2),
                        [&] { return ended_ || releases_ != ticket || (cancel && cancel->load()); });
      --running_;
    }
    if (name == "hold_out") {
      return mcp::structured_tool_result(arguments.as_object().empty() ? parse(R"({"n":1})") : arguments);
    }
    if (answer == "fail") return std::unexpected(mcp::internal_error("held call failed"));
    if (answer == "structured") return mcp::structured_tool_result(parse(R"({"ok":true})"));
    auto result = mcp::text_tool_result(answer);
    result.is_error = answer == "error";
    return result;
  }

  // Waits a little for a call to be running.
  void wait_running() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(2), [&] { return running_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++releases_;
    changed_.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }
  int running() {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t releases_ = 0;
  int running_ = 0;
  bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::array<uint8_t, 32> key{};
  static const mcp::ServerConfig config(key, "moltravine-tools");
  struct Piece {
    uint8_t control;
    std::string bytes;
  };
  std::vector<Piece> pieces;
  fuzz::InputSplitter in(data, size);
  while (pieces.size() < 64) {
    const uint8_t control = in.byte();
    const auto bytes = in.text_chunk();
    if (control == 0 && bytes.empty()) break;
    pieces.push_back({control, std::string(bytes)});
  }

  HeldTools tools;
  fuzz::CheckedOutput output;
  mcp::McpSession session(config, tools, output);
  size_t next = 0;
  size_t offset = 0;
  auto read = [&](std::span<char> buffer) -> std::expected<size_t, std::string> {
    while (next < pieces.size()) {
      const Piece& piece = pieces[next];
      if (offset == 0) {
        if (piece.control & 1) tools.wait_running();
        if (piece.control & 2) tools.release();
      }
      if (offset < piece.bytes.size()) {
        const size_t n = std::min(buffer.size(), piece.bytes.size() - offset);
        std::copy_n(piece.bytes.data() + offset, n, buffer.data());
        offset += n;
        return n;
      }
      ++next;
      offset = 0;
    }
    tools.end();
    return size_t{0};
  };
  FUZZ_CHECK(mcp::run_stdio_session(session, read).has_value());
  FUZZ_CHECK(tools.running() == 0);
  return 0;
}
