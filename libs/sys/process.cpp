/*
 * Sets up the POSIX process so that a crash signal or std::terminate ends it with one "internal
 * fault" line on standard error and status kInternalFaultStatus. start_process installs
 * on_crash_signal for five crash signals and gives it a static alternate stack, so even a stack
 * overflow leaves stack to run on. Both paths write through write_fault_text, which retries
 * partial writes.
 */
#include "sys/process.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "sys/internal/process_fault.hpp"
#include "sys/internal/memory.hpp"

namespace moltravine::sys {

// Only async-signal-safe calls here: write(2) and _exit(2).
void detail::write_fault_text(const char* text) {
  size_t len = std::strlen(text);
  while (len > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, len);
    // A failed or zero-length write ends the text early instead of looping; little else may be
    // done inside a signal handler.
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

namespace {

[[maybe_unused]] void on_crash_signal(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: detail::write_fault_text("internal fault: segmentation fault or stack overflow\n"); break;
    case SIGBUS: detail::write_fault_text("internal fault: bus error\n"); break;
    case SIGFPE: detail::write_fault_text("internal fault: arithmetic exception\n"); break;
    case SIGILL: detail::write_fault_text("internal fault: illegal instruction\n"); break;
    // Of the five signals registered below, only SIGABRT reaches this case.
    default: detail::write_fault_text("internal fault: aborted\n"); break;
  }
  _exit(kInternalFaultStatus);
}

}  // namespace

void start_process() {
  tune_allocator();
  pthread_setname_np(pthread_self(), "main");
  std::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(detail::on_terminate);
#ifndef MOLTRAVINE_SANITIZED
  // The sanitizers install their own handlers and reports for these signals.
  static char alternate_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alternate_stack;
  ss.ss_size = sizeof alternate_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_crash_signal;
  // SA_ONSTACK moves the handler onto the alternate stack; SA_RESETHAND restores the default
  // action first, so a fault inside the handler ends the process instead of re-entering it.
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &sa, nullptr);
#endif
}

std::optional<std::u16string> native_command_line() { return std::nullopt; }

void exit_process(int status) { _exit(status); }

}  // namespace moltravine::sys
