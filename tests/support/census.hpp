#pragma once
// What the test process holds right now: open descriptors and threads by name, for tests that
// prove a client leaks neither.

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace moltravine::test {

inline size_t open_descriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// Threads whose system name (the 15-byte form) is `name`.
inline size_t threads_named(std::string_view name) {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (auto* e = readdir(d)) {
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) ++n;
  }
  closedir(d);
  return n;
}

// The count of threads named `name` as soon as it is `count`, or what it is after 30 s (a thread
// names itself as it starts, and ends a moment after handing over its result; on a loaded machine
// that moment can last seconds). Only a count that never settles costs the whole wait.
inline size_t settled_thread_count(std::string_view name, size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (threads_named(name) != count && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return threads_named(name);
}

inline void wait_for_threads_to_end(std::string_view name) { settled_thread_count(name, 0); }

}  // namespace moltravine::test
