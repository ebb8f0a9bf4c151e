#pragma once
// Package paths: relative, `/`-separated UTF-8 paths such as sprites/hero.png that are safe to
// create on any system and never leave the package.
//
// A package path has 1 to 512 bytes and at most 32 names; each name has 1 to 255 bytes and is
// not `.` or `..`; no backslash, no control character (U+0000-U+001F, U+007F-U+009F), none of
// < > : " | ? *, no name ending in a dot or a space, no Windows device name (CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, COM0-9, LPT0-9 and the superscript digits, with any extension). Paths compare
// by bytes. A check never normalises: the checked path is the input text.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "package/files/errors.hpp"

namespace moltravine::package {

inline constexpr size_t kMaxPathBytes = 512;
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxPathNames = 32;
inline constexpr size_t kMaxReferenceBytes = 1024;

// The path itself, or a `PathError` naming the first rule it breaks (its `path` is
// `display_name` of the text).
std::expected<std::string, PathError> check_package_path(std::string_view text);

// The answer of `check_package_path` without the copy: the problem, or none for a package path.
std::optional<PathError> package_path_error(std::string_view text);

// `check_package_path` of `path`, which is a checked package path holding `parent_names` names
// (0: none), then `/` and one more name starting at `name_start` (or just that name): the same
// answer, without a copy and without looking at the parent's names again.
std::optional<PathError> check_child_path(std::string_view path, size_t name_start, size_t parent_names);

// Resolves `reference` (a relative reference written inside the package) against the directory
// whose names are `base` (empty for the root): `.` is dropped, `..` climbs (never above the
// root: `Escapes`), an empty name is refused; the joined result must be a package path. A
// refusal shows `shown` (through `display_name`), so messages quote the reference as written.
std::expected<std::string, PathError> resolve_reference(const std::vector<std::string>& base, std::string_view reference,
                                                        std::string_view shown);

// Every `/`-separated piece of `path`, empty ones included ("" gives one empty piece).
std::vector<std::string_view> split_path_names(std::string_view path);

// The text before each `/` of `path`, left to right: a/b/c gives a, a/b.
std::vector<std::string> ancestor_dirs(std::string_view path);

// Inserts every `ancestor_dirs` entry of `path` into `dirs`.
void add_ancestor_dirs(std::string_view path, std::set<std::string, std::less<>>& dirs);

// The extension of the last name, ASCII-lower-cased; none for a name without a dot, with only a
// leading dot (.env) or ending in a dot.
std::optional<std::string> lowercase_extension(std::string_view path);

// True for the names the system writes at the package root: index.html, moltravine.txt,
// moltravine-files.json and moltravine-remote.json (exact bytes).
bool is_reserved_root_name(std::string_view path);

// True when one name is a Windows device name (see above), whatever its extension.
bool is_device_name(std::string_view name);

// True when any non-empty `/`-separated name of `path` begins with a dot.
bool has_dot_name(std::string_view path);

}  // namespace moltravine::package
