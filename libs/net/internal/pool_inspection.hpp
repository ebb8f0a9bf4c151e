#pragma once
// A connection pool's bookkeeping as it stands, read under the pool's lock: how many idle
// connections it keeps and the idle window of each.

#include <cstddef>
#include <vector>

#include "net/internal/pool.hpp"

namespace moltravine::net {

struct IdleWindow {
  Clock::time_point idle_since;     // when the connection was checked in
  Clock::time_point idle_deadline;  // when it is closed unless reused first
};

// Idle connections in the pool now.
size_t pooled_connection_count(ConnectionPool& pool);

// The idle window of each connection in the pool, in check-in order, oldest first.
std::vector<IdleWindow> pooled_idle_windows(ConnectionPool& pool);

}  // namespace moltravine::net
