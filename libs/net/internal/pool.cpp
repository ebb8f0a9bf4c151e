#include "net/internal/pool.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/unicode_tables.hpp"
#include "sys/thread.hpp"

namespace moltravine::net {
namespace {

constexpr auto kIdleNetworkLimit = std::chrono::milliseconds(100);

bool same_key(const PooledConnection& e, const std::string& host, uint16_t port, const std::array<uint8_t, 32>& fp) {
  return e.port == port && e.host == host && e.fingerprint == fp;
}

// Entries at or past their deadline, removed from the pool (lock held).
std::vector<TlsStream> take_expired_connections(std::vector<PooledConnection>& entries, Clock::time_point now) {
  std::vector<TlsStream> out;
  std::vector<PooledConnection> kept;
  for (auto& e : entries) {
    if (e.idle_deadline > now) kept.push_back(std::move(e));
    else out.push_back(std::move(e.stream));
  }
  entries = std::move(kept);
  return out;
}

void close_connections(std::vector<TlsStream>& streams) {
  for (auto& stream : streams) {
    stream.rebind(core::new_cancellation_token(), Clock::now() + kIdleNetworkLimit);
    stream.close();
  }
  streams.clear();  // dropping closes the sockets
}

// Nothing arrived while the connection sat idle, apart from messages the TLS layer consumes.
bool probe_alive(TlsStream& stream) {
  stream.rebind(core::new_cancellation_token(), Clock::now() + kIdleNetworkLimit);
  return stream.idle_and_alive();
}

void sweep_idle_connections(std::weak_ptr<ConnectionPool> weak, std::shared_ptr<SweeperSignal> signal) {
  for (;;) {
    auto pool = weak.lock();
    if (!pool) return;
    auto now = Clock::now();
    std::vector<TlsStream> expired;
    std::optional<Clock::time_point> next;
    {
      std::lock_guard lock(pool->mutex);
      expired = take_expired_connections(pool->entries, now);
      for (const auto& e : pool->entries)
        if (!next || e.idle_deadline < *next) next = e.idle_deadline;
      pool->sweeper_running = next.has_value();
    }
    pool.reset();
    close_connections(expired);
    if (!next) return;
    std::unique_lock lock(signal->mutex);
    if (signal->condition.wait_until(lock, *next, [&] { return signal->pool_gone; })) return;
  }
}

}  // namespace

ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard lock(sweeper_signal->mutex);
    sweeper_signal->pool_gone = true;
  }
  sweeper_signal->condition.notify_all();
}

std::shared_ptr<ConnectionPool> shared_connection_pool() {
  static const std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();
  return pool;
}

size_t pooled_connection_count(ConnectionPool& pool) {
  std::lock_guard lock(pool.mutex);
  return pool.entries.size();
}

std::optional<TlsStream> pool_checkout(ConnectionPool& pool, const std::string& host, uint16_t port,
                                       const std::array<uint8_t, 32>& fingerprint) {
  for (;;) {
    std::vector<TlsStream> to_close;
    std::optional<TlsStream> found;
    {
      std::lock_guard lock(pool.mutex);
      to_close = take_expired_connections(pool.entries, Clock::now());
      for (auto it = pool.entries.rbegin(); it != pool.entries.rend(); ++it) {
        if (!same_key(*it, host, port, fingerprint)) continue;
        found = std::move(it->stream);
        pool.entries.erase(std::next(it).base());
        break;
      }
    }
    close_connections(to_close);
    if (!found) return std::nullopt;
    if (probe_alive(*found)) return found;
    // A dead connection is dropped without close_notify; the next one of the key is tried.
  }
}

Clock::duration pooled_idle_time(const HttpResponse& response, Clock::duration idle_timeout) {
  for (const auto& [name, value] : response.headers) {
    if (!base::equals_ascii_nocase(name, "keep-alive")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view piece = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      if (!base::equals_ascii_nocase(base::trim_unicode_white_space(piece.substr(0, eq)), "timeout")) continue;
      auto n = base::number_text_to_u64(base::trim_unicode_white_space(piece.substr(eq + 1)));
      if (!n) continue;
      using std::chrono::milliseconds;
      uint64_t seconds = std::min<uint64_t>(*n, 1'000'000'000);
      auto candidate = std::max(milliseconds(seconds == 0 ? 0 : (seconds - 1) * 1000), milliseconds(seconds * 500));
      return std::min<Clock::duration>(idle_timeout, candidate);
    }
    break;  // only the first keep-alive header is read
  }
  return idle_timeout;
}

void pool_checkin(const std::shared_ptr<ConnectionPool>& pool, const std::string& host, uint16_t port,
                  const std::array<uint8_t, 32>& fingerprint, TlsStream stream, const HttpResponse& response,
                  bool reusable) {
  if (!pool || !reusable || !stream.open_for_reuse()) {
    stream.close();
    return;
  }
  auto idle = pooled_idle_time(response, pool->idle_timeout);
  std::vector<TlsStream> to_close;
  bool start_sweeper = false;
  {
    std::lock_guard lock(pool->mutex);
    auto now = Clock::now();
    to_close = take_expired_connections(pool->entries, now);
    if (pool->max_per_key == 0 || pool->max_total == 0 || idle <= Clock::duration::zero()) {
      to_close.push_back(std::move(stream));
    } else {
      auto& entries = pool->entries;
      size_t same = static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [&](const PooledConnection& e) {
        return same_key(e, host, port, fingerprint);
      }));
      if (same >= pool->max_per_key) {
        auto oldest = std::find_if(entries.begin(), entries.end(),
                                   [&](const PooledConnection& e) { return same_key(e, host, port, fingerprint); });
        to_close.push_back(std::move(oldest->stream));
        entries.erase(oldest);
      }
      if (entries.size() >= pool->max_total) {
        auto oldest = std::min_element(entries.begin(), entries.end(), [](const PooledConnection& a, const PooledConnection& b) {
          return a.idle_since < b.idle_since;
        });
        to_close.push_back(std::move(oldest->stream));
        entries.erase(oldest);
      }
      entries.push_back(PooledConnection{std::move(stream), host, fingerprint, port, now, now + idle});
    }
    if (!pool->entries.empty() && !pool->sweeper_running) start_sweeper = pool->sweeper_running = true;
  }
  close_connections(to_close);
  if (start_sweeper) {
    auto started = sys::spawn_detached_thread("moltravine-https-idle", 0,
                                              [weak = std::weak_ptr<ConnectionPool>(pool), signal = pool->sweeper_signal] {
                                                sweep_idle_connections(weak, signal);
                                              });
    if (!started) {
      std::lock_guard lock(pool->mutex);
      pool->sweeper_running = false;
    }
  }
}

}  // namespace moltravine::net
