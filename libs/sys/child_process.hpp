#pragma once
// Child processes with their output on pipes, for work the program hands to another program.
//
// The child runs in a group of its own (a process group; on Windows a job object that holds it
// from before its first instruction), so the program can end the child together with everything
// it started. Standard input is the null device; standard output and standard error are one pipe
// each, whose read ends the caller drains (`read_pipe`). The child gets the program's environment
// without the names in `hidden_environment` (compared without ASCII case on Windows, where names
// are case-insensitive). No other descriptor or handle of the program reaches the child: on
// POSIX signal dispositions and mask are reset to the defaults too (the program itself ignores
// SIGPIPE); on Windows only the three standard handles are inherited.
//
// POSIX: the child is not reaped until `finish`, so its group id cannot be taken by another group
// while the program may still signal it. Groups of children not yet finished are remembered;
// when the program is ended by SIGTERM, SIGINT or SIGHUP, each is killed before the program
// dies of the signal. Windows: the job ends everything in it when its last handle closes, so
// the children go with the program however it ends.
//
// Windows: the command line is quoted so the child's runtime reads each argument back unchanged
// ("sys/internal/windows_command_line.hpp"); a batch file (.bat, .cmd) runs through the command
// interpreter of the system directory, and arguments it cannot take literally fail the start
// with "batch file arguments are invalid". A bare program name gets ".exe" when it has no
// extension and is looked for in the directory of the running program, the system directory,
// the Windows directory, then the directories of PATH.
//
// `run_child` runs a child to its end for the caller: it drains both pipes on threads of its own
// and keeps only their tails, polls the child, and ends its group when asked to.
//
// Typical use:
//   auto child = start_child({.program = "node", .arguments = {"build.mjs"}});
//   ... read child->output and child->error on their own threads, poll child->try_wait() ...
// or, to wait for the end and keep the last lines:
//   auto run = run_child({.program = "node", .arguments = {"build.mjs"}}, &cancelled, rooms);

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace moltravine::sys {

struct ChildSpec {
  // A path, or a bare name looked up in PATH.
  std::string program;
  std::vector<std::string> arguments;  // not counting the program name
  std::optional<std::string> working_directory;
  std::vector<std::string> hidden_environment;  // variable names the child does not get
};

// The read end of one output pipe (a descriptor, or a Windows handle); closed on destruction.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(intptr_t fd) : fd_(fd) {}
  PipeReader(PipeReader&& other) noexcept;
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  // Reads what the pipe holds, waiting at most `wait` for some: the bytes read (appended to
  // `out`), or end (false) at the end of the pipe or on a read error.
  bool read_some(std::string& out, std::chrono::milliseconds wait);

 private:
  intptr_t fd_ = -1;
};

class Child {
 public:
  // `process`: the process id, or a Windows process handle; `group`: what holds the child and
  // everything it starts (its process group id, or a job object handle). Both owned from here.
  Child(intptr_t process, intptr_t group, PipeReader output, PipeReader error)
      : process_(process), group_(group), output(std::move(output)), error(std::move(error)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  // `finish`es the child when that has not happened.
  ~Child();

  // The exit status once the child has ended (a death by signal counts as 128 + the signal; a
  // Windows exit code as its 32 bits), without waiting; none while it runs. Does not reap the
  // child.
  std::expected<std::optional<int>, std::string> try_wait();

  // Ends the child and its group: SIGTERM to the group, up to `grace` for the child to end,
  // then SIGKILL to every process left in the group. Windows has no polite request to give a
  // console program: the child and everything in its job are terminated with exit code 1 at once,
  // and the wait is for the child to have ended. Failures are ignored.
  void terminate_group(std::chrono::milliseconds grace);

  // Kills whatever is left in the child's group, waits for the child to end and reaps it, and
  // forgets the group (on Windows: closes the process and job handles). Failures are ignored.
  void finish();

 private:
  intptr_t process_ = -1;
  intptr_t group_ = -1;
  bool finished_ = false;

 public:
  PipeReader output;
  PipeReader error;
};

// Starts the child; the system's text on failure ("program not found" for a bare name that
// PATH does not hold).
std::expected<Child, std::string> start_child(const ChildSpec& spec);

// The full path of the running program's executable, or the system's text.
std::expected<std::string, std::string> current_executable_path();

// ---- Running a child to its end ---------------------------------------------------------------
//
// `run_child` starts the child and polls it every `kChildPollInterval`; when `cancel` is set it
// ends the whole group (`terminate_group` with `kChildTerminateGrace`). Once the child has
// ended, its pipes are read for at most `kChildDrainAfterExit` more, so a process it left behind
// holding a pipe open cannot keep the run waiting; whatever is left of the group is then killed
// and the child reaped. There is no other time limit: a child that neither ends nor is cancelled
// keeps the run waiting.
//
// What a child writes is kept as it arrives, per pipe, in time linear in its size and in memory
// bounded by the kept tail (`PipeTail`); the result is the last `kOutputTailLines` lines of both
// pipes, cut further only when they take up more than the caller's room for them (`OutputRoom`),
// so a caller can pass it on in one message whatever the child prints.

inline constexpr size_t kOutputTailLines = 80;
inline constexpr std::chrono::milliseconds kChildPollInterval{100};
inline constexpr std::chrono::milliseconds kChildTerminateGrace{50};
inline constexpr std::chrono::milliseconds kChildDrainAfterExit{500};

// The room a run's output has where the caller passes it on: each byte of the text takes up
// `weight[byte]` there (at least 1), and the whole text at most `bytes`.
struct OutputRoom {
  uint64_t bytes = 0;
  std::array<uint8_t, 256> weight{};
};

// The rooms of a run's output: one that passed may be carried otherwise than one that did not.
struct OutputRooms {
  OutputRoom passed, failed;
};

struct ChildRun {
  bool passed = false;  // ended by itself with exit code 0
  std::string output;   // the last lines of its output
};

// The kept end of one pipe's output as text, and how many bytes the pipe carried before it.
struct PipeText {
  uint64_t before = 0;
  std::string text;
};

// The tail of one pipe's output, kept as it arrives: its last `kOutputTailLines` complete lines
// and the unfinished line after them, and of those no more than the last `max_bytes` bytes.
// What it holds follows what those take up, not `max_bytes`: at most twice as much, or
// `kHeldFloor` when that is more, so short lines cost little however large the bound. Work is
// linear in the bytes appended.
class PipeTail {
 public:
  // Below this, held bytes are not moved; a floor so that short lines are moved seldom.
  static constexpr size_t kHeldFloor = 64 << 10;

  explicit PipeTail(size_t max_bytes) : max_bytes_(max_bytes) {}

  void append(std::string_view bytes);

  // The kept bytes as text, invalid UTF-8 replaced by U+FFFD as if the whole output had been
  // decoded in one piece. A cut by the byte bound never splits a character: the continuation
  // bytes at its start go with the part cut.
  PipeText text() const;

  size_t held_bytes() const { return held_.size(); }

 private:
  // Where the kept bytes start: the last lines' start, or `max_bytes_` before the end. It never
  // moves back, so whatever lies before it can go.
  uint64_t kept_from() const;

  size_t max_bytes_;
  std::string held_;                     // the last bytes of the pipe
  uint64_t total_ = 0;                   // bytes carried so far
  std::deque<uint64_t> line_starts_{0};  // offsets of the last kOutputTailLines + 1 line starts
};

// Standard output, an LF, standard error; cut into lines at LF (a CR before the LF dropped, a
// non-empty rest after the last LF a line of its own); the last `kOutputTailLines` joined by LF.
// When these take up more than `room`, their front is cut at the start of a character and
// "[N bytes cut]" ("[1 byte cut]" for one) takes its place, the two together within a room that
// holds the mark; N is the number of bytes the pipe whose text was cut carried before the kept
// ones, an invalid sequence counted as its replacement character.
std::string output_tail(const PipeText& output, const PipeText& error, const OutputRoom& room);

// Starts the child of `spec` and waits as above, ending it when `*cancel` (when given) becomes
// true; the output within the room of how it ended; the start's or the wait's failure as the
// system's text.
std::expected<ChildRun, std::string> run_child(const ChildSpec& spec, const std::atomic<bool>* cancel,
                                              const OutputRooms& rooms);

}  // namespace moltravine::sys
