#include "sys/time.hpp"

#include "sys/internal/win32.hpp"

namespace moltravine::sys {

namespace {

// 100-nanosecond units from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochTicks = 116'444'736'000'000'000;

int64_t system_ticks() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

}  // namespace

int64_t wall_clock_ns() { return (system_ticks() - kUnixEpochTicks) * 100; }

uint64_t unix_time_now() {
  const int64_t ticks = system_ticks();
  return ticks < kUnixEpochTicks ? 0 : static_cast<uint64_t>((ticks - kUnixEpochTicks) / 10'000'000);
}

int64_t monotonic_ns() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER count{};
  QueryPerformanceCounter(&count);
  // Whole seconds and the rest apart, so the product cannot overflow.
  const int64_t ticks = count.QuadPart;
  return ticks / frequency * 1'000'000'000 + ticks % frequency * 1'000'000'000 / frequency;
}

}  // namespace moltravine::sys
