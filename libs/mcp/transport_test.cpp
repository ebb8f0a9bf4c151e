#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp/internal/transport.hpp"

namespace moltravine::mcp::internal {
namespace {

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

json::JsonValue parse(std::string_view text) { return *json::parse_json(text, json::default_json_limits()); }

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

class BufferWriter final : public MessageWriter {
 public:
  std::expected<void, IoError> write_all(std::string_view bytes) override {
    ++writes;
    out.append(bytes);
    return {};
  }
  std::expected<void, IoError> flush() override { return {}; }
  std::string out;
  int writes = 0;
};

TEST(WriteMessage, OneCompactLineInOneWrite) {
  BufferWriter writer;
  ASSERT_TRUE(write_message(writer, parse(R"({"b" : [1, 2.50], "a" : "\u00e9"})")));
  EXPECT_EQ(writer.out, "{\"a\":\"\xc3\xa9\",\"b\":[1,2.50]}\n");
  EXPECT_EQ(writer.writes, 1);
}

TEST(WriteMessage, TooDeepWritesNothingAndFailsWithTheJsonText) {
  json::JsonValue deep = json::JsonArray{};
  for (int i = 0; i < 70; ++i) deep = json::JsonArray{std::move(deep)};
  BufferWriter writer;
  auto written = write_message(writer, deep);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message.starts_with("JSON DepthLimit at byte ")) << written.error().message;
  EXPECT_EQ(writer.out, "");
}

}  // namespace
}  // namespace moltravine::mcp::internal
