#include "sys/child_process.hpp"

#include "sys/internal/win32.hpp"

// Windows side, first step: starting programs is refused with a clear message until the
// CreateProcessW side is written; the executable's own path is real.

namespace moltravine::sys {

PipeReader::PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  fd_ = std::exchange(other.fd_, -1);
  return *this;
}

PipeReader::~PipeReader() = default;

bool PipeReader::read_some(std::string&, std::chrono::milliseconds) { return false; }

Child::Child(Child&& other) noexcept
    : process_(std::exchange(other.process_, -1)),
      group_(std::exchange(other.group_, -1)),
      finished_(std::exchange(other.finished_, true)),
      output(std::move(other.output)),
      error(std::move(other.error)) {}

Child::~Child() = default;

std::expected<std::optional<int>, std::string> Child::try_wait() {
  return std::unexpected(std::string("starting programs is not supported on Windows yet"));
}

void Child::terminate_group(std::chrono::milliseconds) {}

void Child::finish() { finished_ = true; }

std::expected<Child, std::string> start_child(const ChildSpec&) {
  return std::unexpected(std::string("starting programs is not supported on Windows yet"));
}

std::expected<std::string, std::string> current_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(internal::windows_error_message(GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  auto text = internal::from_wide(buffer);
  if (!text) return std::unexpected(std::string("the executable's path is not valid Unicode"));
  return *text;
}

}  // namespace moltravine::sys
