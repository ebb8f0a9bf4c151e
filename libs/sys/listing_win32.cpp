#include "sys/listing.hpp"

#include <cstring>

#include "base/utf8.hpp"
#include "sys/internal/win32.hpp"

namespace moltravine::sys {
namespace {

// Large enough that a directory of a few hundred entries is read in one call; FILE_FULL_DIR_INFO
// records are 8-byte aligned inside it.
constexpr size_t kListingBufferBytes = 64 * 1024;

FileType listed_type(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileType::Symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileType::Directory;
  return FileType::Regular;
}

// A name as the program's bytes: UTF-8, except that an unpaired surrogate keeps the three-byte
// form it would have if surrogates were characters. That form is never valid UTF-8, so such a
// name is refused wherever names must be text, as an ill-formed name is on other systems.
void append_name(std::string& out, const wchar_t* units, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char32_t c = static_cast<char16_t>(units[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(units[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      continue;
    }
    base::append_utf8(out, c);
  }
}

}  // namespace

DirectoryLister::DirectoryLister() : buffer_(std::make_unique_for_overwrite<std::byte[]>(kListingBufferBytes)) {}

std::expected<std::span<const DirectoryEntry>, FileError> DirectoryLister::list(const FileHandle& dir) {
  names_.clear();
  offsets_.clear();
  entries_.clear();
  HANDLE handle = detail::as_handle(dir.native());
  while (true) {
    if (!GetFileInformationByHandleEx(handle, FileFullDirectoryInfo, buffer_.get(), kListingBufferBytes)) {
      const DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return std::unexpected(detail::file_error(code));
    }
    const std::byte* record = buffer_.get();
    for (;;) {
      FILE_FULL_DIR_INFO info;
      std::memcpy(&info, record, offsetof(FILE_FULL_DIR_INFO, FileName));
      const auto* units = reinterpret_cast<const wchar_t*>(record + offsetof(FILE_FULL_DIR_INFO, FileName));
      const size_t count = info.FileNameLength / sizeof(wchar_t);
      const std::wstring_view name(units, count);
      if (name != L"." && name != L"..") {
        offsets_.emplace_back(static_cast<uint32_t>(names_.size()), listed_type(info.FileAttributes));
        append_name(names_, units, count);
        names_.push_back('\0');
      }
      if (info.NextEntryOffset == 0) break;
      record += info.NextEntryOffset;
    }
  }
  // Views are made only now: `names_` may have moved while it grew.
  entries_.reserve(offsets_.size());
  for (const auto& [offset, type] : offsets_) {
    entries_.push_back(DirectoryEntry{std::string_view(names_.data() + offset), type});
  }
  return std::span<const DirectoryEntry>(entries_);
}

void status_each(const FileHandle& dir, std::span<const char* const> names,
                 std::span<std::expected<FileStatus, FileError>> out) {
  auto parent = detail::final_path_name(dir);
  for (size_t i = 0; i < names.size(); ++i) {
    if (!parent) {
      out[i] = std::unexpected(parent.error());
      continue;
    }
    auto name = internal::to_wide(names[i]);
    if (!name) {
      out[i] = std::unexpected(FileError::invalid("path is not valid UTF-8 text"));
      continue;
    }
    std::wstring path = *parent;
    if (path.empty() || path.back() != L'\\') path.push_back(L'\\');
    path += *name;
    auto handle = detail::open_for_attributes(path);
    if (!handle) {
      out[i] = std::unexpected(handle.error());
      continue;
    }
    out[i] = handle->status();
  }
}

}  // namespace moltravine::sys
