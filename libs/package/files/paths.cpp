#include "package/files/paths.hpp"

#include "base/ascii.hpp"
#include "base/display.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"

namespace moltravine::package {

using base::decode_utf8;
using base::display_name;
using base::is_ascii_letter;
using base::to_lower_ascii;
using base::to_upper_ascii;

namespace {

// A first name such as C: or c:data.
bool has_drive_prefix(std::string_view name) { return name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':'; }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_reserved_char(char c) {
  return c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

std::optional<PathProblem> check_name(std::string_view name, bool first) {
  if (name == "." || name == "..") return PathProblem::DotSegment;
  if (name.empty()) return PathProblem::EmptySegment;
  if (name.size() > kMaxNameBytes) return PathProblem::TooLong;
  for (size_t pos = 0; pos < name.size();) {
    if (is_control(decode_utf8(name, pos))) return PathProblem::ControlCharacter;
  }
  for (char c : name) {
    if (is_reserved_char(c)) {
      if (first && has_drive_prefix(name)) return PathProblem::Absolute;
      return PathProblem::ReservedCharacter;
    }
  }
  if (name.back() == ' ' || name.back() == '.') return PathProblem::TrailingDotOrSpace;
  if (is_device_name(name)) return PathProblem::DeviceName;
  return std::nullopt;
}

std::optional<PathProblem> path_problem(std::string_view text) {
  if (text.empty()) return PathProblem::Empty;
  if (text.size() > kMaxPathBytes) return PathProblem::TooLong;
  if (text.front() == '/') return PathProblem::Absolute;
  if (text.find('\\') != std::string_view::npos) return PathProblem::Backslash;
  size_t accepted = 0;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    std::string_view name = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (accepted == kMaxPathNames) return PathProblem::TooDeep;
    if (auto problem = check_name(name, accepted == 0)) return problem;
    ++accepted;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

// The rules of `path_problem` that a name added to a checked parent can break, in the same order.
std::optional<PathProblem> child_path_problem(std::string_view path, size_t name_start, size_t parent_names) {
  if (path.empty()) return PathProblem::Empty;
  if (path.size() > kMaxPathBytes) return PathProblem::TooLong;
  if (path.front() == '/') return PathProblem::Absolute;
  std::string_view name = path.substr(name_start);
  if (name.find('\\') != std::string_view::npos) return PathProblem::Backslash;
  // Not one name after all: the full check decides.
  if (name.find('/') != std::string_view::npos) return path_problem(path);
  if (parent_names == kMaxPathNames) return PathProblem::TooDeep;
  return check_name(name, parent_names == 0);
}

}  // namespace

std::optional<PathError> package_path_error(std::string_view text) {
  if (auto problem = path_problem(text)) return PathError{display_name(text), *problem};
  return std::nullopt;
}

std::optional<PathError> check_child_path(std::string_view path, size_t name_start, size_t parent_names) {
  if (auto problem = child_path_problem(path, name_start, parent_names)) return PathError{display_name(path), *problem};
  return std::nullopt;
}

std::expected<std::string, PathError> check_package_path(std::string_view text) {
  if (auto error = package_path_error(text)) return std::unexpected(std::move(*error));
  return std::string(text);
}

std::expected<std::string, PathError> resolve_reference(const std::vector<std::string>& base, std::string_view reference,
                                                        std::string_view shown) {
  auto fail = [&](PathProblem problem) { return std::unexpected(PathError{display_name(shown), problem}); };
  if (reference.empty()) return fail(PathProblem::Empty);
  if (reference.size() > kMaxReferenceBytes) return fail(PathProblem::TooLong);
  if (reference.front() == '/') return fail(PathProblem::Absolute);
  if (has_drive_prefix(reference.substr(0, reference.find('/')))) return fail(PathProblem::Absolute);
  if (reference.find('\\') != std::string_view::npos) return fail(PathProblem::Backslash);
  std::vector<std::string_view> stack(base.begin(), base.end());
  for (std::string_view name : split_path_names(reference)) {
    if (name.empty()) return fail(PathProblem::EmptySegment);
    if (name == ".") continue;
    if (name == "..") {
      if (stack.empty()) return fail(PathProblem::Escapes);
      stack.pop_back();
      continue;
    }
    stack.push_back(name);
  }
  if (stack.empty()) return fail(PathProblem::Empty);
  std::string joined;
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i) joined.push_back('/');
    joined.append(stack[i]);
  }
  if (auto problem = path_problem(joined)) return fail(*problem);
  return joined;
}

std::vector<std::string_view> split_path_names(std::string_view path) {
  std::vector<std::string_view> names;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      names.push_back(path.substr(start));
      return names;
    }
    names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::vector<std::string> ancestor_dirs(std::string_view path) {
  std::vector<std::string> dirs;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    dirs.emplace_back(path.substr(0, slash));
  }
  return dirs;
}

void add_ancestor_dirs(std::string_view path, std::set<std::string, std::less<>>& dirs) {
  for (auto& dir : ancestor_dirs(path)) dirs.insert(std::move(dir));
}

std::optional<std::string> lowercase_extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return to_lower_ascii(name.substr(dot + 1));
}

bool is_reserved_root_name(std::string_view path) {
  return path == "index.html" || path == "moltravine.txt" || path == "moltravine-files.json" ||
         path == "moltravine-remote.json";
}

bool is_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.size() < 3) return false;
  const std::string upper = to_upper_ascii(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  std::string_view head = std::string_view(upper).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  std::string_view rest = std::string_view(upper).substr(3);
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

bool has_dot_name(std::string_view path) {
  for (std::string_view name : split_path_names(path)) {
    if (!name.empty() && name.front() == '.') return true;
  }
  return false;
}

}  // namespace moltravine::package
