#pragma once
// The child processes of the MCP tools: start one, collect what it writes, wait for it to end
// or for the request to be cancelled, and keep the last lines of its output.
//
// The child runs in a process group of its own with standard input on the null device and
// without the publishing credentials in its environment (`kHiddenFromTools`). The run polls the
// child every `kPollInterval`; when the cancel flag is set it ends the whole group (SIGTERM,
// then SIGKILL after `kTerminateGrace`). Once the child has ended, its pipes are read for at
// most `kDrainAfterExit` more, so a process it left behind holding a pipe open cannot keep the
// run waiting; whatever is left of the group is then killed and the child reaped. There is no
// other time limit: a child that neither ends nor is cancelled keeps the run waiting.
//
// What a child writes is kept as it arrives, per pipe, in time linear in its size and in memory
// bounded by the kept tail (`PipeTail`): at most `kOutputTailLines` lines and `kOutputTailBytes`
// bytes of each pipe reach the result, so the answer always fits in one message whatever the
// child prints.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/protocol.hpp"

namespace moltravine::tools {

inline constexpr size_t kOutputTailLines = 80;
// The most of one pipe's output, in bytes as the child wrote them, that reaches the result.
inline constexpr size_t kOutputTailBytes = 65536;
inline constexpr std::chrono::milliseconds kPollInterval{100};
inline constexpr std::chrono::milliseconds kTerminateGrace{50};
inline constexpr std::chrono::milliseconds kDrainAfterExit{500};

// The variables a tool's child never sees: the server never publishes, and game code must not
// read the developer's credentials.
inline constexpr std::string_view kHiddenFromTools[] = {"MOLTRAVINE_ACCESS_TOKEN", "MOLTRAVINE_PUBLIC_KEY",
                                                         "MOLTRAVINE_PRIVATE_KEY"};

struct ToolProcessRun {
  bool passed = false;  // ended by itself with exit code 0
  std::string output;   // the last lines of its output
};

// The tail of one pipe's output, kept as it arrives: its last `kOutputTailLines` complete lines
// and the unfinished line after them, and of those no more than the last `kOutputTailBytes`
// bytes. Work is linear in the bytes appended; at most 2 * kOutputTailBytes plus the last piece
// are held.
class PipeTail {
 public:
  void append(std::string_view bytes);

  // The kept bytes as text, invalid UTF-8 replaced by U+FFFD as if the whole output had been
  // decoded in one piece. When the byte bound cut into the kept lines, the text starts with
  // "[N bytes cut]" ("[1 byte cut]" for one), N being the number of bytes the pipe carried
  // before the kept ones; the cut never splits a character.
  std::string text() const;

  size_t held_bytes() const { return held_.size(); }

 private:
  std::string held_;                   // the last bytes of the pipe
  uint64_t total_ = 0;                 // bytes carried so far
  std::deque<uint64_t> line_starts_{0};  // offsets of the last kOutputTailLines + 1 line starts
};

// Standard output, an LF, standard error; cut into lines at LF (a CR before the LF dropped, a
// non-empty rest after the last LF a line of its own); the last `kOutputTailLines` joined by LF.
std::string output_tail(std::string_view output, std::string_view error);

// Runs `program` with `arguments` in `working_directory` (the server's own when none) and
// waits as above; the start's or the wait's failure as the system's text.
std::expected<ToolProcessRun, std::string> run_tool_process(const std::string& program,
                                                            const std::vector<std::string>& arguments,
                                                            const std::optional<std::string>& working_directory,
                                                            const mcp::CancelFlag& cancel);

}  // namespace moltravine::tools
