#pragma once
// Writing below a directory held open: the one way the program puts files on disk.
//
// The directory is opened once and kept as a descriptor, and every write resolves its relative
// path from it exactly as `open_confined` does for reads: one name at a time in the kernel, with
// no symbolic link followed at any step and no way above the directory. No path string is ever
// rebuilt from the directory's name, so a directory on the way swapped for a link while the
// program runs makes the write fail with "confined path crosses a symbolic link or reparse
// point" (`redirected`) instead of landing where the link points.
//
// Relative paths follow the rules of `open_confined`. Files are created with mode 0644 (less the
// umask), directories with 0777 (less the umask); every file is flushed to its storage before it
// takes its final name, so a reader sees the old file or the whole new one, never a part.
//
// Typical use:
//   auto out = OutputDir::open(dir);                         // or OutputDir::over(package_root)
//   out->replace("tex/a.png.ktx2", "tex/a.png.ktx2.123", bytes);
// or, for a whole tree that appears at once:
//   out->write_new("stage/index.html", page); ...; out->remove_tree("web"); out->rename("stage", "web");

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/windows_names.hpp"
#include "sys/confined.hpp"
#include "sys/files.hpp"

namespace moltravine::sys {

class OutputDir {
 public:
  // Opens the directory at `path` (a link in `path` itself is followed: the directory is what the
  // path resolves to). Refuses anything but a directory with "confined root is not a directory".
  static std::expected<OutputDir, FileError> open(const std::string& path);
  // Creates the directory at `path` and its missing parents (the destination a user named, so
  // links in it are followed), then opens it as `open` does. The error is the system's text.
  static std::expected<OutputDir, std::string> create(const std::string& path);
  // Writes below the directory `root` already holds open, through a descriptor of its own.
  static std::expected<OutputDir, FileError> over(const ConfinedRoot& root);

  // The directory's canonical path, as the system resolved it when it was opened; for messages.
  const std::string& path() const { return root_.path(); }
  // `path()` and `relative` joined by `/`; for messages.
  std::string shown(std::string_view relative) const;

  // Writes `bytes` to `temporary` (a link or file left there earlier is removed first, never
  // followed) and renames it over `relative`, which must name a file in the same directory.
  std::expected<void, FileError> replace(std::string_view relative, std::string_view temporary,
                                         std::span<const uint8_t> bytes) const;
  // The first half of `replace`: writes `bytes` to the new file `temporary` (a link or file left
  // there earlier is removed first, never followed) without creating directories.
  std::expected<void, FileError> write_temporary(std::string_view temporary, std::span<const uint8_t> bytes) const;
  // Creates the file `relative`, which must not exist, and its missing parent directories, and
  // writes `bytes` to it; on failure the partial file is removed.
  std::expected<void, FileError> write_new(std::string_view relative, std::span<const uint8_t> bytes) const;
  // Creates the directory `relative` and its missing parents; an existing directory is kept.
  std::expected<void, FileError> create_directories(std::string_view relative) const;
  // The status of `relative` itself (a link is reported as one, never followed); a missing entry
  // has the kind NotFound.
  std::expected<FileStatus, FileError> status(std::string_view relative) const;
  // Renames `from` over `to`, both below the directory; an empty directory at `to` is replaced.
  std::expected<void, FileError> rename(std::string_view from, std::string_view to) const;
  // Removes `relative` and, for a directory, everything in it; a link is removed, never followed.
  // A missing entry is not an error.
  std::expected<void, FileError> remove_tree(std::string_view relative) const;
  // Opens the regular file `relative` for reading, as `open_confined` does.
  std::expected<FileHandle, FileError> open_file(std::string_view relative) const;
  // Opens the directory `relative` (empty: the directory itself) for listing.
  std::expected<FileHandle, FileError> open_directory(std::string_view relative) const;

  // One entry directly in the directory by a name the user gave, such as an output folder's
  // own last name, which is not a package path: any name this system can hold. Refused with
  // "not one name of a path" when it is empty, `.` or `..`, or holds a separator or NUL, and on
  // Windows with the text of the rule of base/windows_names.hpp it breaks.
  //
  // The status of the entry `name` itself, as `status`.
  std::expected<FileStatus, FileError> entry_status(std::string_view name) const;
  // Opens the directory `name` for listing and for opening what is in it (`status_at`,
  // `open_regular_at`); a link there is refused as redirected, never followed.
  std::expected<FileHandle, FileError> open_entry_directory(std::string_view name) const;
  // Removes the entry `name` as `remove_tree` does, except that inside it `last` (one name)
  // goes after every other entry: a removal that stops half way leaves `last` in place, so what
  // is left still carries the file it was recognised by.
  std::expected<void, FileError> remove_entry_tree(std::string_view name, std::string_view last) const;
  // Renames `from` (a relative path) over the entry `name`, as `rename` does.
  std::expected<void, FileError> rename_to_entry(std::string_view from, std::string_view name) const;

 private:
  explicit OutputDir(ConfinedRoot root) : root_(std::move(root)) {}
  ConfinedRoot root_;
};

// Why this system cannot hold a name of `path`, a directory to be written: none where it can.
// On Windows every name after the root goes through the rules of base/windows_names.hpp, since
// the writer makes names relative to a handle, where the system's path rules do not step in:
// "out." or "nul" would be made as written, a folder nothing else can open or remove. Elsewhere
// every name a path can spell can be held.
std::optional<base::WindowsNameProblem> output_path_problem(std::string_view path);

// The process id, which names this run's temporary files.
uint64_t current_process_id();

}  // namespace moltravine::sys
