#include "sys/confined.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace moltravine::sys {
namespace {

std::atomic<bool> g_openat2_missing{false};

FileError not_regular() { return FileError::invalid("confined path is not a regular file"); }

// Maps the errors of a resolution that refused a link or an escape to `redirected`.
FileError resolve_error(int code) {
  if (code == ELOOP || code == EXDEV) return redirected_error();
  return FileError::from_errno(code);
}

// Opens the directory at `relative` (already checked, non-empty) below `root`.
std::expected<FileHandle, FileError> open_dir_beneath(const FileHandle& root, const std::string& relative, int flags) {
  if (!g_openat2_missing.load(std::memory_order_relaxed)) {
    struct open_how how = {};
    // RESOLVE_NO_SYMLINKS refuses a link in any position, the last one included, with ELOOP;
    // O_NOFOLLOW is left out because with O_DIRECTORY it would turn that into ENOTDIR.
    how.flags = static_cast<uint64_t>(flags | O_DIRECTORY | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
      fd = ::syscall(SYS_openat2, root.native(), relative.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return FileHandle(static_cast<int>(fd));
    if (errno != ENOSYS) return std::unexpected(resolve_error(errno));
    g_openat2_missing.store(true, std::memory_order_relaxed);
  }
  // One name at a time: refuse a link before opening, then make sure the opened directory is
  // the object that was checked (a swap in between is a redirection).
  FileHandle current;
  const FileHandle* dir = &root;
  size_t start = 0;
  while (true) {
    size_t slash = relative.find('/', start);
    std::string name = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    bool last = slash == std::string::npos;
    auto seen = status_at(*dir, name);
    if (!seen) return std::unexpected(seen.error());
    if (seen->type == FileType::Symlink) return std::unexpected(redirected_error());
    if (seen->type != FileType::Directory) return std::unexpected(FileError::from_errno(ENOTDIR));
    int fd = ::openat(dir->native(), name.c_str(), (last ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(resolve_error(errno));
    FileHandle next(fd);
    auto opened = next.status();
    if (!opened) return std::unexpected(opened.error());
    if (!opened->same_object(*seen)) return std::unexpected(redirected_error());
    current = std::move(next);
    dir = &current;
    if (last) return current;
    start = slash + 1;
  }
}

}  // namespace

void set_confined_openat2_for_testing(bool use_openat2) {
  g_openat2_missing.store(!use_openat2, std::memory_order_relaxed);
}

std::expected<ConfinedRoot, FileError> open_confined_root(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_DIRECTORY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOTDIR) return std::unexpected(FileError::invalid("confined root is not a directory"));
    return std::unexpected(FileError::from_errno(errno));
  }
  FileHandle dir(fd);
  auto st = dir.status();
  if (!st) return std::unexpected(st.error());
  if (st->type != FileType::Directory) return std::unexpected(FileError::invalid("confined root is not a directory"));
  auto final = dir.final_path();
  if (!final) return std::unexpected(final.error());
  return ConfinedRoot(std::move(dir), std::move(*final));
}

std::expected<FileHandle, FileError> open_regular_at(const FileHandle& dir, const std::string& name,
                                                     const FileStatus& expected) {
  if (expected.type == FileType::Symlink) return std::unexpected(redirected_error());
  if (expected.type != FileType::Regular) return std::unexpected(not_regular());
  int fd;
  do {
    fd = ::openat(dir.native(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(resolve_error(errno));
  FileHandle file(fd);
  auto st = file.status();
  if (!st) return std::unexpected(st.error());
  if (!st->same_object(expected)) return std::unexpected(replaced_error());
  if (st->type != FileType::Regular) return std::unexpected(not_regular());
  return file;
}

std::expected<FileHandle, FileError> open_confined(const ConfinedRoot& root, std::string_view relative) {
  if (auto ok = check_confined_path(relative); !ok) return std::unexpected(ok.error());
  size_t slash = relative.rfind('/');
  std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  FileHandle parent_handle;
  const FileHandle* parent = &root.handle();
  if (slash != std::string_view::npos) {
    auto opened = open_dir_beneath(root.handle(), std::string(relative.substr(0, slash)), O_PATH);
    if (!opened) return std::unexpected(opened.error());
    parent_handle = std::move(*opened);
    parent = &parent_handle;
  }
  auto seen = status_at(*parent, name);
  if (!seen) return std::unexpected(seen.error());
  if (seen->type == FileType::Directory) return std::unexpected(not_regular());
  return open_regular_at(*parent, name, *seen);
}

std::expected<FileHandle, FileError> open_confined_directory(const ConfinedRoot& root, std::string_view relative) {
  if (relative.empty()) return open_dir_beneath(root.handle(), ".", O_RDONLY);
  if (auto ok = check_confined_path(relative); !ok) return std::unexpected(ok.error());
  return open_dir_beneath(root.handle(), std::string(relative), O_RDONLY);
}

}  // namespace moltravine::sys
