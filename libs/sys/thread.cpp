#include "sys/thread.hpp"

#include <sys/mman.h>

#include <cstring>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <mutex>
#include <sched.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "sys/internal/thread_state.hpp"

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

namespace {

// Detached threads with a fixed stack size run on stacks mapped here and reused. The system's own
// stacks are handed back to the kernel page by page when a thread ends, so a thread started per
// request would fault its stack in again every time, and each hand-back costs every processor
// running this process a TLB flush. Such a thread is made joinable: when its body has returned it
// queues itself as finished, and a later start joins it once it has ended (its stack is then no
// longer in use) and takes its stack. A few idle stacks are kept; more are unmapped.
constexpr size_t kIdleStacksKept = 8;

struct StackReuse {
  std::mutex mutex;
  std::vector<std::pair<pthread_t, detail::OwnStack>> finished;  // bodies returned, not yet joined
  std::vector<detail::OwnStack> idle;
};

StackReuse& stack_reuse() {
  static auto* reuse = new StackReuse;  // never destroyed: threads may finish during exit
  return *reuse;
}

size_t page_size() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void unmap_stack(const detail::OwnStack& stack) { ::munmap(stack.mapping, stack.usable + page_size()); }

// A stack of `usable` bytes (a multiple of the page size): an idle one of that size, or a new
// mapping. Threads that finished are joined first and their stacks become idle.
std::optional<detail::OwnStack> take_stack(size_t usable) {
  StackReuse& reuse = stack_reuse();
  std::vector<std::pair<pthread_t, detail::OwnStack>> finished;
  {
    std::lock_guard lock(reuse.mutex);
    finished.swap(reuse.finished);
  }
  std::vector<detail::OwnStack> surplus;
  for (auto& [handle, stack] : finished) {
    // Its body returned, but it may still be on its way out: such a thread is left for a later
    // start rather than waited for.
    if (pthread_tryjoin_np(handle, nullptr) != 0) {
      std::lock_guard lock(reuse.mutex);
      reuse.finished.emplace_back(handle, stack);
      continue;
    }
    std::lock_guard lock(reuse.mutex);
    if (reuse.idle.size() < kIdleStacksKept) {
      reuse.idle.push_back(stack);
    } else {
      surplus.push_back(stack);
    }
  }
  for (const auto& stack : surplus) unmap_stack(stack);
  {
    std::lock_guard lock(reuse.mutex);
    for (size_t i = 0; i < reuse.idle.size(); ++i) {
      if (reuse.idle[i].usable != usable) continue;
      detail::OwnStack found = reuse.idle[i];
      reuse.idle.erase(reuse.idle.begin() + static_cast<std::ptrdiff_t>(i));
      return found;
    }
  }
  void* mapping = ::mmap(nullptr, usable + page_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return std::nullopt;
  if (::mprotect(mapping, page_size(), PROT_NONE) != 0) {
    ::munmap(mapping, usable + page_size());
    return std::nullopt;
  }
  return detail::OwnStack{mapping, usable};
}

void give_back_stack(const detail::OwnStack& stack) {
  StackReuse& reuse = stack_reuse();
  {
    std::lock_guard lock(reuse.mutex);
    if (reuse.idle.size() < kIdleStacksKept) {
      reuse.idle.push_back(stack);
      return;
    }
  }
  unmap_stack(stack);
}

std::string os_error_text(int rc) {
  char buf[256];
  const char* text = strerror_r(rc, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(rc) + ")";
}

void* run_thread(void* arg) {
  auto* state = static_cast<NamedThread::State*>(arg);
  pthread_setname_np(pthread_self(), state->os_name.c_str());
  state->body();
  return nullptr;
}
void* run_detached(void* arg) {
  std::unique_ptr<NamedThread::State> state(static_cast<NamedThread::State*>(arg));
  pthread_setname_np(pthread_self(), state->os_name.c_str());
  detail::run_detached_body(*state);
  if (state->stack.mapping) {
    const detail::OwnStack stack = state->stack;
    state.reset();
    StackReuse& reuse = stack_reuse();
    std::lock_guard lock(reuse.mutex);
    reuse.finished.emplace_back(pthread_self(), stack);
  }
  return nullptr;
}
}  // namespace

std::expected<void, std::string> spawn_detached_thread(std::string_view name, size_t stack_bytes,
                                                       std::function<void()> body) {
  auto state = detail::new_thread_state(name, std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes > 0) {
    const size_t usable = std::max<size_t>((stack_bytes + page_size() - 1) / page_size() * page_size(), PTHREAD_STACK_MIN);
    auto stack = take_stack(usable);
    if (!stack) {
      pthread_attr_destroy(&attr);
      return std::unexpected(os_error_text(errno));
    }
    state->stack = *stack;
    pthread_attr_setstack(&attr, static_cast<char*>(stack->mapping) + page_size(), stack->usable);
  } else {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  }
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, &run_detached, state.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    if (state->stack.mapping) give_back_stack(state->stack);
    return std::unexpected(os_error_text(rc));
  }
  state.release();  // the thread owns it now
  return {};
}

NamedThread::NamedThread(std::string_view name, size_t stack_bytes, std::function<void()> body)
    : state_(detail::new_thread_state(name, std::move(body))) {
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

void detail::wait_for_thread(NamedThread::State& state) {
  pthread_join(state.handle, nullptr);
}

void detail::let_thread_go(NamedThread::State& state) {
  pthread_detach(state.handle);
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
