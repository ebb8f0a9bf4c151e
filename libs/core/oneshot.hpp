#pragma once
// One-shot completion: the slot through which a worker thread hands exactly one result to the
// task that waits for it.
//
// The worker owns the `CompletionSender`, the waiting task the `CompletionReceiver`. The sender
// either sends once or goes away without sending (a worker that returned early, or whose stack
// unwound after an internal fault); the receiver then sees "no value" instead of waiting for
// ever. A value sent after the receiver went away is handed back to the sender, which drops it.
// Wakers are woken after the lock is released, exactly once per send or sender drop.
//
// Faults in the program (internal errors, thrown as std::logic_error): a second send
// ("sender used after completion") and a poll after the result was returned ("completion
// receiver polled after completion").
//
//   auto [tx, rx] = make_completion<int>();
//   start_worker([tx = std::move(tx)]() mutable { tx.send(42); });
//   ... rx.poll(waker) gives Pending until then, Value(42) after.

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/task.hpp"

namespace moltravine::core {

template <typename T>
class CompletionReceiver;

namespace detail {
template <typename T>
struct CompletionState {
  std::mutex mutex;
  std::optional<T> value;
  std::optional<Waker> waker;
  bool sender_done = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <typename T>
class CompletionSender {
 public:
  CompletionSender() = default;
  CompletionSender(CompletionSender&&) noexcept = default;
  CompletionSender& operator=(CompletionSender&& other) noexcept {
    if (this != &other) {
      finish_without_value();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  CompletionSender(const CompletionSender&) = delete;
  CompletionSender& operator=(const CompletionSender&) = delete;
  ~CompletionSender() { finish_without_value(); }

  // Stores `value` for the receiver, or gives it back when the receiver is gone.
  std::optional<T> send(T value) {
    if (!state_) throw std::logic_error("sender used after completion");
    auto state = std::move(state_);
    std::optional<Waker> waker;
    {
      std::lock_guard lock(state->mutex);
      if (state->receiver_gone) return std::optional<T>(std::move(value));
      state->value = std::move(value);
      state->sender_done = true;
      waker = std::exchange(state->waker, std::nullopt);
    }
    if (waker) waker->wake();
    return std::nullopt;
  }

 private:
  template <typename U>
  friend std::pair<CompletionSender<U>, CompletionReceiver<U>> make_completion();
  explicit CompletionSender(std::shared_ptr<detail::CompletionState<T>> s) : state_(std::move(s)) {}

  void finish_without_value() {
    if (!state_) return;
    auto state = std::move(state_);
    std::optional<Waker> waker;
    {
      std::lock_guard lock(state->mutex);
      state->sender_done = true;
      waker = std::exchange(state->waker, std::nullopt);
    }
    if (waker) waker->wake();
  }

  std::shared_ptr<detail::CompletionState<T>> state_;
};

// What a poll of the receiver found.
template <typename T>
struct CompletionPoll {
  enum class State { Pending, Value, NoValue } state = State::Pending;
  std::optional<T> value;
};

template <typename T>
class CompletionReceiver {
 public:
  CompletionReceiver() = default;
  CompletionReceiver(CompletionReceiver&&) noexcept = default;
  CompletionReceiver& operator=(CompletionReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      finished_ = other.finished_;
    }
    return *this;
  }
  CompletionReceiver(const CompletionReceiver&) = delete;
  CompletionReceiver& operator=(const CompletionReceiver&) = delete;
  ~CompletionReceiver() { release(); }

  CompletionPoll<T> poll(const Waker& waker) {
    if (finished_ || !state_) throw std::logic_error("completion receiver polled after completion");
    CompletionPoll<T> out;
    std::optional<Waker> old;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) {
        out.state = CompletionPoll<T>::State::Value;
        out.value = std::move(state_->value);
        state_->value.reset();
      } else if (state_->sender_done) {
        out.state = CompletionPoll<T>::State::NoValue;
      } else {
        old = std::exchange(state_->waker, waker);
        return out;
      }
    }
    finished_ = true;
    return out;
  }

 private:
  template <typename U>
  friend std::pair<CompletionSender<U>, CompletionReceiver<U>> make_completion();
  explicit CompletionReceiver(std::shared_ptr<detail::CompletionState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    std::optional<T> value;
    std::optional<Waker> waker;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      value = std::move(state_->value);
      state_->value.reset();
      waker = std::exchange(state_->waker, std::nullopt);
    }
    // Both are dropped here, outside the lock.
    state_.reset();
  }

  std::shared_ptr<detail::CompletionState<T>> state_;
  bool finished_ = false;
};

template <typename T>
std::pair<CompletionSender<T>, CompletionReceiver<T>> make_completion() {
  auto state = std::make_shared<detail::CompletionState<T>>();
  return {CompletionSender<T>(state), CompletionReceiver<T>(state)};
}

}  // namespace moltravine::core
