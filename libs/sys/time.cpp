#include "sys/time.hpp"

#include <ctime>

namespace moltravine::sys {

namespace {
int64_t read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
}  // namespace

int64_t wall_clock_ns() { return read_clock(CLOCK_REALTIME); }
uint64_t unix_time_now() {
  const int64_t ns = wall_clock_ns();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns / 1'000'000'000);
}

int64_t monotonic_ns() { return read_clock(CLOCK_MONOTONIC); }

}  // namespace moltravine::sys
