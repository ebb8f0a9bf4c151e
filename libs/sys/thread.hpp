#pragma once
// Threads with a name and a stack size, processor count.
//
// Linux keeps at most 15 bytes of a thread name; `short_thread_name` maps the program's long
// names to fixed short forms (e.g. "moltravine-https-idle" to "mlt-https-idle") so tools that
// list threads still tell them apart. The full name stays what the program uses elsewhere.
// Windows keeps whole names (the thread's description), so there the name is given unchanged.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace moltravine::sys {

// The name the operating system is given for `name`: on Linux "moltravine-" becomes "mlt-", then
// the result is cut to 15 bytes; on Windows `name` itself.
std::string short_thread_name(std::string_view name);

// A joinable thread. Joined by `join` or on destruction.
class NamedThread {
 public:
  NamedThread() = default;
  // Starts `body` on a new thread named `name` with a stack of `stack_bytes` (0: the default).
  // Throws std::system_error when the system refuses the thread.
  NamedThread(std::string_view name, size_t stack_bytes, std::function<void()> body);
  NamedThread(NamedThread&&) noexcept;
  NamedThread& operator=(NamedThread&&) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  bool joinable() const { return state_ != nullptr; }
  void join();
  // Lets the thread run on alone, for a thread that may be blocked on input nobody will send;
  // what it touches must be shared with it, not borrowed.
  void detach();

  struct State;  // defined where the thread is started

 private:
  std::unique_ptr<State> state_;
};

// Starts `body` on a new thread named `name` that nobody joins (0 stack bytes: the default);
// the thread frees what it holds when `body` returns. A thread with a fixed stack size runs on a
// stack kept for reuse: threads started one after another reuse the same few stacks, which stay
// mapped (at most 8 idle ones are kept). An exception that escapes `body` is an
// internal fault: the thread's stack unwinds (releasing what it owns), the fault is written to
// standard error and the thread ends; the process goes on. A refused start gives the system's
// text.
std::expected<void, std::string> spawn_detached_thread(std::string_view name, size_t stack_bytes,
                                                       std::function<void()> body);

// Processors this process may run on (affinity), at least 1.
size_t processor_count();

}  // namespace moltravine::sys
