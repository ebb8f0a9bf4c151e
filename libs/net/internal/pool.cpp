/*
 * Keeps idle TLS connections keyed by host, port and a 32-byte fingerprint, so a later request to
 * the same key can reuse one. `checkin` decides whether and for how long a finished connection is
 * kept, from the response's keep-alive timeout and the pool's idle timeout, and evicts by per-key
 * and total limits. `checkout` hands back the newest matching entry after probing it. Expired
 * entries are removed on every checkin and checkout and by a detached sweeper thread, which starts
 * when the pool gains entries and stops when it is empty or the pool is destroyed. Streams are
 * always closed outside the mutex.
 */
#include "net/internal/pool.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/unicode_tables.hpp"
#include "net/internal/pool_inspection.hpp"
#include "sys/thread.hpp"

namespace moltravine::net {
namespace {

// Each close or liveness probe on a pooled stream gets a fresh token and this much time, so
// neither can block for long.
constexpr auto kIdleNetworkLimit = std::chrono::milliseconds(100);

// All three parts must match. A connection for the same host and port with another fingerprint is
// never reused.
bool same_key(const PooledConnection& e, const std::string& host, uint16_t port, const std::array<uint8_t, 32>& fp) {
  return e.port == port && e.host == host && e.fingerprint == fp;
}

// Entries at or past their deadline, removed from the pool (lock held).
std::vector<TlsStream> take_expired_connections(std::vector<PooledConnection>& entries, Clock::time_point now) {
  // A deadline equal to `now` counts as expired. Kept entries keep their order, which `checkin`
  // relies on to find the oldest of a key.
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

}  // namespace

// The pool is reached only through `weak` and is released before closing streams and waiting, so
// the sweeper never keeps the pool alive. Each pass closes expired entries and then sleeps until
// the earliest remaining deadline. It stops when the pool is empty, when the pool is gone, or when
// `pool_gone` is set. `signal` is shared separately so it outlives the pool. Clearing
// `sweeper_running_` under the lock lets the next `checkin` start a new sweeper.
void ConnectionPool::sweep_idle_connections(std::weak_ptr<ConnectionPool> weak, std::shared_ptr<SweeperSignal> signal) {
  for (;;) {
    auto pool = weak.lock();
    if (!pool) return;
    auto now = Clock::now();
    std::vector<TlsStream> expired;
    std::optional<Clock::time_point> next;
    {
      std::lock_guard lock(pool->mutex_);
      expired = take_expired_connections(pool->entries_, now);
      for (const auto& e : pool->entries_)
        if (!next || e.idle_deadline < *next) next = e.idle_deadline;
      pool->sweeper_running_ = next.has_value();
    }
    pool.reset();
    close_connections(expired);
    if (!next) return;
    std::unique_lock lock(signal->mutex);
    if (signal->condition.wait_until(lock, *next, [&] { return signal->pool_gone; })) return;
  }
}

// Wakes a sleeping sweeper so it returns at once instead of waiting for the next deadline.
ConnectionPool::~ConnectionPool() {
  {
    std::lock_guard lock(sweeper_signal_->mutex);
    sweeper_signal_->pool_gone = true;
  }
  sweeper_signal_->condition.notify_all();
}

// Created once on first use and shared by every caller for the rest of the process.
std::shared_ptr<ConnectionPool> shared_connection_pool() {
  static const std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();
  return pool;
}

size_t pooled_connection_count(ConnectionPool& pool) {
  std::lock_guard lock(pool.mutex_);
  return pool.entries_.size();
}

std::vector<IdleWindow> pooled_idle_windows(ConnectionPool& pool) {
  std::lock_guard lock(pool.mutex_);
  std::vector<IdleWindow> windows;
  for (const auto& e : pool.entries_) windows.push_back(IdleWindow{e.idle_since, e.idle_deadline});
  return windows;
}

// Scans from the back, so the most recently checked-in connection of the key is taken first.
// `std::next(it).base()` converts the reverse iterator to the element itself for `erase`. Expired
// streams are closed after the lock is released.
std::optional<TlsStream> ConnectionPool::checkout(const std::string& host, uint16_t port,
                                                  const std::array<uint8_t, 32>& fingerprint) {
  for (;;) {
    std::vector<TlsStream> to_close;
    std::optional<TlsStream> found;
    {
      std::lock_guard lock(mutex_);
      to_close = take_expired_connections(entries_, Clock::now());
      for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (!same_key(*it, host, port, fingerprint)) continue;
        found = std::move(it->stream);
        entries_.erase(std::next(it).base());
        break;
      }
    }
    close_connections(to_close);
    if (!found) return std::nullopt;
    if (probe_alive(*found)) return found;
    // A dead connection is dropped without close_notify; the next one of the key is tried.
  }
}

// Only the first `timeout=N` piece with a number counts. For N=5 the result is max(4 s, 2.5 s) = 4
// s, and for N=1 it is max(0, 0.5 s) = 0.5 s. N=0 gives zero, which makes `checkin` close the
// connection. The result never exceeds `idle_timeout`, and N is capped at 1e9 so the products
// cannot overflow.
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

void ConnectionPool::checkin(const std::string& host, uint16_t port, const std::array<uint8_t, 32>& fingerprint,
                             TlsStream stream, const HttpResponse& response, bool reusable) {
  // A connection the reader marked single-use, or one the TLS layer no longer considers open for
  // reuse, is closed at once and never stored.
  if (!reusable || !stream.open_for_reuse()) {
    stream.close();
    return;
  }
  auto idle = pooled_idle_time(response, idle_timeout_);
  std::vector<TlsStream> to_close;
  bool start_sweeper = false;
  {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    to_close = take_expired_connections(entries_, now);
    if (max_per_key_ == 0 || max_total_ == 0 || idle <= Clock::duration::zero()) {
      to_close.push_back(std::move(stream));
    } else {
      size_t same = static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const PooledConnection& e) {
        return same_key(e, host, port, fingerprint);
      }));
      // The first same-key entry in the vector is the earliest checked in, because entries are
      // appended in check-in order.
      if (same >= max_per_key_) {
        auto oldest = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const PooledConnection& e) { return same_key(e, host, port, fingerprint); });
        to_close.push_back(std::move(oldest->stream));
        entries_.erase(oldest);
      }
      // With the total at its limit, the entry idle the longest overall makes room, whatever its
      // key.
      if (entries_.size() >= max_total_) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const PooledConnection& a, const PooledConnection& b) {
          return a.idle_since < b.idle_since;
        });
        to_close.push_back(std::move(oldest->stream));
        entries_.erase(oldest);
      }
      entries_.push_back(PooledConnection{std::move(stream), host, fingerprint, port, now, now + idle});
    }
    if (!entries_.empty() && !sweeper_running_) start_sweeper = sweeper_running_ = true;
  }
  close_connections(to_close);
  if (start_sweeper) {
    auto started = sys::spawn_detached_thread("moltravine-https-idle", 0,
                                              [weak = weak_from_this(), signal = sweeper_signal_] {
                                                sweep_idle_connections(weak, signal);
                                              });
    // Clearing the flag when the thread could not start lets the next `checkin` try again. Until
    // then entries expire only on checkin and checkout.
    if (!started) {
      std::lock_guard lock(mutex_);
      sweeper_running_ = false;
    }
  }
}

}  // namespace moltravine::net
