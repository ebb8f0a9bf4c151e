#pragma once
// Tasks and their wake-ups, and the cancellation token every network request observes.
//
// A future here is an object with `poll(const Waker&)` that either gives its result or keeps the
// waker and arranges for it to be woken when polling again can make progress. `block_on` runs
// one future on the calling thread, parking the thread between wake-ups.
//
// `CancellationToken`: a flag shared by the code that starts a request and the worker that runs
// it, read without a lock before every connection attempt and every socket wait of at most
// 100 ms, so that `cancel` ends a request within one wait however long its deadline; a request
// whose token is never cancelled ends at its deadline.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace moltravine::core {

// Something a waker can wake: a parked thread, or a test's counter.
class Wakeable {
 public:
  virtual ~Wakeable() = default;
  virtual void wake() = 0;
};

// A cheap, copyable handle to a `Wakeable`.
class Waker {
 public:
  Waker() = default;
  explicit Waker(std::shared_ptr<Wakeable> target) : target_(std::move(target)) {}
  void wake() const {
    if (target_) target_->wake();
  }
  bool same_target(const Waker& other) const { return target_ == other.target_; }

 private:
  std::shared_ptr<Wakeable> target_;
};

// A thread that sleeps until it is woken. A wake that comes before `park` is not lost.
class ThreadParker final : public Wakeable {
 public:
  void wake() override;
  void park();

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool notified_ = false;
};

// Polls `future` on this thread until it gives its result, sleeping between wake-ups.
template <typename Future>
auto block_on(Future& future) {
  auto parker = std::make_shared<ThreadParker>();
  Waker waker(parker);
  for (;;) {
    auto result = future.poll(waker);
    if (result) return std::move(*result);
    parker->park();
  }
}

// ---- Cancellation ------------------------------------------------------------------------------

namespace detail {
struct CancelWaiter {
  std::mutex mutex;
  std::optional<Waker> waker;
};
struct CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;  // guards `waiters` only
  std::vector<std::weak_ptr<CancelWaiter>> waiters;
};
}  // namespace detail

class CancelWait;

// Shared by reference count: copies share one flag.
class CancellationToken {
 public:
  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }
  // Sets the flag and wakes every registered waiter.
  void cancel() const;
  // A future that completes once the token is cancelled.
  CancelWait wait_cancelled() const;
  // Waiter entries in the token's list, dead ones included until the next registration prunes
  // them (for tests).
  size_t waiter_entries() const;

 private:
  friend CancellationToken new_cancellation_token();
  friend class CancelWait;
  explicit CancellationToken(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
};

CancellationToken new_cancellation_token();

class CancelWait {
 public:
  // Ready (true) once the token is cancelled; otherwise keeps `waker` (replacing the one from an
  // earlier poll) and, on the first pending poll only, registers with the token.
  std::optional<bool> poll(const Waker& waker);

 private:
  friend class CancellationToken;
  explicit CancelWait(CancellationToken token)
      : token_(std::move(token)), waiter_(std::make_shared<detail::CancelWaiter>()) {}
  CancellationToken token_;
  std::shared_ptr<detail::CancelWaiter> waiter_;
  bool registered_ = false;
};

}  // namespace moltravine::core
