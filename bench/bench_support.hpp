#pragma once
// Helpers shared by the benchmarks that time our code and a peer's side by side outside the
// benchmark library's own loop.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace moltravine::bench {

// Calls per second of `run`, after one warm-up call, over at least `window` and two calls.
inline double calls_per_second(const std::function<void()>& run,
                               std::chrono::milliseconds window = std::chrono::milliseconds(300)) {
  using clock = std::chrono::steady_clock;
  run();
  std::size_t calls = 0;
  const auto start = clock::now();
  auto elapsed = clock::duration::zero();
  while (elapsed < window || calls < 2) {
    run();
    ++calls;
    elapsed = clock::now() - start;
  }
  return static_cast<double>(calls) / std::chrono::duration<double>(elapsed).count();
}

// The middle value (the mean of the two middle values for an even count); `v` is not empty.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

// Processor seconds (user and system) of this process's threads (RUSAGE_SELF), or of its
// waited-for children (RUSAGE_CHILDREN).
inline double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processor seconds of process `pid`, all its threads (user and system), from /proc.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace moltravine::bench
