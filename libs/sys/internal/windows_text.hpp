#pragma once
// Text at the Windows system interfaces: UTF-16 strings for the wide-character calls, and the
// system's message for an error code, in the one form every error of this layer takes.

#include <optional>
#include <string>
#include <string_view>

namespace moltravine::sys::internal {

// `text` as UTF-16 for a wide-character call; nothing when it is not well-formed UTF-8.
std::optional<std::wstring> to_wide(std::string_view text);

// A wide string from the system as UTF-8; nothing when it holds an unpaired surrogate.
std::optional<std::string> from_wide(std::wstring_view text);

// A name or value from the system as the program's bytes: UTF-8, except that an unpaired
// surrogate keeps the three-byte form it would have if surrogates were characters. That form is
// never valid UTF-8, so such text is refused wherever it must be text, as an ill-formed name is
// on other systems, and it is never read as some other, valid, text.
std::string to_program_bytes(std::wstring_view text);
void append_program_bytes(std::string& out, std::wstring_view text);

// The environment variable `name` as the system keeps it; none when it is not set.
std::optional<std::wstring> wide_environment_variable(const wchar_t* name);

// The system's message for `code` without its trailing line break; "unknown error" when the
// system has none.
std::string windows_error_message(unsigned long code);

// "{windows_error_message(code)} (os error {code})".
std::string windows_error_text(unsigned long code);

// `windows_error_text` of the calling thread's last error.
std::string last_error_text();

}  // namespace moltravine::sys::internal
