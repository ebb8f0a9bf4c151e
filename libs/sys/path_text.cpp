#include "sys/path_text.hpp"

#include <algorithm>

#include "base/windows_names.hpp"

namespace moltravine::sys {
namespace {

#if defined(_WIN32)
constexpr bool kDrives = true;
#else
constexpr bool kDrives = false;
#endif

bool is_separator(char c) { return kPathSeparators.find(c) != std::string_view::npos; }

// The length of a leading drive designator ("C:"), or 0.
size_t drive_length(std::string_view path) {
  return kDrives && base::has_drive_prefix(path) ? 2 : 0;
}

// `path` without the separators that end it, unless only a root would be left ("/", "C:\",
// "\\?\C:\"): completing a folder name adds a separator, and it names the same folder.
std::string_view without_trailing_separators(std::string_view path) {
  const size_t end = path.find_last_not_of(kPathSeparators);
  if (end == std::string_view::npos || (kDrives && path[end] == ':')) return path;
  return path.substr(0, end + 1);
}

}  // namespace

std::string parent_directory(std::string_view path) {
  path = without_trailing_separators(path);
  const size_t slash = path.find_last_of(kPathSeparators);
  if (slash == std::string_view::npos) {
    if (const size_t drive = drive_length(path)) return std::string(path.substr(0, drive));
    return ".";
  }
  const std::string_view head = path.substr(0, slash);
  // What is left of a root without its separator ("", "C:", "\\?\C:") names another folder, or
  // none: the root keeps it.
  const size_t named = head.find_last_not_of(kPathSeparators);
  const bool root = named == std::string_view::npos || (kDrives && head[named] == ':');
  return std::string(root ? path.substr(0, slash + 1) : head);
}

std::string last_name(std::string_view path) {
  path = without_trailing_separators(path);
  const size_t slash = path.find_last_of(kPathSeparators);
  if (slash == std::string_view::npos) return std::string(path.substr(drive_length(path)));
  return std::string(path.substr(slash + 1));
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  const bool bare_drive = drive_length(folder) == 2 && folder.size() == 2;
  if (!out.empty() && !is_separator(out.back()) && !bare_drive) out.push_back(kPathSeparators.front());
  out.append(name);
  return out;
}

std::vector<std::string_view> path_names(std::string_view path) {
  std::vector<std::string_view> names;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find_first_of(kPathSeparators, start), path.size());
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

}  // namespace moltravine::sys
