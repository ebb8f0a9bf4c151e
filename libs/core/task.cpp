#include "core/task.hpp"

#include <algorithm>

namespace moltravine::core {

void ThreadParker::wake() {
  {
    std::lock_guard lock(mutex_);
    notified_ = true;
  }
  condition_.notify_one();
}

void ThreadParker::park() {
  std::unique_lock lock(mutex_);
  condition_.wait(lock, [this] { return notified_; });
  notified_ = false;
}

CancellationToken new_cancellation_token() { return CancellationToken(std::make_shared<detail::CancelState>()); }

void CancellationToken::cancel() const {
  state_->cancelled.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<detail::CancelWaiter>> live;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& weak : state_->waiters)
      if (auto waiter = weak.lock()) live.push_back(std::move(waiter));
  }
  // Wakers run with no lock held: a woken task may poll again at once.
  for (auto& waiter : live) {
    std::optional<Waker> waker;
    {
      std::lock_guard lock(waiter->mutex);
      waker = waiter->waker;
    }
    if (waker) waker->wake();
  }
}

CancelWait CancellationToken::wait_cancelled() const { return CancelWait(*this); }

size_t CancellationToken::waiter_entries() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

std::optional<bool> CancelWait::poll(const Waker& waker) {
  if (token_.is_cancelled()) return true;
  {
    std::lock_guard lock(waiter_->mutex);
    waiter_->waker = waker;
  }
  // The waiter's lock is released before the token's is taken: the two are never held together.
  if (registered_) return token_.is_cancelled() ? std::optional<bool>(true) : std::nullopt;
  auto& state = *token_.state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.cancelled.load(std::memory_order_acquire)) return true;
    std::erase_if(state.waiters, [](const std::weak_ptr<detail::CancelWaiter>& w) { return w.expired(); });
    state.waiters.push_back(waiter_);
  }
  registered_ = true;
  return token_.is_cancelled() ? std::optional<bool>(true) : std::nullopt;
}

}  // namespace moltravine::core
