#include "sys/process.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <pthread.h>
#include <unistd.h>

#include "sys/console.hpp"
#include "sys/memory.hpp"

namespace moltravine::sys {
namespace {

// Only async-signal-safe calls here: write(2) and _exit(2).
void write_raw(const char* text) {
  size_t len = std::strlen(text);
  while (len > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, len);
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

[[maybe_unused]] void on_crash_signal(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: write_raw("internal fault: segmentation fault or stack overflow\n"); break;
    case SIGBUS: write_raw("internal fault: bus error\n"); break;
    case SIGFPE: write_raw("internal fault: arithmetic exception\n"); break;
    case SIGILL: write_raw("internal fault: illegal instruction\n"); break;
    default: write_raw("internal fault: aborted\n"); break;
  }
  _exit(kInternalFaultStatus);
}

void on_terminate() {
  const char* what = "terminate called";
  try {
    if (auto current = std::current_exception()) std::rethrow_exception(current);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  write_raw("internal fault: ");
  write_raw(what);
  write_raw("\n");
  _exit(kInternalFaultStatus);
}

}  // namespace

void start_process() {
  tune_allocator();
  pthread_setname_np(pthread_self(), "main");
  std::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(on_terminate);
#ifndef MOLTRAVINE_SANITIZED
  // The sanitizers install their own handlers and reports for these signals.
  static char alternate_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alternate_stack;
  ss.ss_size = sizeof alternate_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = on_crash_signal;
  sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &sa, nullptr);
#endif
}

void internal_fault(std::string_view message) {
  std::string text = "internal fault: ";
  text.append(message);
  text.push_back('\n');
  (void)write_stream(Stream::Error, text);
  _exit(kInternalFaultStatus);
}

std::optional<std::u16string> native_command_line() { return std::nullopt; }

void exit_process(int status) { _exit(status); }

}  // namespace moltravine::sys
