#include <cstddef>

#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "sys/confined.hpp"

namespace moltravine::sys {
namespace {

constexpr size_t kMaxRelativeBytes = 4096;
constexpr size_t kMaxNameBytes = 255;

FileError not_normalized() { return FileError::invalid("confined path is not a normalized relative path"); }

}  // namespace

FileError redirected_error() {
  FileError error{FileErrorKind::PermissionDenied, 0, "confined path crosses a symbolic link or reparse point", true, false};
  return error;
}

FileError replaced_error() {
  FileError error = redirected_error();
  error.replaced = true;
  return error;
}

std::expected<void, FileError> check_confined_path(std::string_view relative) {
  if (relative.empty() || relative.size() > kMaxRelativeBytes) {
    return std::unexpected(FileError::invalid("confined path must have 1\u20134096 bytes"));
  }
  size_t start = 0;
  while (true) {
    size_t slash = relative.find('/', start);
    std::string_view name = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") {
      return std::unexpected(not_normalized());
    }
    for (char c : name) {
      if (c == '\0' || c == ':' || c == '\\') return std::unexpected(not_normalized());
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

std::string path_compare_key(std::u16string_view units) {
  std::u32string upper;
  upper.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      const bool paired = c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF;
      if (paired) {
        c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;
      }
    }
    base::append_full_uppercase(c, upper);
  }
  std::string key;
  key.reserve(upper.size());
  for (char32_t c : upper) base::append_utf8(key, c);
  return key;
}

}  // namespace moltravine::sys
