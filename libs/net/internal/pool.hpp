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

struct IdleWindow;

// Owned through a shared pointer: the sweeper holds only a weak one, so it ends with the pool.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool() = default;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  ~ConnectionPool();

  // A live idle connection of this key, or nothing.
  std::optional<TlsStream> checkout(const std::string& host, uint16_t port, const std::array<uint8_t, 32>& fingerprint);

  // Keeps `stream` for reuse when it may carry another request, else closes it (close_notify
  // under its current token and deadline).
  void checkin(const std::string& host, uint16_t port, const std::array<uint8_t, 32>& fingerprint, TlsStream stream,
               const HttpResponse& response, bool reusable);

 private:
  friend size_t pooled_connection_count(ConnectionPool& pool);
  friend std::vector<IdleWindow> pooled_idle_windows(ConnectionPool& pool);

  static void sweep_idle_connections(std::weak_ptr<ConnectionPool> weak, std::shared_ptr<SweeperSignal> signal);

  std::mutex mutex_;
  std::vector<PooledConnection> entries_;  // check-in order, oldest first
  size_t max_per_key_ = 8;
  size_t max_total_ = 32;
  Clock::duration idle_timeout_ = std::chrono::seconds(30);
  bool sweeper_running_ = false;
  std::shared_ptr<SweeperSignal> sweeper_signal_ = std::make_shared<SweeperSignal>();
};

// The process-wide pool, made on first use.
std::shared_ptr<ConnectionPool> shared_connection_pool();

// How long a connection may stay idle after `response`.
Clock::duration pooled_idle_time(const HttpResponse& response, Clock::duration idle_timeout);

}  // namespace moltravine::net
