/*
 * Lists a directory on Windows by asking the system for batches of FILE_FULL_DIR_INFO records in
 * the lister's buffer and walking each batch record by record. Every name but "." and ".." is
 * appended to one byte string, NUL-ended, with its start offset and type recorded beside it.
 * `start()` runs before the batches and `finish()` after them, and `finish()` builds the returned
 * span.
 */
#include "sys/listing.hpp"

#include <cstring>

#include "sys/internal/listing_buffer.hpp"
#include "sys/internal/win32.hpp"

namespace moltravine::sys {
namespace {

// FILE_FULL_DIR_INFO records are 8-byte aligned inside the buffer.

FileType listed_type(DWORD attributes) {
  // The reparse bit is tested first, so a directory that is also a reparse point is reported as a
  // link, not as a directory.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileType::Symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileType::Directory;
  return FileType::Regular;
}

}  // namespace

std::expected<std::span<const DirectoryEntry>, FileError> DirectoryLister::list(const FileHandle& dir) {
  start();
  HANDLE handle = detail::as_handle(dir.native());
  while (true) {
    if (!GetFileInformationByHandleEx(handle, FileFullDirectoryInfo, buffer_.get(), detail::kListingBufferBytes)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return std::unexpected(detail::file_error(code));
    }
    const std::byte* record = buffer_.get();
    for (;;) {
      FILE_FULL_DIR_INFO info;
      // Only the fixed header before `FileName` is copied out; the name runs past the struct and
      // is read in place.
      std::memcpy(&info, record, offsetof(FILE_FULL_DIR_INFO, FileName));
      const auto* units = reinterpret_cast<const wchar_t*>(record + offsetof(FILE_FULL_DIR_INFO, FileName));
      // `FileNameLength` counts bytes, so 10 bytes give 5 UTF-16 units.
      const size_t count = info.FileNameLength / sizeof(wchar_t);
      const std::wstring_view name(units, count);
      if (name != L"." && name != L"..") {
        offsets_.emplace_back(static_cast<uint32_t>(names_.size()), listed_type(info.FileAttributes));
        internal::append_program_bytes(names_, std::wstring_view(units, count));
        names_.push_back('\0');
      }
      // An offset of zero marks the last record of this batch; the outer loop then asks for
      // another batch until ERROR_NO_MORE_FILES.
      if (info.NextEntryOffset == 0) break;
      record += info.NextEntryOffset;
    }
  }
  return finish();
}

void status_each(const FileHandle& dir, std::span<const char* const> names,
                 std::span<std::expected<FileStatus, FileError>> out) {
  // `out` must have at least as many slots as `names`, since it is indexed by the same `i`.
  for (size_t i = 0; i < names.size(); ++i) out[i] = status_at(dir, names[i]);
}

}  // namespace moltravine::sys
