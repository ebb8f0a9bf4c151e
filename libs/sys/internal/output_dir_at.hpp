#pragma once
// Internal to the platform layer: the system's half of `OutputDir`. Each call works on one name
// inside a directory already held open, never on a path, so what the directory's path turns into
// meanwhile cannot change what is reached; the path rules, the splitting and the order of the
// steps are the same on every system and live in output_dir_common.cpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/windows_names.hpp"
#include "sys/files.hpp"

namespace moltravine::sys::detail {

// What stands at a name, opened as itself (a link is never followed) for its removal. `handle`
// is open for a directory (to list it); on Windows it is open for every kind, and the removal
// goes through it.
struct EntryForRemoval {
  FileHandle handle;
  bool directory = false;  // a real directory, not a link or junction to one
};

// Opens `name` in `dir` for `remove_entry`; a missing entry is an error of kind NotFound.
std::expected<EntryForRemoval, FileError> open_for_removal(const FileHandle& dir, const std::string& name);
// Removes the entry `name` of `dir` that `entry` holds (a directory must be empty by now); one
// that is gone already is not an error.
std::expected<void, FileError> remove_entry(const FileHandle& dir, const std::string& name, EntryForRemoval entry);

// Opens the directory `name` in `dir` for listing and for opening the names in it. A link or
// junction at `name` is refused as redirected, never followed; anything else that is not a
// directory gives the system's error.
std::expected<FileHandle, FileError> open_subdirectory_at(const FileHandle& dir, const std::string& name);

// Why this system cannot hold the one name `name` (empty, `.`, `..` and separators aside): as
// `output_path_problem`, for a single name.
std::optional<base::WindowsNameProblem> name_problem(std::string_view name);

// Creates `name` in `dir` (an existing entry of any kind, a link included, makes it fail), writes
// and flushes `bytes`; on failure the partial file is removed.
std::expected<void, FileError> create_file_at(const FileHandle& dir, const std::string& name,
                                              std::span<const uint8_t> bytes);
// Creates the directory `name` in `dir`; an entry already there is left as it is, without error.
std::expected<void, FileError> make_directory_at(const FileHandle& dir, const std::string& name);
// Renames `from` in `from_dir` over `to` in `to_dir`. What stands at `to` is replaced: a file or
// link by anything, an empty directory by a directory.
std::expected<void, FileError> rename_at(const FileHandle& from_dir, const std::string& from, const FileHandle& to_dir,
                                         const std::string& to);

// A second handle of the same directory.
std::expected<FileHandle, FileError> duplicate_directory(const FileHandle& dir);
// Creates the directory at `path` and its missing parents, following links (a destination the
// user named); the system's text on failure.
std::expected<void, std::string> create_directory_path(const std::string& path);

}  // namespace moltravine::sys::detail
