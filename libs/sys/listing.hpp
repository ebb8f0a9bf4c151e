#pragma once
// Directory listings for walks over large trees: the raw entries with the type the directory
// records for each (no status call per entry), read through one reused buffer, and the status
// of many names of one directory at a time.
//
// The type from a listing is the entry's own type, never a link's target. Some file systems do
// not record types; their entries come back as `FileType::Unknown`, and the caller asks
// `status_each` instead. The type is a snapshot: the entry can be replaced after the listing, so
// whatever is opened later is checked again on its handle.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/files.hpp"

namespace moltravine::sys {

struct DirectoryEntry {
  std::string_view name;  // valid until the next `list`; a NUL follows it in storage
  FileType type = FileType::Unknown;
};

// Lists directories one after another with the same storage, so a walk allocates for its
// largest directory only.
class DirectoryLister {
 public:
  DirectoryLister();
  DirectoryLister(const DirectoryLister&) = delete;
  DirectoryLister& operator=(const DirectoryLister&) = delete;

  // The entries of `dir` (not `.` or `..`), from the handle's position to the end (a handle
  // fresh from opening: all of them), in the system's order.
  std::expected<std::span<const DirectoryEntry>, FileError> list(const FileHandle& dir);

 private:
  // The system's records are read into `buffer_`; each name is kept in `names_` with its offset
  // and type in `offsets_` (`start`), and the views are made when all are read (`finish`).
  void start();
  std::span<const DirectoryEntry> finish();

  std::unique_ptr<std::byte[]> buffer_;
  std::string names_;  // every name followed by a NUL
  std::vector<std::pair<uint32_t, FileType>> offsets_;
  std::vector<DirectoryEntry> entries_;
};

// The status of each entry `names[i]` of `dir` (NUL-terminated names, as `DirectoryEntry` keeps
// them), never following a link, into `out[i]`; `out` has the size of `names`. One failing name
// does not stop the others.
void status_each(const FileHandle& dir, std::span<const char* const> names,
                 std::span<std::expected<FileStatus, FileError>> out);

}  // namespace moltravine::sys
