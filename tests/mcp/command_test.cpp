// The mcp command's start-up and its ending: what it refuses before serving, and how a failed
// write ends it.

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <tuple>

#include "support/printed_lines.hpp"
#include "support/tool.hpp"

namespace moltravine::test {
namespace {

const std::string kGame = std::string(MOLTRAVINE_SOURCE_DIR) + "/examples/sample-game";
const std::string kPing = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
const std::string kInitialize =
    "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\n";

// The answer lines after the first (the initialize answer).
std::vector<std::string> answers_after_initialize(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t at = out.find('\n'); at != std::string::npos && at + 1 < out.size();) {
    const size_t end = out.find('\n', at + 1);
    lines.push_back(out.substr(at + 1, end - at - 1));
    at = end;
  }
  return lines;
}

TEST(McpCommand, RefusesBeforeServing) {
  TempDir tmp;
  write_file(tmp / "broken" / "readme.txt", "no manifest here");
  write_file(tmp / "script.mjs", "");
  std::filesystem::create_directories(tmp / "dir.mjs");
  const std::string broken = (tmp / "broken").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string cwd;
  };
  const Case cases[] = {
      {{"--package", ""}, "No such file or directory", ""},
      {{"--package", (tmp / "missing").string()}, "No such file or directory", ""},
      {{"--package", kGame, "--runtime", (tmp / "missing").string()}, "No such file or directory", ""},
      {{"--package", kGame, "--build-script", ""}, "cannot make an empty path absolute", ""},
      {{"--package", kGame, "--build-script", "dir.mjs"}, "--build-script must name a file", tmp.path().string()},
      {{"--package", kGame, "--build-script", "missing.mjs"}, "--build-script must name a file", tmp.path().string()},
      // The same words the check command gives for the same package.
      {{"--package", broken}, run_tool({"check", broken}).err.substr(12, std::string::npos), ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"mcp"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_tool(args, kPing, {}, c.cwd);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err, "moltravine: " + c.message + (c.message.ends_with("\n") ? "" : "\n")) << c.args.back();
  }
  // A relative build script that names a file, and a directory as the runtime, are accepted.
  auto served = run_tool({"mcp", "--package", kGame, "--build-script", "script.mjs", "--runtime", tmp.path().string()},
                         kPing, {}, tmp.path().string());
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

struct ChecksRun {
  std::vector<std::string> answers;
  uint64_t peak_kib = 0;  // when measured
};

// The answer line of a run_checks call whose runtime is `script`, and the ping after it; with the
// server's peak resident size when `measured`.
ChecksRun run_checks(const std::string& script, bool measured) {
  TempDir tmp;
  const std::string runtime = (tmp / "runtime.sh").string();
  write_file(runtime, "#!/bin/sh\n" + script + "\n");
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const std::vector<std::string> args = {"mcp", "--package", kGame, "--runtime", runtime};
  const std::string input = kInitialize +
                            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"run_checks\"}}\n" +
                            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n";
  ChecksRun run;
  ToolResult r;
  if (measured) {
    std::tie(r, run.peak_kib) = run_tool_with_peak(args, input);
  } else {
    r = run_tool(args, input);
  }
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  run.answers = answers_after_initialize(r.out);
  return run;
}

std::vector<std::string> run_checks_answers(const std::string& script) { return run_checks(script, false).answers; }

// `text` with each line feed escaped `times` times over, as JSON strings nested that deep hold it
// (the texts here hold no other character JSON escapes).
std::string escaped(std::string text, int times) {
  for (int i = 0; i < times; ++i) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    text = std::move(out);
  }
  return text;
}

// The answer of run_checks with `output`, passed or failed.
std::string checks_answer(const std::string& output, bool passed) {
  if (!passed) {
    return R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" + escaped(output, 1) +
           R"(","type":"text"}],"isError":true}})";
  }
  return R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"output\":\")" + escaped(output, 2) +
         R"(\",\"passed\":true}","type":"text"}],"isError":false,"structuredContent":{"output":")" +
         escaped(output, 1) + R"(","passed":true}}})";
}

// Wide lines come back whole, the last 80 of them, on either stream and for a failure too.
TEST(McpCommand, ToolOutputKeepsItsLast80LinesWhole) {
  for (const WideLinesCase& c : wide_lines_cases()) {
    const std::vector<std::string> expected = {checks_answer(c.output, c.passed), R"({"id":2,"jsonrpc":"2.0","result":{}})"};
    const std::vector<std::string> answers = run_checks_answers(c.script);
    // Compared without printing: a failure would otherwise show megabytes.
    EXPECT_TRUE(answers == expected) << c.name << ": " << answers.size() << " answers, the first starting "
                                     << (answers.empty() ? "" : answers[0].substr(0, 200));
  }
}

// Game code that prints 65 MiB without a line feed: more than one answer line may hold. The tool
// answers with the end of it behind the cut mark, within the line, and the request queued behind
// it is answered too.
TEST(McpCommand, ToolOutputPastTheMessageLimitsIsCutAndTheSessionGoesOn) {
  const std::vector<std::string> answers = run_checks_answers("head -c 68157440 /dev/zero | tr '\\0' x");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], R"({"id":2,"jsonrpc":"2.0","result":{}})");
  const std::string& answer = answers[0];
  EXPECT_LE(answer.size() + 1, size_t{16777216}) << "the answer line passes what the server itself reads";
  const std::string head = R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"output\":\"[)";
  ASSERT_TRUE(answer.starts_with(head)) << answer.substr(0, 200);
  const size_t close = answer.find(" bytes cut]", head.size());
  ASSERT_NE(close, std::string::npos);
  const uint64_t cut = std::stoull(answer.substr(head.size(), close - head.size()));
  ASSERT_LT(cut, uint64_t{68157440});
  const std::string tail = "[" + std::to_string(cut) + " bytes cut]" + std::string(68157440 - cut, 'x');
  // Compared without printing: a failure would otherwise show megabytes.
  EXPECT_TRUE(answer == checks_answer(tail, true)) << answer.size() << " bytes: " << answer.substr(0, 200);
  // Both copies of the output together use most of the line.
  EXPECT_GE(answer.size(), size_t{16777216} - 131072);
}

// Game code that prints 1 GiB in lines of 100 bytes: the server holds what the last 80 lines take
// up, not the most one answer line could carry (16 MiB per stream, held twice over), so its peak
// stays below one answer line's worth.
TEST(McpCommand, ToolOutputOfAGibibyteInShortLinesKeepsMemoryFlat) {
  constexpr uint64_t kBytes = uint64_t{1} << 30;
  const std::string line(99, 'x');
  const ChecksRun run = run_checks("yes " + line + " | head -c " + std::to_string(kBytes), true);
  // The last 79 whole lines and the start of the one the count cut.
  std::string output;
  for (int i = 0; i < 79; ++i) output += line + "\n";
  output += line.substr(0, kBytes % 100);
  ASSERT_EQ(run.answers.size(), 2u);
  EXPECT_EQ(run.answers[0], checks_answer(output, true));
  EXPECT_EQ(run.answers[1], R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_GT(run.peak_kib, 0u);
  EXPECT_LT(run.peak_kib, 16u * 1024);
  std::cout << "peak resident size " << run.peak_kib << " KiB\n";
}

// A generator that fails is an error of the command, not an internal fault.
TEST(McpCommand, AFailingRandomGeneratorEndsTheCommand) {
  auto r = run_tool({"mcp", "--package", kGame}, kPing, {std::string("LD_PRELOAD=") + MOLTRAVINE_FAILING_RANDOM});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "moltravine: ProcessPrng failed\n");
}

// A standard output that is full, closed, or open for reading only: each is a failed write.
TEST(McpCommand, AFailedWriteEndsTheServerWithTheError) {
  struct Case {
    std::string redirect, message;
  };
  const Case cases[] = {{">/dev/full", "No space left on device"},
                        {">&-", "Bad file descriptor"},
                        {"1</dev/null", "Bad file descriptor"}};
  for (const Case& c : cases) {
    auto r = run_peer("printf '%s' " + shell_quote(kPing) + " | (" + shell_quote(tool_path()) + " mcp --package " +
                      shell_quote(kGame) + " " + c.redirect + "; echo \"status $?\" >&2) 2>&1");
    EXPECT_EQ(r.output, "moltravine: " + c.message + "\nstatus 1\n") << c.redirect;
  }
}

}  // namespace
}  // namespace moltravine::test
