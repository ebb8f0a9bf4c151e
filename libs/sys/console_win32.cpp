#include "sys/console.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "sys/internal/win32.hpp"

// The access a handle was opened with comes from the native object query.
#include <winternl.h>

namespace moltravine::sys {
namespace {

// A console shows text by characters, not bytes: the program's UTF-8 goes to it as UTF-16, so
// non-ASCII names show as they are whatever the console's code page. Pipes and files get the
// bytes unchanged, as on every other system.
bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

bool broken_pipe(DWORD code) { return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA; }

std::expected<void, std::string> write_console(HANDLE handle, std::string_view bytes) {
  auto wide = internal::to_wide(base::lossy_utf8(bytes));
  std::wstring_view rest = wide ? std::wstring_view(*wide) : std::wstring_view();
  while (!rest.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 16384));
    if (!WriteConsoleW(handle, rest.data(), chunk, &written, nullptr)) {
      return std::unexpected(internal::windows_error_message(GetLastError()));
    }
    if (written == 0) break;
    rest.remove_prefix(written);
  }
  return {};
}

HANDLE standard_input() { return GetStdHandle(STD_INPUT_HANDLE); }

// Reads some bytes: how many, 0 at the end (a closed pipe ends the input too), or the reason.
std::expected<size_t, std::string> read_some(HANDLE handle, char* data, size_t size) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;
  DWORD got = 0;
  const auto want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!ReadFile(handle, data, want, &got, nullptr)) {
    const DWORD code = GetLastError();
    if (broken_pipe(code) || code == ERROR_HANDLE_EOF || code == ERROR_INVALID_HANDLE) return 0;
    return std::unexpected(internal::windows_error_message(code));
  }
  return static_cast<size_t>(got);
}

}  // namespace

std::expected<void, std::string> write_stream(Stream stream, std::string_view bytes) {
  HANDLE handle = GetStdHandle(stream == Stream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  // Never opened: the bytes have nowhere to go.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  if (is_console(handle)) return write_console(handle, bytes);
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_INVALID_HANDLE) return {};
      return std::unexpected(internal::windows_error_message(code));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

std::expected<void, std::string> standard_output_writable() {
  HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return std::unexpected(internal::windows_error_message(ERROR_INVALID_HANDLE));
  if (is_console(handle)) return {};
  PUBLIC_OBJECT_BASIC_INFORMATION info{};
  if (NtQueryObject(handle, ObjectBasicInformation, &info, sizeof info, nullptr) != 0) {
    return std::unexpected(internal::windows_error_message(ERROR_INVALID_HANDLE));
  }
  if ((info.GrantedAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE)) == 0) {
    return std::unexpected(internal::windows_error_message(ERROR_ACCESS_DENIED));
  }
  return {};
}

std::expected<size_t, std::string> read_standard_input_some(std::span<char> buffer) {
  return read_some(standard_input(), buffer.data(), buffer.size());
}

std::expected<std::string, std::string> read_standard_input(size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto got = read_some(standard_input(), buf, sizeof buf);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    if (out.size() + *got > max_bytes) return std::unexpected(std::string("input exceeds its limit"));
    out.append(buf, *got);
  }
}

}  // namespace moltravine::sys
