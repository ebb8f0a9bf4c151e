#pragma once
// Internal to the platform layer: the internal-fault path shared by both systems' start-up.

namespace moltravine::sys::detail {

// Writes `text` to standard error straight through the system, without allocating: a fault
// handler may run on an overflowed stack or with the heap in any state.
void write_fault_text(const char* text);

// The std::terminate handler: "internal fault: {what the exception says}" on standard error, then
// the process ends with status 101.
[[noreturn]] void on_terminate();

}  // namespace moltravine::sys::detail
