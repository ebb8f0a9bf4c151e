#pragma once
// Helpers shared by the benchmarks that time our code and a peer's side by side outside the
// benchmark library's own loop.

#include <chrono>
#include <cstddef>
#include <functional>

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

}  // namespace moltravine::bench
