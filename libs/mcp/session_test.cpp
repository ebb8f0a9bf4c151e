#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/session.hpp"

namespace moltravine::mcp {
namespace {

class BufferWriter final : public MessageWriter {
 public:
  std::expected<void, IoError> write_all(std::string_view bytes) override {
    if (fail) return std::unexpected(IoError{"Broken pipe"});
    std::lock_guard lock(mutex);
    out.append(bytes);
    return {};
  }
  std::expected<void, IoError> flush() override { return {}; }
  std::string text() {
    std::lock_guard lock(mutex);
    return out;
  }
  std::mutex mutex;
  std::string out;
  bool fail = false;
};

// Input handed over piece by piece; each read waits for the test to supply the next piece, and
// counts itself, so the test knows when the reader has dealt with everything it was given.
class ScriptedInput {
 public:
  void supply(std::string piece) {
    std::lock_guard lock(mutex_);
    pieces_.push_back(std::move(piece));
    changed_.notify_all();
  }
  void end() { supply(""); }
  // Waits until the reader has asked for piece number `n` (from 1).
  void wait_for_read(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reads_ >= n; });
  }
  ReadSome reader() {
    return [this](std::span<char> buffer) -> std::expected<size_t, std::string> {
      std::unique_lock lock(mutex_);
      ++reads_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !pieces_.empty(); });
      std::string piece = std::move(pieces_.front());
      pieces_.pop_front();
      std::copy(piece.begin(), piece.end(), buffer.begin());
      return piece.size();
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> pieces_;
  int reads_ = 0;
};

// Tools whose listing waits for the test: a tools/list request stays in flight until released.
class GatedTools final : public ToolHost {
 public:
  std::vector<ToolDescriptor> list_public_tools() override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= entered_; });
    return {tool_descriptor("t", "d", json::JsonObject{{"type", "object"}})};
  }
  std::expected<ToolOutcome, JsonRpcError> call_public_tool(std::string_view, const json::JsonValue&,
                                                            const CancelFlag&) override {
    return text_tool_result("ran");
  }
  void wait_entered(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int released_ = 0;
};

std::array<uint8_t, 32> kKey{};

constexpr std::string_view kList7 =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})"
    "\n";
constexpr std::string_view kCancel7 = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})"
                                      "\n";

// A session running over scripted input on its own thread, as the command runs it.
struct RunningSession {
  ServerConfig config{kKey, "moltravine-tools"};
  GatedTools tools;
  BufferWriter writer;
  ScriptedInput input;
  McpSession session{config, tools, writer};
  std::expected<void, IoError> ended;
  std::thread main_loop{[this] { ended = run_mcp_session(session, input.reader()); }};

  std::string finish() {
    input.end();
    main_loop.join();
    EXPECT_TRUE(ended);
    return writer.text();
  }
};

TEST(Session, CancellationReachesTheRequestInFlight) {
  RunningSession run;
  run.input.supply(std::string(kList7));
  run.tools.wait_entered(1);  // request 7 is being served
  run.input.supply(std::string(kCancel7));
  run.input.wait_for_read(3);  // the reader has read and matched the cancellation
  run.tools.release();
  run.input.supply(R"({"jsonrpc":"2.0","id":8,"method":"ping"})" "\n");
  EXPECT_EQ(run.finish(), "{\"id\":8,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(Session, CancellationOfAQueuedRequestDoesNotReachIt) {
  RunningSession run;
  run.input.supply(std::string(kList7));
  run.tools.wait_entered(1);
  // Request 9 waits in the channel behind 7; its cancellation arrives while 7 is in flight.
  run.input.supply(R"({"jsonrpc":"2.0","id":9,"method":"ping"})" "\n"
                   R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})" "\n");
  run.input.wait_for_read(3);
  run.tools.release();
  const std::string out = run.finish();
  EXPECT_TRUE(out.starts_with("{\"id\":7,")) << out;
  EXPECT_TRUE(out.ends_with("\n{\"id\":9,\"jsonrpc\":\"2.0\",\"result\":{}}\n")) << out;
}

TEST(Session, AFailedWriteEndsTheSessionWithoutWaitingForTheReader) {
  ServerConfig config(kKey, "moltravine-tools");
  GatedTools tools;
  BufferWriter writer;
  writer.fail = true;
  auto input = std::make_shared<ScriptedInput>();
  McpSession session(config, tools, writer);
  input->supply(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
  // The input never ends: the reader stays blocked, and the session must return all the same.
  auto ended = run_mcp_session(session, [input, read = input->reader()](std::span<char> b) { return read(b); });
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "Broken pipe");
}

TEST(Session, KeepsTheAgreedRevisionAndSubscriptions) {
  ServerConfig config(kKey, "moltravine-tools");
  GatedTools tools;
  tools.release();
  tools.release();
  BufferWriter writer;
  McpSession session(config, tools, writer);
  const std::string meta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  for (std::string_view line : {
           R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
           R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":5}})",
       }) {
    ASSERT_TRUE(session.handle_line(line));
  }
  EXPECT_EQ(session.agreed_revision(), "2025-03-26");
  for (std::string line : {
           R"({"jsonrpc":"2.0","id":"s","method":"subscriptions/listen","params":{"notifications":{},)" + meta + "}}",
           R"({"jsonrpc":"2.0","id":3,"method":"subscriptions/listen","params":{"notifications":{},)" + meta + "}}",
           R"({"jsonrpc":"2.0","id":"s","method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true},)" + meta + "}}",
       }) {
    ASSERT_TRUE(session.handle_line(line));
  }
  ASSERT_EQ(session.subscriptions().size(), 2u);
  EXPECT_EQ(session.subscriptions()[0].request_id, json::JsonValue(json::JsonNumber{"3"}));
  EXPECT_TRUE(session.subscriptions()[1].tools_list_changed);
  ASSERT_TRUE(session.handle_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"s"}})"));
  ASSERT_EQ(session.subscriptions().size(), 1u);
  ASSERT_TRUE(session.handle_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"3"}})"));
  EXPECT_EQ(session.subscriptions().size(), 1u);  // "3" is not 3

  // A second tools/list compiles nothing again.
  ASSERT_TRUE(session.handle_line(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"));
  ASSERT_TRUE(session.handle_line(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})"));
  EXPECT_EQ(session.cached_input_schemas(), 1u);
  const std::string out = writer.text();
  EXPECT_NE(out.find(R"({"id":5,"jsonrpc":"2.0","result":{"tools":[{"annotations")"), std::string::npos) << out;
}

}  // namespace
}  // namespace moltravine::mcp
