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

// The length of the root that begins `path`, with the separators after it: "/" or "//", and on
// Windows "C:" (the drive's current folder), "C:\", "\\server\share\" and the \\?\ and \\.\ forms.
// A root has no name of its own to cut.
size_t root_length(std::string_view path) {
  size_t at = kDrives ? base::windows_root_length(path) : 0;
  while (at < path.size() && is_separator(path[at])) ++at;
  return at;
}

// `path` without the separators that end it, unless only a root would be left ("/", "C:\",
// "\\?\C:\"): completing a folder name adds a separator, and it names the same folder.
std::string_view without_trailing_separators(std::string_view path) {
  const size_t root = root_length(path);
  size_t end = path.size();
  while (end > root && is_separator(path[end - 1])) --end;
  return path.substr(0, end);
}

// Where the last name of `path` (trailing separators already passed over) begins.
size_t last_name_start(std::string_view path) {
  const size_t root = root_length(path);
  const size_t slash = path.find_last_of(kPathSeparators);
  return slash == std::string_view::npos || slash < root ? root : slash + 1;
}

}  // namespace

std::string entry_path(std::string_view path) {
  path = without_trailing_separators(path);
  size_t start = last_name_start(path);
  while (start > 0 && path.substr(start) == ".") {
    path = without_trailing_separators(path.substr(0, start));
    start = last_name_start(path);
  }
  return std::string(path);
}

std::string parent_directory(std::string_view path) {
  // "a/." names the folder "a" names, so it is cut as "a" is.
  const std::string entry = entry_path(path);
  path = entry;
  const size_t start = last_name_start(path);
  const std::string_view name = path.substr(start);
  // Neither "." nor ".." is an entry of the folder before it, and a bare drive ("C:") is that
  // drive's current folder: what holds the folder they name is its own "..", which the system
  // resolves.
  if (name == ".") return "..";
  if (name == ".." || (drive_length(path) == 2 && path.size() == 2)) return join_path(path, "..");
  if (start == 0) return ".";
  // The text before the separators ahead of the last name; a root keeps its own.
  const size_t root = root_length(path);
  size_t end = start;
  while (end > root && is_separator(path[end - 1])) --end;
  return std::string(path.substr(0, end));
}

std::string last_name(std::string_view path) {
  path = without_trailing_separators(path);
  return std::string(path.substr(last_name_start(path)));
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
