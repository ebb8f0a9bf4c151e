#pragma once
// Process start-up and the internal-fault path.
//
// `start_process` applies the program's allocator settings (`tune_allocator` in "sys/internal/memory.hpp"),
// names the main thread "main", ignores SIGPIPE, and installs handlers so that a
// crash signal (including a stack overflow, handled on an alternate signal stack) or
// std::terminate prints "internal fault: …" on standard error and ends the process with
// status 101. `internal_fault` does the same for a broken invariant found by the program.
//
// On Windows there are no signals: the main thread keeps 20 KiB of its stack for the handling of
// its own overflow (SetThreadStackGuarantee), and a vectored exception handler turns an access
// violation, a stack overflow, an illegal instruction or an integer division by zero into the
// same "internal fault: …" line and status 101. Exceptions the program or the system handle
// themselves (C++ exceptions among them) pass the handler by.

#include <optional>
#include <string>
#include <string_view>

namespace moltravine::sys {

inline constexpr int kInternalFaultStatus = 101;

void start_process();

[[noreturn]] void internal_fault(std::string_view message);

// The whole command line as the system handed it over, UTF-16, where the system gives a program
// one line of text to split itself (Windows); none where it gives an argument vector.
std::optional<std::u16string> native_command_line();

// Flushes nothing and ends the process now with `status`.
[[noreturn]] void exit_process(int status);

}  // namespace moltravine::sys
