#pragma once
// Internal to the platform layer: what a started thread holds, shared by the system's half
// (thread.cpp, thread_win32.cpp) and the half that is the same everywhere (thread_common.cpp).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sys/thread.hpp"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace moltravine::sys {

namespace detail {

// A thread stack mapped by the platform layer itself: a guard page at the low end, then `usable`
// bytes. POSIX only; Windows threads keep the system's stacks.
struct OwnStack {
  void* mapping = nullptr;
  size_t usable = 0;
};

}  // namespace detail

struct NamedThread::State {
#if defined(_WIN32)
  void* handle = nullptr;  // the thread's HANDLE
#else
  pthread_t handle{};
#endif
  std::function<void()> body;
  std::string os_name;       // the name the system is given (`short_thread_name`)
  detail::OwnStack stack;    // mapped for a detached thread with a fixed stack size; empty otherwise
};

namespace detail {

std::unique_ptr<NamedThread::State> new_thread_state(std::string_view name, std::function<void()> body);

// Runs a detached thread's body. An exception that escapes it is an internal fault of that
// thread: reported on standard error as "moltravine: internal fault on thread {name}: {what}";
// the process goes on.
void run_detached_body(NamedThread::State& state);

// Waits for the thread to end and lets go of its system handle.
void wait_for_thread(NamedThread::State& state);
// Lets go of the thread's system handle: it runs on alone and its resources go when it ends.
void let_thread_go(NamedThread::State& state);

}  // namespace detail
}  // namespace moltravine::sys
