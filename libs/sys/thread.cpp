#include "sys/thread.hpp"

#include <pthread.h>
#include <cstring>
#include <exception>
#include <sched.h>
#include <system_error>
#include <unistd.h>

namespace moltravine::sys {

std::string short_thread_name(std::string_view name) {
  std::string out;
  constexpr std::string_view kPrefix = "moltravine-";
  if (name.starts_with(kPrefix)) {
    out = "mlt-";
    out.append(name.substr(kPrefix.size()));
  } else {
    out.assign(name);
  }
  if (out.size() > 15) out.resize(15);
  return out;
}

struct NamedThread::State {
  pthread_t handle{};
  std::function<void()> body;
  std::string os_name;
};

namespace {
void* run_thread(void* arg) {
  auto* state = static_cast<NamedThread::State*>(arg);
  pthread_setname_np(pthread_self(), state->os_name.c_str());
  state->body();
  return nullptr;
}
void* run_detached(void* arg) {
  std::unique_ptr<NamedThread::State> state(static_cast<NamedThread::State*>(arg));
  pthread_setname_np(pthread_self(), state->os_name.c_str());
  try {
    state->body();
  } catch (const std::exception& e) {
    std::string line = "moltravine: internal fault on thread " + state->os_name + ": " + e.what() + "\n";
    (void)!::write(2, line.data(), line.size());
  }
  return nullptr;
}
}  // namespace

std::expected<void, std::string> spawn_detached_thread(std::string_view name, size_t stack_bytes,
                                                       std::function<void()> body) {
  auto state = std::make_unique<NamedThread::State>();
  state->body = std::move(body);
  state->os_name = short_thread_name(name);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_bytes > 0) pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, &run_detached, state.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    char buf[256];
    const char* text = strerror_r(rc, buf, sizeof buf);
    return std::unexpected(std::string(text) + " (os error " + std::to_string(rc) + ")");
  }
  state.release();  // the thread owns it now
  return {};
}

NamedThread::NamedThread(std::string_view name, size_t stack_bytes, std::function<void()> body)
    : state_(std::make_unique<State>()) {
  state_->body = std::move(body);
  state_->os_name = short_thread_name(name);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes > 0) pthread_attr_setstacksize(&attr, stack_bytes);
  int rc = pthread_create(&state_->handle, &attr, &run_thread, state_.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    state_.reset();
    throw std::system_error(rc, std::generic_category(), "thread start");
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
  pthread_join(state_->handle, nullptr);
  state_.reset();
}

void NamedThread::detach() {
  if (!state_) return;
  // The state is the thread's argument: it stays alive, released with the process.
  pthread_detach(state_->handle);
  static_cast<void>(state_.release());
}

size_t processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

}  // namespace moltravine::sys
