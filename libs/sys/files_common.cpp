// The parts of the file calls that are the same on every system.
#include "sys/files.hpp"

#include <algorithm>

#include "sys/internal/file_read.hpp"

namespace moltravine::sys {

FileError FileError::invalid(std::string message) {
  return FileError{FileErrorKind::InvalidInput, 0, std::move(message), false, false};
}

std::string to_display_text(const FileError& error) { return error.message; }

std::expected<std::string, FileError> FileHandle::read_to_end(uint64_t max_bytes, size_t initial_capacity) const {
  std::string out;
  out.reserve(initial_capacity);
  char buf[65536];
  while (out.size() < max_bytes) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, max_bytes - out.size()));
    auto got = detail::read_next(*this, std::span<char>(buf, want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

std::expected<std::string, FileError> canonical_path(const std::string& path) {
  auto handle = open_path_only(path);
  if (!handle) return std::unexpected(handle.error());
  return handle->final_path();
}

bool is_directory(const std::string& path) {
  auto handle = open_path_only(path);
  if (!handle) return false;
  auto status = handle->status();
  return status && status->type == FileType::Directory;
}

}  // namespace moltravine::sys
