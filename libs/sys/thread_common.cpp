// The parts of `NamedThread` that are the same on every system.
#include <exception>

#include "sys/console.hpp"
#include "sys/internal/thread_state.hpp"

namespace moltravine::sys {

std::unique_ptr<NamedThread::State> detail::new_thread_state(std::string_view name, std::function<void()> body) {
  auto state = std::make_unique<NamedThread::State>();
  state->body = std::move(body);
  state->os_name = short_thread_name(name);
  return state;
}

void detail::run_detached_body(NamedThread::State& state) {
  try {
    state.body();
  } catch (const std::exception& e) {
    (void)write_stream(Stream::Error, "moltravine: internal fault on thread " + state.os_name + ": " + e.what() + "\n");
  }
}

NamedThread::NamedThread(NamedThread&& other) noexcept = default;

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    join();
    state_ = std::move(other.state_);
  }
  return *this;
}

NamedThread::~NamedThread() { join(); }

void NamedThread::join() {
  if (!state_) return;
  detail::wait_for_thread(*state_);
  state_.reset();
}

void NamedThread::detach() {
  if (!state_) return;
  detail::let_thread_go(*state_);
  // The state is the thread's argument: it stays alive, released with the process.
  static_cast<void>(state_.release());
}

}  // namespace moltravine::sys
