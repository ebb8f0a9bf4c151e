// Children run to their end, driven with /bin/sh scripts: the output tail, exit codes,
// cancellation of a whole group, children that ignore SIGTERM, close their output early or leave
// a process holding a pipe, hidden variables, and nothing left behind.
#include "sys/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "support/peer.hpp"

namespace moltravine::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string lines(int from, int to, std::string_view prefix = "") {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::string(prefix) + std::to_string(i) + "\n";
  return out;
}

// Every byte taking up one, `bytes` in all.
OutputRoom plain_room(uint64_t bytes) {
  OutputRoom room{bytes, {}};
  room.weight.fill(1);
  return room;
}

TEST(OutputTail, JoinsSplitsAndKeepsTheLast80) {
  struct Case {
    std::string out, err, expected;
  };
  const std::string last79 = lines(122, 200);
  const Case cases[] = {
      {"a\nb\n", "w\n", "a\nb\n\nw"},
      {"", "", ""},
      {"ok\n", "", "ok\n"},
      {"a\r\nb\r\n", "c\r\n", "a\nb\n\nc"},
      {"a\r\r\n", "", "a\r\n"},
      {"no end", "tail", "no end\ntail"},
      {"no end\r", "tail\r", "no end\ntail\r"},
      {lines(1, 200), "", last79},
      // 50 + 50: output lines 22 to 50, the empty joining line, the 50 error lines.
      {lines(1, 50, "o"), lines(1, 50, "e"), lines(22, 50, "o") + "\n" + lines(1, 49, "e") + "e50"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(output_tail({0, c.out}, {0, c.err}, plain_room(UINT64_MAX)), c.expected) << c.out << "|" << c.err;
  }
}

// Lines that take up more than the room lose their front, within a line, to the mark; the mark's
// count is of the bytes the cut pipe carried before the kept ones.
TEST(OutputTail, CutsTheFrontToTheRoomWithTheMark) {
  OutputRoom escaped = plain_room(0);
  escaped.weight['\n'] = 2;
  escaped.weight['"'] = 2;
  struct Case {
    std::string name;
    PipeText out, err;
    OutputRoom room;
    std::string expected;
  };
  const std::string a20 = "abcdefghijklmnopqrst";
  std::string e_acute;
  for (int i = 0; i < 8; ++i) e_acute += "\xC3\xA9";
  const Case cases[] = {
      {"exactly the room", {0, "ab\ncd\n"}, {0, ""}, plain_room(6), "ab\ncd\n"},
      // The mark of the largest count (24) is kept room for.
      {"inside a line", {0, a20 + "\ncd\n"}, {0, "x"}, plain_room(22), "[18 bytes cut]st\ncd\n\nx"},
      {"a whole line but its LF", {0, a20 + "\ncd\n"}, {0, "x"}, plain_room(20), "[20 bytes cut]\ncd\n\nx"},
      // The whole of standard output goes.
      {"into standard error", {0, "o1\no2\n"}, {100, std::string(20, 'e')}, plain_room(25),
       "[110 bytes cut]" + std::string(10, 'e')},
      {"an LF and a quote take up two", {7, std::string(10, '"') + "\nbc"}, {0, ""}, [&] {
         OutputRoom room = escaped;
         room.bytes = 18;
         return room;
       }(), "[17 bytes cut]\nbc"},
      {"the CR before an LF counts", {0, "abcdefghij\r\ndefghijklm"}, {0, ""}, plain_room(18), "[18 bytes cut]jklm"},
      {"a character is not split", {0, e_acute + "z"}, {0, ""}, plain_room(16), "[16 bytes cut]z"},
      {"no room even for the mark", {0, "abc"}, {0, ""}, plain_room(2), "[3 bytes cut]"},
  };
  for (const Case& c : cases) EXPECT_EQ(output_tail(c.out, c.err, c.room), c.expected) << c.name;
}

// Fed in pieces of several sizes, a pipe's tail is the same, and never more than twice its
// byte bound plus one piece is held.
TEST(PipeTail, KeepsLastLinesAndBoundedBytes) {
  constexpr size_t B = 65536;
  const std::string x(B, 'x');
  std::string thousand_byte_lines;
  for (int i = 0; i < 100; ++i) thousand_byte_lines += std::string(1000, 'a' + i % 26) + "\n";
  struct Case {
    std::string name, bytes;
    uint64_t before;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing", "", 0, ""},
      {"short", "a\nb", 0, "a\nb"},
      {"invalid UTF-8", "a\xE2\x82\xAC" "b\xFF", 0, "a\xE2\x82\xAC" "b\xEF\xBF\xBD"},
      // The lines of a finished output: 80 complete ones and the empty one after the last LF.
      {"200 lines", lines(1, 200), lines(1, 120).size(), lines(121, 200)},
      {"a line of exactly the bound", x, 0, x},
      {"a line one byte over", "y" + x, 1, x},
      {"one line of three times the bound", x + x + x, 131072, x},
      {"a cut at a character's lead byte", x + "\xC3\xA9" + std::string(B - 2, 'y'), 65536,
       "\xC3\xA9" + std::string(B - 2, 'y')},
      {"a cut inside a character", x + "\xC3\xA9" + std::string(B - 1, 'y'), 65538, std::string(B - 1, 'y')},
      {"a cut just after a four-byte character's lead", x + "\xF0\x9F\x98\x80" + std::string(B - 3, 'y'), 65540,
       std::string(B - 3, 'y')},
      {"80 lines longer than the bound", thousand_byte_lines, 34564, thousand_byte_lines.substr(34564)},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, B, std::max<size_t>(c.bytes.size(), 1)}) {
      PipeTail tail(B);
      for (size_t at = 0; at < c.bytes.size(); at += piece) {
        tail.append(std::string_view(c.bytes).substr(at, piece));
        ASSERT_LE(tail.held_bytes(), 2 * B + piece) << c.name << " in pieces of " << piece;
      }
      const PipeText text = tail.text();
      EXPECT_EQ(text.before, c.before) << c.name << " in pieces of " << piece;
      EXPECT_EQ(text.text, c.expected) << c.name << " in pieces of " << piece;
    }
  }
}

// Under a bound as large as an answer line: what a pipe holds follows what its last 80 lines and
// the unfinished one take up (twice that at most, or 64 KiB), not the bound, also once wide lines
// have left the last 80; only lines past the bound are held up to twice the bound.
TEST(PipeTail, HoldsWhatItsLastLinesTakeUp) {
  constexpr size_t B = 16 << 20;
  constexpr size_t kFloor = 64 << 10;
  const auto lines_of = [](size_t count, size_t width, char fill) {
    std::string line(width - 1, fill);
    line += '\n';
    std::string out;
    for (size_t i = 0; i < count; ++i) out += line;
    return out;
  };
  struct Case {
    std::string name, bytes;
    size_t most_held;  // at the end
  };
  const Case cases[] = {
      {"100,000 lines of 100 bytes", lines_of(100000, 100, 'a'), kFloor},
      {"wide lines, then narrow ones", lines_of(80, 100000, 'w') + lines_of(1000, 100, 'n'), kFloor},
      {"an unfinished line after narrow ones", lines_of(1000, 100, 'n') + std::string(1 << 20, 'u'), 2 * ((1 << 20) + 80 * 100)},
      {"a line of 20 MiB after narrow ones", lines_of(1000, 100, 'n') + std::string(20 << 20, 'u') + "\n", 2 * B},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{4096}, size_t{65536}}) {
      PipeTail tail(B);
      // Where the last 81 lines start, counted here as the bytes go in.
      std::deque<uint64_t> starts{0};
      for (size_t at = 0; at < c.bytes.size(); at += piece) {
        const std::string_view part = std::string_view(c.bytes).substr(at, piece);
        tail.append(part);
        for (size_t i = 0; i < part.size(); ++i) {
          if (part[i] != '\n') continue;
          starts.push_back(at + i + 1);
          if (starts.size() > kOutputTailLines + 1) starts.pop_front();
        }
        const uint64_t total = at + part.size();
        const uint64_t needed = std::min<uint64_t>(total - starts.front(), B);
        ASSERT_LE(tail.held_bytes(), std::max<uint64_t>(kFloor, 2 * needed)) << c.name << " in pieces of " << piece << " at " << total;
      }
      EXPECT_LE(tail.held_bytes(), c.most_held) << c.name << " in pieces of " << piece;
      const PipeText text = tail.text();
      EXPECT_EQ(text.before, std::max<uint64_t>(starts.front(), c.bytes.size() - std::min(c.bytes.size(), B))) << c.name;
      EXPECT_TRUE(text.text == c.bytes.substr(text.before)) << c.name << " in pieces of " << piece;
    }
  }
}

std::set<std::string> open_descriptors() {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) out.insert(entry.path().filename().string());
  return out;
}

// Processes whose parent is this one, zombies included.
std::vector<std::string> children_of_this_process() {
  const std::string self = fs::read_symlink("/proc/self").string();
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self) out.push_back(name + " " + state);
  }
  return out;
}

// Running or stopped; a zombie has ended (its reaping is its new parent's business).
bool process_exists(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Waits until `pid` is gone (or a zombie), at most 30 s: a killed process leaves as soon as the
// system gets to it, which on a loaded machine can take a while.
void wait_until_gone(const std::string& pid) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (process_exists(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

struct TimedRun {
  std::expected<ChildRun, std::string> result;
  std::chrono::milliseconds took;
};

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The variables the scripts' children must not see.
const std::vector<std::string> kHidden = {"MOLTRAVINE_ACCESS_TOKEN", "MOLTRAVINE_PUBLIC_KEY", "MOLTRAVINE_PRIVATE_KEY"};

std::expected<ChildRun, std::string> run_program(std::string program, std::vector<std::string> arguments,
                                                 std::optional<std::string> cwd, const CancelFlag& cancel) {
  // Room for 64 KiB behind the mark of a cut below 100 MB (20 bytes).
  const OutputRoom room = plain_room(65536 + 20);
  return run_child(ChildSpec{std::move(program), std::move(arguments), std::move(cwd), kHidden}, cancel.get(),
                   {room, room});
}

TimedRun run_script(const std::string& script, const CancelFlag& cancel = nullptr,
               std::optional<std::string> cwd = std::nullopt) {
  const auto start = std::chrono::steady_clock::now();
  auto result = run_program("/bin/sh", {"-c", script}, cwd, cancel);
  return {std::move(result), std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

class ChildRunning : public ::testing::Test {
 protected:
  void SetUp() override { descriptors_ = open_descriptors(); }
  void TearDown() override {
    EXPECT_EQ(open_descriptors(), descriptors_) << "a descriptor was left open";
    EXPECT_EQ(children_of_this_process(), std::vector<std::string>()) << "a child was left behind";
  }
  test::TempDir tmp_;

 private:
  std::set<std::string> descriptors_;
};

TEST_F(ChildRunning, ExitCodesOutputAndStartFailures) {
  struct Case {
    std::string script;
    bool passed;
    std::string output;
  };
  const Case cases[] = {
      {"echo ok", true, "ok\n"},
      {"echo out; echo err >&2; exit 3", false, "out\n\nerr"},
      {"printf 'a\\r\\nb\\377c\\n'", true, "a\nb\xEF\xBF\xBD" "c\n"},
      {"kill -9 $$", false, ""},
      {"i=1; while [ $i -le 200 ]; do echo $i; i=$((i+1)); done", true, lines(122, 200)},
  };
  for (const Case& c : cases) {
    auto run = run_script(c.script);
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.result->passed, c.passed) << c.script;
    EXPECT_EQ(run.result->output, c.output) << c.script;
  }
  auto missing = run_program("/nonexistent/program", {}, std::nullopt, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto bare = run_program("moltravine-no-such-program", {}, std::nullopt, nullptr);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "program not found");
  auto bad_dir = run_program("/bin/sh", {"-c", "true"}, (tmp_ / "absent").string(), nullptr);
  EXPECT_FALSE(bad_dir);
}

TEST_F(ChildRunning, WorkingDirectoryAndEnvironmentWithoutCredentials) {
  ::setenv("MOLTRAVINE_ACCESS_TOKEN", "secret-token", 1);
  ::setenv("MOLTRAVINE_PRIVATE_KEY", "secret-key", 1);
  ::setenv("MOLTRAVINE_PUBLIC_KEY", "public", 1);
  ::setenv("MOLTRAVINE_WEB_RUNTIME_BASE", "http://127.0.0.1:9", 1);
  auto run = run_script("pwd; env | grep -E '^MOLTRAVINE_(ACCESS_TOKEN|PUBLIC_KEY|PRIVATE_KEY|WEB_RUNTIME_BASE)=' | sort", nullptr, tmp_.path().string());
  ::unsetenv("MOLTRAVINE_ACCESS_TOKEN");
  ::unsetenv("MOLTRAVINE_PRIVATE_KEY");
  ::unsetenv("MOLTRAVINE_PUBLIC_KEY");
  ::unsetenv("MOLTRAVINE_WEB_RUNTIME_BASE");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->output, fs::canonical(tmp_.path()).string() + "\nMOLTRAVINE_WEB_RUNTIME_BASE=http://127.0.0.1:9\n");
}

// Starts `script`, waits until it wrote "$pid_file", cancels, and gives the run and the pids.
TimedRun cancel_when_ready(const std::string& script, const fs::path& pid_file) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::thread canceller([&] {
    while (!fs::exists(pid_file) || read_text(pid_file).find(' ') == std::string::npos) {
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(20ms);
    cancel->store(true);
  });
  TimedRun run = run_script(script, cancel);
  canceller.join();
  return run;
}

TEST_F(ChildRunning, CancellationEndsChildAndGrandchildEvenWhenTheyIgnoreSigterm) {
  const fs::path pids = tmp_ / "pids";
  struct Case {
    std::string name, trap;
  };
  const Case cases[] = {{"plain", ""}, {"ignores SIGTERM", "trap '' TERM; "}};
  for (const Case& c : cases) {
    fs::remove(pids);
    // The grandchild inherits the pipes; both never end by themselves.
    const std::string script = c.trap + "echo started; sh -c '" + c.trap + "while :; do sleep 1; done' & echo $$ $! > " +
                               test::shell_quote((tmp_ / "pids.tmp").string()) + " && mv " +
                               test::shell_quote((tmp_ / "pids.tmp").string()) + " " +
                               test::shell_quote(pids.string()) + "; while :; do sleep 1; done";
    TimedRun run = cancel_when_ready(script, pids);
    ASSERT_TRUE(run.result) << c.name << ": " << run.result.error();
    EXPECT_FALSE(run.result->passed) << c.name;
    EXPECT_EQ(run.result->output, "started\n") << c.name;
    std::istringstream both(read_text(pids));
    std::string child, grandchild;
    both >> child >> grandchild;
    // The grandchild is reparented when its parent dies; give its new parent a moment to reap it.
    wait_until_gone(grandchild);
    EXPECT_FALSE(process_exists(child)) << c.name;
    EXPECT_FALSE(process_exists(grandchild)) << c.name;
    std::cout << c.name << ": cancelled run returned after " << run.took.count() << " ms\n";
  }
}

// A value of /proc/self/status, in bytes.
size_t status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

// 65 MiB in one line: more than a JSON string of the answer may hold. Only the bounded tail is
// kept, marked as cut, and the memory held while reading does not grow with the output.
TEST_F(ChildRunning, LongLineIsCutToTheBoundedTail) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const size_t resident = status_bytes("VmRSS:");
  auto run = run_script("head -c 68157440 /dev/zero | tr '\\0' x");
  const size_t peak = status_bytes("VmHWM:");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_TRUE(run.result->passed);
  const std::string expected = "[68091904 bytes cut]" + std::string(65536, 'x');
  // Compared without printing: a failure would otherwise show megabytes.
  EXPECT_TRUE(run.result->output == expected)
      << run.result->output.size() << " bytes, starting " << run.result->output.substr(0, 40);
  EXPECT_LT(peak - resident, size_t{16} << 20) << "peak resident memory grew with the output";
}

TEST_F(ChildRunning, ChildThatClosesItsOutputEarlyIsStillWaitedFor) {
  auto run = run_script("echo before; exec >&- 2>&-; sleep 0.3; exit 4");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_FALSE(run.result->passed);
  EXPECT_EQ(run.result->output, "before\n");
  EXPECT_GE(run.took, 300ms);
}

TEST_F(ChildRunning, ProcessLeftHoldingThePipeDoesNotHoldTheRun) {
  const fs::path pid_file = tmp_ / "left";
  auto run = run_script("echo parent; (echo left; sleep 30) & echo $! > " + test::shell_quote(pid_file.string()) +
                        "; exit 0");
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_TRUE(run.result->passed);
  EXPECT_EQ(run.result->output, "parent\nleft\n");
  EXPECT_LT(run.took, 10s);
  const std::string left = read_text(pid_file);
  wait_until_gone(left);
  EXPECT_FALSE(process_exists(left)) << "the process left in the group is ended with the run";
}

}  // namespace
}  // namespace moltravine::sys
