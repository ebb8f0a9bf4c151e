#include "sys/thread.hpp"

#include <process.h>

#include <system_error>

#include "sys/internal/thread_state.hpp"
#include "sys/internal/win32.hpp"

namespace moltravine::sys {

std::string short_thread_name(std::string_view name) {
  // Windows keeps a thread's whole name: nothing to shorten.
  return std::string(name);
}

namespace detail {

void set_current_thread_name(std::string_view name) {
  // Looked up by name: the call is missing before Windows 10, where threads stay unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) return;
  auto wide = internal::to_wide(name);
  if (!wide) return;
  (void)set_description(GetCurrentThread(), wide->c_str());
}

}  // namespace detail

namespace {

unsigned __stdcall run_thread(void* arg) {
  auto* state = static_cast<NamedThread::State*>(arg);
  detail::set_current_thread_name(state->os_name);
  state->body();
  return 0;
}

unsigned __stdcall run_detached(void* arg) {
  std::unique_ptr<NamedThread::State> state(static_cast<NamedThread::State*>(arg));
  detail::set_current_thread_name(state->os_name);
  detail::run_detached_body(*state);
  return 0;
}

HANDLE begin_thread(size_t stack_bytes, unsigned(__stdcall* entry)(void*), void* arg) {
  const auto stack = static_cast<unsigned>(std::min<size_t>(stack_bytes, 1u << 30));
  return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, stack, entry, arg, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
}

}  // namespace

std::expected<void, std::string> spawn_detached_thread(std::string_view name, size_t stack_bytes,
                                                       std::function<void()> body) {
  auto state = detail::new_thread_state(name, std::move(body));
  HANDLE handle = begin_thread(stack_bytes, &run_detached, state.get());
  if (handle == nullptr) {
    const DWORD code = GetLastError();
    return std::unexpected(internal::windows_error_message(code) + " (os error " + std::to_string(code) + ")");
  }
  state.release();  // the thread owns it now
  CloseHandle(handle);
  return {};
}

NamedThread::NamedThread(std::string_view name, size_t stack_bytes, std::function<void()> body)
    : state_(detail::new_thread_state(name, std::move(body))) {
  state_->handle = begin_thread(stack_bytes, &run_thread, state_.get());
  if (state_->handle == nullptr) {
    const DWORD code = GetLastError();
    state_.reset();
    throw std::system_error(static_cast<int>(code), std::system_category(), "thread start");
  }
}

void detail::wait_for_thread(NamedThread::State& state) {
  WaitForSingleObject(state.handle, INFINITE);
  CloseHandle(state.handle);
}

void detail::let_thread_go(NamedThread::State& state) {
  CloseHandle(state.handle);
}

size_t processor_count() {
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

}  // namespace moltravine::sys
