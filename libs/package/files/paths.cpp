/*
 * Checks package paths name by name and resolves references written inside a package, with small
 * helpers that split paths, list ancestor directories and read extensions. `path_problem` walks
 * the text once: the whole-path rules come first (empty, byte length, leading slash, backslash),
 * then each name goes through `check_name`, which adds the Windows name rules from base.
 * `child_path_problem` repeats only the rules that a new last name can break, so a walk that
 * already checked the parent gets the same answer without rereading it. `resolve_reference`
 * applies dot names against a base on a stack of views, then gives the joined text to
 * `path_problem`, so a resolved path meets the same rules as one checked directly.
 */
#include "package/files/paths.hpp"

#include "base/ascii.hpp"
#include "base/display.hpp"
#include "base/unicode_tables.hpp"
#include "base/windows_names.hpp"

namespace moltravine::package {

using base::display_name;
using base::to_lower_ascii;

namespace {

using base::has_drive_prefix;

// Maps each base problem to the package problem of the same name; the return after the switch
// covers a value outside the listed enumerators.
PathProblem as_path_problem(base::WindowsNameProblem problem) {
  switch (problem) {
    case base::WindowsNameProblem::ControlCharacter: return PathProblem::ControlCharacter;
    case base::WindowsNameProblem::ReservedCharacter: return PathProblem::ReservedCharacter;
    case base::WindowsNameProblem::TrailingDotOrSpace: return PathProblem::TrailingDotOrSpace;
    case base::WindowsNameProblem::DeviceName: return PathProblem::DeviceName;
    case base::WindowsNameProblem::TooLong: return PathProblem::TooLong;
  }
  return PathProblem::ReservedCharacter;
}

// The order decides which problem is reported: dot names come before empty ones, and byte length
// comes before the Windows rules, so a 256-byte name ending in a dot is TooLong. `first` is true
// only for the path's first name, the one place where a drive prefix turns a reserved character
// into Absolute; data/C: stays ReservedCharacter, and the tests expect 1: to stay
// ReservedCharacter as well.
std::optional<PathProblem> check_name(std::string_view name, bool first) {
  if (name == "." || name == "..") return PathProblem::DotSegment;
  if (name.empty()) return PathProblem::EmptySegment;
  if (name.size() > kMaxNameBytes) return PathProblem::TooLong;
  auto problem = base::windows_name_problem(name);
  if (!problem) return std::nullopt;
  // A reserved character in a first name such as C: or c:data makes the path a drive path.
  if (*problem == base::WindowsNameProblem::ReservedCharacter && first && has_drive_prefix(name))
    return PathProblem::Absolute;
  return as_path_problem(*problem);
}

std::optional<PathProblem> path_problem(std::string_view text) {
  if (text.empty()) return PathProblem::Empty;
  // The byte limit is checked before the leading slash, so a slash followed by 512 bytes reports
  // TooLong, not Absolute.
  if (text.size() > kMaxPathBytes) return PathProblem::TooLong;
  if (text.front() == '/') return PathProblem::Absolute;
  if (text.find('\\') != std::string_view::npos) return PathProblem::Backslash;
  // `accepted` counts names that passed. It is tested before the next name is checked, so a 33rd
  // name reports TooDeep even when that name is itself bad, as in 32 names followed by `..`.
  size_t accepted = 0;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    // Without a further slash the name runs to the end; a trailing slash leaves an empty final
    // name, which `check_name` reports as EmptySegment.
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
  // The whole-path rules run on the full text because they depend on its total length and first
  // byte, not on the new name alone.
  if (path.empty()) return PathProblem::Empty;
  if (path.size() > kMaxPathBytes) return PathProblem::TooLong;
  if (path.front() == '/') return PathProblem::Absolute;
  std::string_view name = path.substr(name_start);
  // Only the new name is searched for a backslash, because the parent was already checked.
  if (name.find('\\') != std::string_view::npos) return PathProblem::Backslash;
  // Not one name after all: the full check decides.
  if (name.find('/') != std::string_view::npos) return path_problem(path);
  // With 32 parent names the new name would be the 33rd; this test comes before `check_name` to
  // keep the order of `path_problem`.
  if (parent_names == kMaxPathNames) return PathProblem::TooDeep;
  // parent_names == 0 means the name is the path's first, so a drive prefix still makes it
  // Absolute.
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
  // Every refusal quotes `shown`, never `reference` or the joined result.
  auto fail = [&](PathProblem problem) { return std::unexpected(PathError{display_name(shown), problem}); };
  if (reference.empty()) return fail(PathProblem::Empty);
  // A reference may run to 1024 bytes because `..` names can shorten it; the joined result is
  // still held to 512 bytes by `path_problem`.
  if (reference.size() > kMaxReferenceBytes) return fail(PathProblem::TooLong);
  if (reference.front() == '/') return fail(PathProblem::Absolute);
  // Only the reference's first name can make it a drive path, so c:x/y is refused here before any
  // name is resolved.
  if (has_drive_prefix(reference.substr(0, reference.find('/')))) return fail(PathProblem::Absolute);
  if (reference.find('\\') != std::string_view::npos) return fail(PathProblem::Backslash);
  // The stack holds views into `base` and `reference`, both of which outlive it; `..` pops a name
  // and any other name is pushed.
  std::vector<std::string_view> stack(base.begin(), base.end());
  for (std::string_view name : split_path_names(reference)) {
    if (name.empty()) return fail(PathProblem::EmptySegment);
    if (name == ".") continue;
    if (name == "..") {
      // Climbing above the root: with base models, ../../a.png pops models and then finds the
      // stack empty.
      if (stack.empty()) return fail(PathProblem::Escapes);
      stack.pop_back();
      continue;
    }
    stack.push_back(name);
  }
  // A reference that climbs back to the root, such as a/.. with an empty base, leaves nothing to
  // name.
  if (stack.empty()) return fail(PathProblem::Empty);
  std::string joined;
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i) joined.push_back('/');
    joined.append(stack[i]);
  }
  // The joined text gets the full check, which catches device names, reserved characters, length
  // and depth that the loop above never looks at.
  if (auto problem = path_problem(joined)) return fail(*problem);
  return joined;
}

// Never returns an empty vector: "" gives one empty piece, and a//b gives a, "" and b.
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
  // Each slash ends one ancestor, and the text after the last slash is the leaf itself, so a path
  // without a slash has no ancestors.
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    dirs.emplace_back(path.substr(0, slash));
  }
  return dirs;
}

void add_ancestor_dirs(std::string_view path, std::set<std::string, std::less<>>& dirs) {
  // The set drops duplicates: a/b/c.png and a/d.png together add only a and a/b.
  for (auto& dir : ancestor_dirs(path)) dirs.insert(std::move(dir));
}

std::optional<std::string> lowercase_extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // dot == 0 rejects a name with only a leading dot such as .gitignore, and the last test rejects
  // a trailing dot as in file.; only the last name is looked at, so docs.old/README has no
  // extension.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return to_lower_ascii(name.substr(dot + 1));
}

// Compares the whole path byte for byte, so sub/index.html and Index.html are not reserved.
bool is_reserved_root_name(std::string_view path) {
  return path == "index.html" || path == "moltravine.txt" || path == "moltravine-files.json" ||
         path == "moltravine-remote.json";
}

bool is_device_name(std::string_view name) { return base::is_windows_device_name(name); }

bool has_dot_name(std::string_view path) {
  for (std::string_view name : split_path_names(path)) {
    // A dot counts only at the front of a name, so a/b.c is false; empty pieces are skipped.
    if (!name.empty() && name.front() == '.') return true;
  }
  return false;
}

}  // namespace moltravine::package
