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

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/protocol.hpp"

namespace moltravine::tools {

inline constexpr size_t kOutputTailLines = 80;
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
