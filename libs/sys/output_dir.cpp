// The POSIX half of `OutputDir`: every call is relative to a directory descriptor.
#include "sys/output_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "sys/internal/output_dir_at.hpp"

namespace moltravine::sys {
namespace {

// A link, or anything that is not a directory where one is needed, on the way is a redirection
// when the kernel says so; the other errors keep their own text.
FileError at_error(int code) {
  // With O_NOFOLLOW, `openat` fails with ELOOP when the last name is a link, so that case becomes
  // a redirection.
  if (code == ELOOP || code == EXDEV) return redirected_error();
  return FileError::from_errno(code);
}

// `write` may take fewer bytes than asked, so the loop resumes from `done` until every byte is
// written. An empty span skips the loop and only flushes.
std::expected<void, FileError> write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::from_errno(errno));
    }
    done += static_cast<size_t>(n);
  }
  // The flush makes the bytes durable before the caller renames the file to its final name.
  if (::fsync(fd) != 0) return std::unexpected(FileError::from_errno(errno));
  return {};
}

}  // namespace

namespace detail {

// Anything but a directory comes back with no handle and `directory` false. A directory is opened
// without following a link, so a link swapped in after the status fails the open instead of being
// listed through.
std::expected<EntryForRemoval, FileError> open_for_removal(const FileHandle& dir, const std::string& name) {
  auto seen = status_at(dir, name);
  if (!seen) return std::unexpected(seen.error());
  if (seen->type != FileType::Directory) return EntryForRemoval{};
  int fd = ::openat(dir.native(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(at_error(errno));
  return EntryForRemoval{FileHandle(fd), true};
}

std::expected<void, FileError> remove_entry(const FileHandle& dir, const std::string& name, EntryForRemoval entry) {
  // The held handle is closed before the entry is removed. An entry already gone (ENOENT) counts
  // as removed.
  entry.handle = FileHandle();
  if (::unlinkat(dir.native(), name.c_str(), entry.directory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return std::unexpected(FileError::from_errno(errno));
  return {};
}

std::expected<FileHandle, FileError> open_subdirectory_at(const FileHandle& dir, const std::string& name) {
  auto seen = status_at(dir, name);
  if (!seen) return std::unexpected(seen.error());
  if (seen->type == FileType::Symlink) return std::unexpected(redirected_error());
  // A link swapped in since is not followed either: the open fails.
  int fd;
  do {
    // EINTR only interrupts the open, so it is retried.
    fd = ::openat(dir.native(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(at_error(errno));
  return FileHandle(fd);
}

// Every name passes here, so only the checks of `check_entry_name` apply.
std::optional<base::WindowsNameProblem> name_problem(std::string_view) { return std::nullopt; }

std::expected<void, FileError> create_file_at(const FileHandle& dir, const std::string& name,
                                              std::span<const uint8_t> bytes) {
  int fd;
  do {
    // O_EXCL makes an existing file or link fail the create instead of being truncated or
    // followed.
    fd = ::openat(dir.native(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(at_error(errno));
  auto written = write_all(fd, bytes);
  // A close failure is reported only when writing succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && written) written = std::unexpected(FileError::from_errno(errno));
  // After any failure the partial file is unlinked; that unlink's own result is ignored.
  if (!written) ::unlinkat(dir.native(), name.c_str(), 0);
  return written;
}

std::expected<void, FileError> make_directory_at(const FileHandle& dir, const std::string& name) {
  // EEXIST is accepted even when the entry is not a directory; `create_directories` checks that by
  // opening it afterwards.
  if (::mkdirat(dir.native(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(at_error(errno));
  return {};
}

std::expected<void, FileError> rename_at(const FileHandle& from_dir, const std::string& from, const FileHandle& to_dir,
                                         const std::string& to) {
  if (::renameat(from_dir.native(), from.c_str(), to_dir.native(), to.c_str()) != 0)
    return std::unexpected(FileError::from_errno(errno));
  return {};
}

std::expected<FileHandle, FileError> duplicate_directory(const FileHandle& dir) {
  // The copy has its own descriptor with close-on-exec set, so closing one leaves the other open.
  int fd = ::fcntl(dir.native(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(FileError::from_errno(errno));
  return FileHandle(fd);
}

std::expected<void, std::string> create_directory_path(const std::string& path) {
  std::error_code ec;
  // This path is resolved by the system, with links followed; directories that already exist are
  // not an error.
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace detail

std::optional<base::WindowsNameProblem> output_path_problem(std::string_view) { return std::nullopt; }

uint64_t current_process_id() { return static_cast<uint64_t>(::getpid()); }

}  // namespace moltravine::sys
