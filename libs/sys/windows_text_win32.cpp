/*
 * Converts text between the program's UTF-8 strings and Windows UTF-16 wide strings, and turns
 * Win32 error codes into readable messages and file errors. to_wide and from_wide are strict and
 * return nothing on invalid input. append_program_bytes and to_program_bytes never fail, and they
 * carry unpaired surrogates through as three-byte sequences. windows_error_message feeds
 * windows_error_text, last_error_text and file_error.
 */
#include "sys/internal/windows_text.hpp"

#include <string>

#include "base/utf16.hpp"
#include "base/utf8.hpp"
#include "sys/internal/win32.hpp"

namespace moltravine::sys {

// from_wide reinterprets wide characters as char16_t, which holds only when both types have the
// same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 code units");

namespace internal {

std::optional<std::wstring> to_wide(std::string_view text) {
  auto units = base::utf8_to_utf16(text);
  if (!units) return std::nullopt;
  return std::wstring(units->begin(), units->end());
}

std::optional<std::string> from_wide(std::wstring_view text) {
  return base::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

void append_program_bytes(std::string& out, std::wstring_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<char16_t>(text[i]);
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    // A high surrogate followed by a low one combines into one code point: D83D DE00 gives 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600.
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // An unpaired surrogate is not rejected but written in the three-byte form of its own value,
      // so a lone 0xD800 becomes ED A0 80 and no input unit is dropped.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      continue;
    }
    base::append_utf8(out, c);
  }
}

std::string to_program_bytes(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  append_program_bytes(out, text);
  return out;
}

std::string windows_error_message(unsigned long code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, and it is released with LocalFree whether or not usable text
  // came back.
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    std::wstring_view view(buffer, length);
    while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' ')) view.remove_suffix(1);
    text = from_wide(view).value_or(std::string());
  }
  if (buffer != nullptr) LocalFree(buffer);
  // This covers an unknown code, a failed lookup, and text that could not be converted.
  if (text.empty()) text = "unknown error";
  return text;
}

std::string windows_error_text(unsigned long code) {
  return windows_error_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() { return windows_error_text(GetLastError()); }

}  // namespace internal

namespace detail {

// Missing-path codes become NotFound and access, sharing, lock and privilege codes become
// PermissionDenied; every other code is Other.
FileError file_error(DWORD code) {
  FileErrorKind kind = FileErrorKind::Other;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_DIRECTORY:
      kind = FileErrorKind::NotFound;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      kind = FileErrorKind::PermissionDenied;
      break;
    default:
      break;
  }
  return FileError{kind, static_cast<int>(code), internal::windows_error_message(code), false, false};
}

}  // namespace detail
}  // namespace moltravine::sys
