#include "core/task.hpp"

#include <algorithm>

#include "base/ascii.hpp"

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

namespace {

struct Policy {
  enum class State { Unrestricted, ApiBaseOnly, NoConnections } state = State::Unrestricted;
  std::string host;
  uint16_t port = 0;
};

std::mutex& policy_mutex() {
  static std::mutex m;
  return m;
}
Policy& policy() {
  static Policy p;
  return p;
}


}  // namespace

std::optional<ConnectionRefusal> check_outgoing_connection(std::string_view host, uint16_t port) {
  Policy copy;
  {
    std::lock_guard lock(policy_mutex());
    copy = policy();
  }
  if (copy.state == Policy::State::Unrestricted) return std::nullopt;
  ConnectionRefusal refusal{base::to_lower_ascii(host), port, std::nullopt, 0};
  if (copy.state == Policy::State::ApiBaseOnly) {
    if (port == copy.port && refusal.host == copy.host) return std::nullopt;
    refusal.allowed_host = copy.host;
    refusal.allowed_port = copy.port;
  }
  return refusal;
}

std::string display_host_port(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.push_back('[');
    out.append(host);
    out.push_back(']');
  } else {
    out.append(host);
  }
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

std::string refusal_message(const ConnectionRefusal& refusal) {
  std::string out = "outgoing connection to " + display_host_port(refusal.host, refusal.port);
  if (!refusal.allowed_host)
    return out + " refused: this container has no MOLTRAVINE_API_BASE and may open no outgoing connections";
  return out + " refused: this container may connect only to MOLTRAVINE_API_BASE (" +
         display_host_port(*refusal.allowed_host, refusal.allowed_port) + ")";
}

void restrict_connections_for_testing(std::optional<std::pair<std::string, uint16_t>> only, bool none) {
  std::lock_guard lock(policy_mutex());
  Policy& p = policy();
  p = Policy{};
  if (none) {
    p.state = Policy::State::NoConnections;
  } else if (only) {
    p.state = Policy::State::ApiBaseOnly;
    p.host = base::to_lower_ascii(only->first);
    p.port = only->second;
  }
}

}  // namespace moltravine::core
