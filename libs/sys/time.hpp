#pragma once
// Wall-clock and monotonic time.

#include <cstdint>

namespace moltravine::sys {

// Nanoseconds since the Unix epoch, UTC.
int64_t wall_clock_ns();

// Whole seconds since 1970-01-01 00:00:00 UTC, rounded down; 0 for a clock set before 1970.
// Keeps no state and takes no lock.
uint64_t unix_time_now();

// Nanoseconds on a clock that never goes back, for deadlines and durations.
int64_t monotonic_ns();

}  // namespace moltravine::sys
