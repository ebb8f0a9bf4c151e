#pragma once
// Files and directories through descriptors: type checks without following links, positioned
// reads, directory listings, the canonical path of an open object, and replace-by-rename writes.
//
// Nothing here opens a FIFO, socket or device for I/O: callers check the type with
// `status_at` (which never follows a link) first, and every open for reading also passes
// O_NONBLOCK and O_NOCTTY, so an object swapped in after the check cannot block the process or
// become its terminal; the type is checked again on the opened descriptor.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace moltravine::sys {

enum class FileErrorKind : uint8_t {
  NotFound,
  PermissionDenied,
  InvalidInput,
  Other,
};

struct FileError {
  FileErrorKind kind = FileErrorKind::Other;
  int code = 0;         // errno (Windows: the system error code), 0 for errors this layer makes itself
  std::string message;  // the system's text, or this layer's own
  bool redirected = false;  // the path crosses a symbolic link or leaves its root
  // With `redirected`: the name holds another object, no link, than the one the caller saw
  // (replaced since), so it no longer reaches what was checked.
  bool replaced = false;

  static FileError from_errno(int code);
  static FileError invalid(std::string message);
};
std::string to_display_text(const FileError& error);

enum class FileType : uint8_t { Regular, Directory, Symlink, Fifo, Socket, CharDevice, BlockDevice, Unknown };

struct FileStatus {
  FileType type = FileType::Unknown;
  uint64_t size = 0;
  uint64_t links = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  // Read permission is granted to owner, group and others alike, so opening for reading cannot be
  // refused by the permission bits whoever the caller is.
  bool readable_by_all = false;
  bool same_object(const FileStatus& other) const { return device == other.device && inode == other.inode; }
};

#if defined(_WIN32)
// A Windows handle; -1 is the system's invalid handle value.
using NativeFile = intptr_t;
#else
using NativeFile = int;
#endif

// An open descriptor, closed when the handle goes away.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(NativeFile fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  bool valid() const { return fd_ >= 0; }
  NativeFile native() const { return fd_; }

  std::expected<FileStatus, FileError> status() const;
  // Reads up to `out.size()` bytes at `offset`; returns how many (fewer only at end of file).
  std::expected<size_t, FileError> read_at(uint64_t offset, std::span<uint8_t> out) const;
  // Reads from the current position to the end, but never more than `max_bytes`; the buffer
  // starts with `initial_capacity` and grows only as bytes arrive.
  std::expected<std::string, FileError> read_to_end(uint64_t max_bytes, size_t initial_capacity) const;
  // The absolute path the system resolves the descriptor to.
  std::expected<std::string, FileError> final_path() const;

 private:
  NativeFile fd_ = -1;
};

// Opens `path` for reading, following links; refuses anything but a regular file afterwards.
std::expected<FileHandle, FileError> open_file_for_reading(const std::string& path);

// Opens `path` (following links) without reading rights, for its status and final path only.
std::expected<FileHandle, FileError> open_path_only(const std::string& path);

// The status of `name` inside the directory `dir`, never following a link.
std::expected<FileStatus, FileError> status_at(const FileHandle& dir, const std::string& name);

// The status of `path` itself: a final link (Windows: any reparse point) is reported as one,
// never followed; links on the way to it are followed.
std::expected<FileStatus, FileError> path_status(const std::string& path);

// True when `path` resolves, through any links, to a directory; false when it cannot be looked at.
bool is_directory(const std::string& path);

// The absolute path of `path` with every link resolved.
std::expected<std::string, FileError> canonical_path(const std::string& path);

// `path` made absolute against the current directory without looking at the file system: an
// absolute path is returned unchanged; the empty path is refused with "cannot make an empty path
// absolute".
std::expected<std::string, FileError> absolute_path(const std::string& path);

}  // namespace moltravine::sys
