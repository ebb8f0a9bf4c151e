#pragma once
// Process start-up and the internal-fault path.
//
// `start_process` applies the program's allocator settings (`tune_allocator` in "sys/memory.hpp"),
// names the main thread "main", ignores SIGPIPE, and installs handlers so that a
// crash signal (including a stack overflow, handled on an alternate signal stack) or
// std::terminate prints "internal fault: …" on standard error and ends the process with
// status 101. `internal_fault` does the same for a broken invariant found by the program.

#include <string_view>

namespace moltravine::sys {

inline constexpr int kInternalFaultStatus = 101;

void start_process();

[[noreturn]] void internal_fault(std::string_view message);

// Flushes nothing and ends the process now with `status`.
[[noreturn]] void exit_process(int status);

}  // namespace moltravine::sys
