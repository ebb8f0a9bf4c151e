#pragma once
// The process-wide pool of idle TLS connections, so that a later request to the same origin
// skips the TCP connect and the TLS handshake.
//
// Connections are keyed by host, port and trust-store fingerprint. At most 8 idle connections
// per key and 32 in all are kept (the oldest goes first); each stays at most 30 s, less when the
// server's keep-alive header names a shorter timeout N (max(N - 1, N / 2) seconds; 0 closes the
// connection instead of pooling it). The newest connection of a key is reused first, after a
// probe: one non-blocking read that must find nothing (a ticket or key update is consumed and
// the read repeated; application data, the end of the stream or an error mean the connection is
// dead, and it is dropped). A "moltravine-https-idle" thread closes expired connections and ends
// when the pool is empty. The pool's lock is never held during network work.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/internal/http1.hpp"
#include "net/internal/tls_stream.hpp"

namespace moltravine::net {

struct PooledConnection {
  TlsStream stream;
  std::string host;
  std::array<uint8_t, 32> fingerprint{};
  uint16_t port = 0;
  Clock::time_point idle_since;
  Clock::time_point idle_deadline;
};

// Wakes a sleeping sweeper early: when its pool goes away.
struct SweeperSignal {
  std::mutex mutex;
  std::condition_variable condition;
  bool pool_gone = false;
};

struct ConnectionPool {
  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  std::mutex mutex;
  std::vector<PooledConnection> entries;  // check-in order, oldest first
  size_t max_per_key = 8;
  size_t max_total = 32;
  Clock::duration idle_timeout = std::chrono::seconds(30);
  bool sweeper_running = false;
  std::shared_ptr<SweeperSignal> sweeper_signal = std::make_shared<SweeperSignal>();
};

// The process-wide pool, made on first use.
std::shared_ptr<ConnectionPool> shared_connection_pool();

// A live idle connection of this key, or nothing.
std::optional<TlsStream> pool_checkout(ConnectionPool& pool, const std::string& host, uint16_t port,
                                       const std::array<uint8_t, 32>& fingerprint);

// Keeps `stream` for reuse when it may carry another request, else closes it (close_notify under
// its current token and deadline). `pool` may be null: the stream is then always closed.
void pool_checkin(const std::shared_ptr<ConnectionPool>& pool, const std::string& host, uint16_t port,
                  const std::array<uint8_t, 32>& fingerprint, TlsStream stream, const HttpResponse& response,
                  bool reusable);

// How long a connection may stay idle after `response`.
Clock::duration pooled_idle_time(const HttpResponse& response, Clock::duration idle_timeout);

// Idle connections in the pool now.
size_t pooled_connection_count(ConnectionPool& pool);

}  // namespace moltravine::net
