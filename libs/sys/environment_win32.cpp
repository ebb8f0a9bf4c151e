#include "sys/environment.hpp"

#include "sys/internal/win32.hpp"

namespace moltravine::sys {

namespace internal {

std::optional<std::wstring> wide_environment_variable(const wchar_t* name) {
  std::wstring value(128, L'\0');
  for (;;) {
    // An empty value and a missing variable both give 0; only the missing one sets an error.
    SetLastError(ERROR_SUCCESS);
    const DWORD got = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (got < value.size()) {
      value.resize(got);
      return value;
    }
    // Too small: `got` is the size needed, the terminating NUL included.
    value.assign(got, L'\0');
  }
}

}  // namespace internal

std::optional<std::string> environment_variable(const std::string& name) {
  auto wide_name = internal::to_wide(name);
  if (!wide_name) return std::nullopt;
  auto value = internal::wide_environment_variable(wide_name->c_str());
  if (!value) return std::nullopt;
  return internal::to_program_bytes(*value);
}

}  // namespace moltravine::sys
