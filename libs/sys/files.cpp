#include "sys/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/format.hpp"
#include "sys/internal/file_read.hpp"
#include "sys/internal/stat_status.hpp"

namespace moltravine::sys {
namespace {

int retry_open(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

FileError FileError::from_errno(int code) {
  FileErrorKind kind = FileErrorKind::Other;
  if (code == ENOENT || code == ENOTDIR) kind = FileErrorKind::NotFound;
  if (code == EACCES || code == EPERM) kind = FileErrorKind::PermissionDenied;
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  return FileError{kind, code, text, false, false};
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<FileStatus, FileError> FileHandle::status() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(FileError::from_errno(errno));
  return detail::status_of(st);
}

std::expected<size_t, FileError> FileHandle::read_at(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    if (offset + done > static_cast<uint64_t>(INT64_MAX)) break;
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError::from_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

namespace detail {

std::expected<size_t, FileError> read_next(const FileHandle& file, std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(file.native(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(FileError::from_errno(errno));
  }
}

}  // namespace detail

std::expected<std::string, FileError> FileHandle::final_path() const {
  std::string link = base::format("/proc/self/fd/{}", fd_);
  std::string out(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  if (n < 0) return std::unexpected(FileError::from_errno(errno));
  if (static_cast<size_t>(n) >= out.size()) return std::unexpected(FileError::invalid("final path is too long"));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::expected<FileHandle, FileError> open_file_for_reading(const std::string& path) {
  int fd = retry_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(FileError::from_errno(errno));
  FileHandle handle(fd);
  auto st = handle.status();
  if (!st) return std::unexpected(st.error());
  if (st->type != FileType::Regular) return std::unexpected(FileError::invalid("not a regular file"));
  return handle;
}

std::expected<FileHandle, FileError> open_path_only(const std::string& path) {
  int fd = retry_open(path.c_str(), O_PATH);
  if (fd < 0) return std::unexpected(FileError::from_errno(errno));
  return FileHandle(fd);
}

std::expected<FileStatus, FileError> status_at(const FileHandle& dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir.native(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(FileError::from_errno(errno));
  }
  return detail::status_of(st);
}

std::expected<FileStatus, FileError> path_status(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(FileError::from_errno(errno));
  return detail::status_of(st);
}

std::expected<std::string, FileError> absolute_path(const std::string& path) {
  if (path.empty()) return std::unexpected(FileError::invalid("cannot make an empty path absolute"));
  if (path.front() == '/') return path;
  std::string directory(256, '\0');
  while (::getcwd(directory.data(), directory.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(FileError::from_errno(errno));
    directory.resize(directory.size() * 2);
  }
  directory.resize(std::char_traits<char>::length(directory.c_str()));
  if (directory.back() != '/') directory.push_back('/');
  return directory + path;
}

namespace detail {

namespace {

FileType type_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return FileType::Regular;
    case S_IFDIR: return FileType::Directory;
    case S_IFLNK: return FileType::Symlink;
    case S_IFIFO: return FileType::Fifo;
    case S_IFSOCK: return FileType::Socket;
    case S_IFCHR: return FileType::CharDevice;
    case S_IFBLK: return FileType::BlockDevice;
    default: return FileType::Unknown;
  }
}

}  // namespace

FileStatus status_of(const struct stat& st) {
  return FileStatus{type_of(st.st_mode), static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_nlink),
                    static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    (st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH)) == (S_IRUSR | S_IRGRP | S_IROTH)};
}

}  // namespace detail

}  // namespace moltravine::sys
