#pragma once
// Child processes with their output on pipes, for work the program hands to another program.
//
// A child runs in a process group of its own, so the program can end the child together with
// everything it started. Standard input is the null device; standard output and standard error
// are one pipe each, whose read ends the caller drains (`read_pipe`). The child gets the
// program's environment without the names in `hidden_environment`, and signal dispositions
// and mask reset to the defaults (the program itself ignores SIGPIPE). No other descriptor of
// the program reaches the child.
//
// The child is not reaped until `finish`, so its group id cannot be taken by another group
// while the program may still signal it. Groups of children not yet finished are remembered;
// when the program is ended by SIGTERM, SIGINT or SIGHUP, each is killed before the program
// dies of the signal.
//
// Typical use:
//   auto child = start_child({.program = "node", .arguments = {"build.mjs"}});
//   ... read child->output and child->error on their own threads, poll child->try_wait() ...

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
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

// The read end of one output pipe; closed on destruction.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(int fd) : fd_(fd) {}
  PipeReader(PipeReader&& other) noexcept;
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  // Reads what the pipe holds, waiting at most `wait` for some: the bytes read (appended to
  // `out`), or end (false) at the end of the pipe or on a read error.
  bool read_some(std::string& out, std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
};

class Child {
 public:
  Child(int pid, PipeReader output, PipeReader error) : pid_(pid), output(std::move(output)), error(std::move(error)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  // `finish`es the child when that has not happened.
  ~Child();

  // The exit status once the child has ended (a death by signal counts as 128 + the signal),
  // without waiting; none while it runs. Does not reap the child.
  std::expected<std::optional<int>, std::string> try_wait();

  // Ends the child and its group: SIGTERM to the group, up to `grace` for the child to end,
  // then SIGKILL to every process left in the group. Failures are ignored.
  void terminate_group(std::chrono::milliseconds grace);

  // Kills (SIGKILL) whatever is left in the child's group, waits for the child to end and reaps
  // it, and forgets the group. Failures are ignored.
  void finish();

  int pid() const { return pid_; }

 private:
  int pid_ = -1;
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

}  // namespace moltravine::sys
