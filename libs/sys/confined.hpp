#pragma once
// Opening files below a pinned root directory without ever leaving it.
//
// The root is opened once and kept as a descriptor; every later open resolves its relative path
// from that descriptor, one name at a time in the kernel (openat2 with RESOLVE_BENEATH,
// RESOLVE_NO_SYMLINKS and RESOLVE_NO_MAGICLINKS; where the kernel lacks openat2, a walk of
// openat with O_NOFOLLOW that checks each directory's identity before and after opening it).
// No name is ever rebuilt into a path string, so renaming directories or swapping one for a
// symbolic link while the root is open cannot redirect an open outside the root.
//
// On Windows the root is opened once without delete sharing, so it cannot be removed or moved
// while it is held; its canonical path is the system's final path, with the `\\?\` prefix.
// Each file is opened by its full path (the root's final path, then each name) with the
// open-reparse-point flag, so that a link or junction as the last name is opened itself and
// refused; a link or junction on the way, or a name the system resolves to another one (a short
// 8.3 name), shows in the file's final path, which must have the compare key
// (`path_compare_key`) of the path asked for. A root that is a symbolic link or junction itself
// (a name-surrogate reparse point still seen after opening) is refused as not a directory.
//
// Relative paths: 1 to 4096 bytes, names separated by single `/`, each name 1 to 255 bytes, not
// `.` or `..`, without NUL, `:` or `\` (the names must be portable to every system a package
// can move to). A symbolic link anywhere on the path is refused with `redirected` set; the last
// name must be a regular file, checked before it is opened so that a FIFO, socket or device is
// never opened.

#include <string>
#include <string_view>

#include "sys/files.hpp"

namespace moltravine::sys {

class ConfinedRoot {
 public:
  ConfinedRoot(FileHandle dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}

  // The root's canonical path, as the system resolved it when the root was opened.
  const std::string& path() const { return path_; }
  const FileHandle& handle() const { return dir_; }

 private:
  FileHandle dir_;
  std::string path_;
};

// Opens `path` (links followed: the root is what the path resolves to) as a root. Refuses
// anything but a directory with "confined root is not a directory".
std::expected<ConfinedRoot, FileError> open_confined_root(const std::string& path);

// Opens the regular file at `relative` below the root for reading. Errors: "confined path must
// have 1–4096 bytes", "confined path is not a normalized relative path", "confined path crosses
// a symbolic link or reparse point" (`redirected`), "confined path is not a regular file", or
// the system's error (a missing file has the kind NotFound).
std::expected<FileHandle, FileError> open_confined(const ConfinedRoot& root, std::string_view relative);

// Opens the directory at `relative` below the root for listing (empty `relative`: the root
// itself), with the same path rules and link refusal.
std::expected<FileHandle, FileError> open_confined_directory(const ConfinedRoot& root, std::string_view relative);

// Opens the entry `name` of the open directory `dir` for reading when it is a regular file,
// without following a link; `expected` is the status the caller saw for it, and an object that
// is not the same one (replaced meanwhile) is refused as redirected, with `replaced` set: a link
// at the name is refused before that, so `replaced` never stands for one.
std::expected<FileHandle, FileError> open_regular_at(const FileHandle& dir, const std::string& name,
                                                     const FileStatus& expected);

FileError redirected_error();
// `redirected_error` with `replaced` set.
FileError replaced_error();

// Checks `relative` against the path rules above, with the same errors.
std::expected<void, FileError> check_confined_path(std::string_view relative);

// The key under which two UTF-16 paths name the same file on a case-insensitive volume: the
// text (an unpaired surrogate read as U+FFFD) with the full, locale-independent Unicode upper-case
// mapping (ß becomes SS), as UTF-8. Equal keys, byte for byte, are the same name.
std::string path_compare_key(std::u16string_view units);

// Tests only: resolve with the openat walk even where the kernel has openat2 (false), or go
// back to openat2 (true).
void set_confined_openat2_for_testing(bool use_openat2);

}  // namespace moltravine::sys
