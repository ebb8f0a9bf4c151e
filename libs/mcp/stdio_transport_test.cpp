#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/internal/stdio_transport.hpp"
#include "mcp/stdio_transport.hpp"
#include "mcp/internal/test_support.hpp"

namespace moltravine::mcp {
namespace {

using internal::InFlightSlot;
using internal::kLineCap;
using internal::kReadSize;
using internal::LineCutter;
using internal::line_text;
using internal::note_cancellation;
using test::BufferWriter;
using test::GatedTools;

// What the reader would queue for `input`, as texts, "<too large>" and "<end>".
std::vector<std::string> items_of(std::string_view input, size_t step, size_t cap = kLineCap) {
  std::vector<std::string> out;
  LineCutter cutter(
      [&](std::string_view raw) {
        if (auto text = line_text(raw)) out.push_back(*text);
        return true;
      },
      [&] { out.push_back("<too large>"); }, cap);
  for (size_t i = 0; i < input.size(); i += step) cutter.feed(input.substr(i, step));
  cutter.finish();
  out.push_back("<end>");
  return out;
}

struct LineCase {
  std::string input;
  std::vector<std::string> items;
};

TEST(LineCutter, CutsLinesTheSameWhateverTheReadSizes) {
  // A cap of 8 bytes here, the LF included.
  const LineCase cases[] = {
      {"abc\r\n", {"abc", "<end>"}},
      {"abc\r\r\n", {"abc", "<end>"}},
      {"abc\n\rdef\n", {"abc", "\rdef", "<end>"}},  // only trailing CRs go
      {"\r\n\n \t\n", {"<end>"}},
      {"  {}  \n", {"  {}  ", "<end>"}},
      {"\xe3\x80\x80\xc2\xa0\n", {"<end>"}},   // U+3000, U+00A0: white space
      {"\xe2\x80\xa8\n", {"<end>"}},             // U+2028
      {"\xe2\x80\x8b\n", {"\xe2\x80\x8b", "<end>"}},  // U+200B is not
      {"x", {"x", "<end>"}},
      {"a\xff" "b\n", {"a\xef\xbf\xbd" "b", "<end>"}},
      {"\xe2\x82\n", {"\xef\xbf\xbd", "<end>"}},  // a cut sequence is one replacement
      {"\xed\xa0\x80\n", {"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "<end>"}},  // a surrogate: three
      {"\xf0\x9f\x98\x80\n", {"\xf0\x9f\x98\x80", "<end>"}},
      {"1234567\n", {"1234567", "<end>"}},             // the LF makes it exactly the cap
      {"12345678\nx\n", {"<too large>", "x", "<end>"}},  // one byte over
      {"12345678", {"12345678", "<end>"}},              // no LF: the cap is the line's own size
      {"123456789", {"<too large>", "<end>"}},
      {"x\n1234567890123456789\ny\n", {"x", "<too large>", "y", "<end>"}},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, c.input.size() + 1}) {
      EXPECT_EQ(items_of(c.input, step, 8), c.items) << c.input << " step " << step;
    }
  }
}

TEST(LineCutter, TheServersCapCountsTheLineFeed) {
  const std::string big(kLineCap - 1, 'a');
  EXPECT_EQ(items_of(big + "\n", kReadSize), (std::vector<std::string>{big, "<end>"}));
  EXPECT_EQ(items_of(big + "a\nx\n", kReadSize), (std::vector<std::string>{"<too large>", "x", "<end>"}));
}

TEST(LineCutter, StopsWhenTheLineConsumerAsks) {
  int lines = 0;
  LineCutter cutter([&](std::string_view) { return ++lines < 2; }, [] {});
  EXPECT_FALSE(cutter.feed("a\nb\nc\n"));
  EXPECT_EQ(lines, 2);
}

using test::parse;

TEST(EarlyCancellation, SetsTheFlagOnlyForTheRequestInFlight) {
  struct Case {
    std::string_view in_flight;  // id
    std::string_view line;
    bool cancelled;
  };
  const Case cases[] = {
      {"1", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", true},
      {"\"a\"", R"({"method":"notifications/cancelled","params":{"requestId":"a"}})", true},
      {"1", R"({"method":"notifications/cancelled","params":{"requestId":1.0}})", false},
      {"1", R"({"method":"notifications/cancelled","params":{"requestId":"1"}})", false},
      {"1.5", R"({"method":"notifications/cancelled","params":{"requestId":1.5}})", true},
      {"1", R"({"method":"notifications/cancelled","params":{"requestId":2}})", false},
      {"1", R"({"method":"notifications/cancelled","params":[1]})", false},
      {"1", R"({"method":"tools/call","params":{"requestId":1,"x":"notifications/cancelled"}})", false},
      {"1", R"({"method":"notifications/cancelled","params":{"requestId":1})", false},  // does not parse
  };
  for (const auto& c : cases) {
    InFlightSlot slot;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    slot.set(parse(c.in_flight), flag);
    note_cancellation(c.line, slot);
    EXPECT_EQ(flag->load(), c.cancelled) << c.line;
  }
  InFlightSlot empty;
  note_cancellation(R"({"method":"notifications/cancelled","params":{"requestId":1}})", empty);  // no effect, no fault
}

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
  std::thread main_loop{[this] { ended = run_stdio_session(session, input.reader()); }};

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
  auto ended = run_stdio_session(session, [input, read = input->reader()](std::span<char> b) { return read(b); });
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "Broken pipe");
}

}  // namespace
}  // namespace moltravine::mcp
