#include "sys/output_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "sys/listing.hpp"

namespace moltravine::sys {
namespace {

struct Split {
  std::string_view parent;  // empty: the directory itself
  std::string name;
};

Split split_last(std::string_view relative) {
  size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {{}, std::string(relative)};
  return {relative.substr(0, slash), std::string(relative.substr(slash + 1))};
}

// A link, or anything that is not a directory where one is needed, on the way is a redirection
// when the kernel says so; the other errors keep their own text.
FileError at_error(int code) {
  if (code == ELOOP || code == EXDEV) return redirected_error();
  return FileError::from_errno(code);
}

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
  if (::fsync(fd) != 0) return std::unexpected(FileError::from_errno(errno));
  return {};
}

// Creates `name` in `dir` (never through a link), writes and flushes `bytes`; on failure the
// partial file is removed.
std::expected<void, FileError> create_file_at(const FileHandle& dir, const std::string& name,
                                              std::span<const uint8_t> bytes) {
  int fd;
  do {
    fd = ::openat(dir.native(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(at_error(errno));
  auto written = write_all(fd, bytes);
  if (::close(fd) != 0 && written) written = std::unexpected(FileError::from_errno(errno));
  if (!written) ::unlinkat(dir.native(), name.c_str(), 0);
  return written;
}

// Empties the open directory `dir`, descending without following links.
std::expected<void, FileError> remove_entries(const FileHandle& dir) {
  std::vector<std::string> names;
  {
    DirectoryLister lister;
    auto listed = lister.list(dir);
    if (!listed) return std::unexpected(listed.error());
    for (const auto& entry : *listed) names.emplace_back(entry.name);
  }
  for (const auto& name : names) {
    auto seen = status_at(dir, name);
    if (!seen) {
      if (seen.error().kind == FileErrorKind::NotFound) continue;
      return std::unexpected(seen.error());
    }
    if (seen->type == FileType::Directory) {
      int fd = ::openat(dir.native(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return std::unexpected(at_error(errno));
      FileHandle child(fd);
      if (auto r = remove_entries(child); !r) return r;
      if (::unlinkat(dir.native(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return std::unexpected(FileError::from_errno(errno));
    } else if (::unlinkat(dir.native(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(FileError::from_errno(errno));
    }
  }
  return {};
}

}  // namespace

std::expected<OutputDir, FileError> OutputDir::open(const std::string& path) {
  auto root = open_confined_root(path);
  if (!root) return std::unexpected(root.error());
  return OutputDir(std::move(*root));
}

std::expected<OutputDir, std::string> OutputDir::create(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec.message());
  auto opened = open(path);
  if (!opened) return std::unexpected(opened.error().message);
  return std::move(*opened);
}

std::expected<OutputDir, FileError> OutputDir::over(const ConfinedRoot& root) {
  int fd = ::fcntl(root.handle().native(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(FileError::from_errno(errno));
  return OutputDir(ConfinedRoot(FileHandle(fd), root.path()));
}

std::string OutputDir::shown(std::string_view relative) const {
  std::string out = path();
  out.push_back('/');
  out.append(relative);
  return out;
}

std::expected<FileHandle, FileError> OutputDir::open_directory(std::string_view relative) const {
  return open_confined_directory(root_, relative);
}

std::expected<FileHandle, FileError> OutputDir::open_file(std::string_view relative) const {
  return open_confined(root_, relative);
}

std::expected<void, FileError> OutputDir::replace(std::string_view relative, std::string_view temporary,
                                                  std::span<const uint8_t> bytes) const {
  if (auto ok = check_confined_path(relative); !ok) return ok;
  if (auto ok = check_confined_path(temporary); !ok) return ok;
  Split final_name = split_last(relative);
  Split temp_name = split_last(temporary);
  if (final_name.parent != temp_name.parent)
    return std::unexpected(FileError::invalid("a temporary file must sit beside the file it replaces"));
  auto dir = open_directory(final_name.parent);
  if (!dir) return std::unexpected(dir.error());
  // A file left at the temporary name by an earlier crash is ours to replace; unlinking a link
  // removes the link itself.
  ::unlinkat(dir->native(), temp_name.name.c_str(), 0);
  if (auto r = create_file_at(*dir, temp_name.name, bytes); !r) return r;
  if (::renameat(dir->native(), temp_name.name.c_str(), dir->native(), final_name.name.c_str()) != 0) {
    FileError error = FileError::from_errno(errno);
    ::unlinkat(dir->native(), temp_name.name.c_str(), 0);
    return std::unexpected(error);
  }
  return {};
}

std::expected<void, FileError> OutputDir::write_temporary(std::string_view temporary,
                                                          std::span<const uint8_t> bytes) const {
  if (auto ok = check_confined_path(temporary); !ok) return ok;
  Split split = split_last(temporary);
  auto dir = open_directory(split.parent);
  if (!dir) return std::unexpected(dir.error());
  ::unlinkat(dir->native(), split.name.c_str(), 0);
  return create_file_at(*dir, split.name, bytes);
}

std::expected<void, FileError> OutputDir::create_directories(std::string_view relative) const {
  if (auto ok = check_confined_path(relative); !ok) return ok;
  size_t end = 0;
  while (end != std::string_view::npos) {
    end = relative.find('/', end + 1);
    Split step = split_last(relative.substr(0, end));
    auto parent = open_directory(step.parent);
    if (!parent) return std::unexpected(parent.error());
    if (::mkdirat(parent->native(), step.name.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(at_error(errno));
  }
  // The last directory must be one, reached without a link.
  auto made = open_directory(relative);
  if (!made) return std::unexpected(made.error());
  return {};
}

std::expected<void, FileError> OutputDir::write_new(std::string_view relative, std::span<const uint8_t> bytes) const {
  if (auto ok = check_confined_path(relative); !ok) return ok;
  Split split = split_last(relative);
  if (!split.parent.empty()) {
    if (auto r = create_directories(split.parent); !r) return r;
  }
  auto dir = open_directory(split.parent);
  if (!dir) return std::unexpected(dir.error());
  return create_file_at(*dir, split.name, bytes);
}

std::expected<FileStatus, FileError> OutputDir::status(std::string_view relative) const {
  if (auto ok = check_confined_path(relative); !ok) return std::unexpected(ok.error());
  Split split = split_last(relative);
  auto dir = open_directory(split.parent);
  if (!dir) return std::unexpected(dir.error());
  return status_at(*dir, split.name);
}

std::expected<void, FileError> OutputDir::rename(std::string_view from, std::string_view to) const {
  if (auto ok = check_confined_path(from); !ok) return ok;
  if (auto ok = check_confined_path(to); !ok) return ok;
  Split a = split_last(from);
  Split b = split_last(to);
  auto from_dir = open_directory(a.parent);
  if (!from_dir) return std::unexpected(from_dir.error());
  auto to_dir = open_directory(b.parent);
  if (!to_dir) return std::unexpected(to_dir.error());
  if (::renameat(from_dir->native(), a.name.c_str(), to_dir->native(), b.name.c_str()) != 0)
    return std::unexpected(FileError::from_errno(errno));
  return {};
}

std::expected<void, FileError> OutputDir::remove_tree(std::string_view relative) const {
  if (auto ok = check_confined_path(relative); !ok) return ok;
  Split split = split_last(relative);
  auto dir = open_directory(split.parent);
  if (!dir) {
    if (dir.error().kind == FileErrorKind::NotFound) return {};
    return std::unexpected(dir.error());
  }
  auto seen = status_at(*dir, split.name);
  if (!seen) {
    if (seen.error().kind == FileErrorKind::NotFound) return {};
    return std::unexpected(seen.error());
  }
  if (seen->type != FileType::Directory) {
    if (::unlinkat(dir->native(), split.name.c_str(), 0) != 0 && errno != ENOENT)
      return std::unexpected(FileError::from_errno(errno));
    return {};
  }
  int fd = ::openat(dir->native(), split.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(at_error(errno));
  FileHandle child(fd);
  if (auto r = remove_entries(child); !r) return r;
  if (::unlinkat(dir->native(), split.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return std::unexpected(FileError::from_errno(errno));
  return {};
}

uint64_t current_process_id() { return static_cast<uint64_t>(::getpid()); }

}  // namespace moltravine::sys
