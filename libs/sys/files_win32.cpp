#include "sys/files.hpp"

#include <algorithm>

#include "sys/internal/file_read.hpp"
#include "sys/internal/win32.hpp"

namespace moltravine::sys {
namespace detail {

std::expected<std::wstring, FileError> native_path(std::string_view path) {
  auto wide = internal::to_wide(path);
  if (!wide) return std::unexpected(FileError::invalid("path is not valid UTF-8 text"));
  // With the \\?\ prefix the system takes the path as written, so the program's own `/`
  // separators are turned into the system's here; other paths the system normalises itself.
  if (wide->starts_with(L"\\\\?\\")) std::replace(wide->begin(), wide->end(), L'/', L'\\');
  return std::move(*wide);
}

std::expected<FileHandle, FileError> open_existing(const std::wstring& path, DWORD access, DWORD share, DWORD flags) {
  HANDLE handle = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_file_error());
  return FileHandle(as_native(handle));
}

std::expected<std::wstring, FileError> final_path_name(const FileHandle& file) {
  constexpr DWORD kLongestPath = 0x8000;
  std::wstring buffer(512, L'\0');
  for (;;) {
    const DWORD got = GetFinalPathNameByHandleW(as_handle(file.native()), buffer.data(),
                                                static_cast<DWORD>(buffer.size()), 0);
    if (got == 0) return std::unexpected(last_file_error());
    if (got < buffer.size()) {
      buffer.resize(got);
      return buffer;
    }
    if (got > kLongestPath) return std::unexpected(FileError::invalid("final path is too long"));
    buffer.assign(got + 1, L'\0');
  }
}

std::expected<ObjectAttributes, FileError> attributes_of(const FileHandle& file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(as_handle(file.native()), &info)) return std::unexpected(last_file_error());
  ObjectAttributes out;
  out.attributes = info.dwFileAttributes;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(as_handle(file.native()), FileAttributeTagInfo, &tag, sizeof tag)) {
      return std::unexpected(last_file_error());
    }
    out.reparse_tag = tag.ReparseTag;
  }
  FileStatus& st = out.status;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    st.type = FileType::Symlink;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    st.type = FileType::Directory;
  } else {
    st.type = FileType::Regular;
  }
  st.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  st.links = info.nNumberOfLinks;
  st.device = info.dwVolumeSerialNumber;
  st.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  // Windows has no permission bits for owner, group and others; what the access lists refuse
  // shows when the file is opened.
  st.readable_by_all = true;
  return out;
}

FileError nt_file_error(NTSTATUS status) { return file_error(RtlNtStatusToDosError(status)); }

std::expected<FileHandle, FileError> open_relative(const FileHandle& dir, std::string_view name, ACCESS_MASK access,
                                                   ULONG share, ULONG disposition, ULONG options) {
  if (name.empty() || name.find_first_of("/\\") != std::string_view::npos)
    return std::unexpected(FileError::invalid("a name inside a directory has no separator"));
  auto wide = internal::to_wide(name);
  if (!wide) return std::unexpected(FileError::invalid("path is not valid UTF-8 text"));
  if (wide->size() > 32767) return std::unexpected(FileError::invalid("name is too long"));
  UNICODE_STRING object_name{static_cast<USHORT>(wide->size() * sizeof(wchar_t)),
                             static_cast<USHORT>(wide->size() * sizeof(wchar_t)), wide->data()};
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = as_handle(dir.native());
  attributes.ObjectName = &object_name;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status =
      NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                   options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (status < 0) return std::unexpected(nt_file_error(status));
  return FileHandle(as_native(handle));
}

}  // namespace detail

FileError FileError::from_errno(int code) { return detail::file_error(static_cast<DWORD>(code)); }

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) CloseHandle(detail::as_handle(fd_));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ != -1) CloseHandle(detail::as_handle(fd_));
}

std::expected<FileStatus, FileError> FileHandle::status() const {
  auto attributes = detail::attributes_of(*this);
  if (!attributes) return std::unexpected(attributes.error());
  return attributes->status;
}

std::expected<size_t, FileError> FileHandle::read_at(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    OVERLAPPED at{};
    const uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min<size_t>(out.size() - done, 1u << 30));
    if (!ReadFile(detail::as_handle(fd_), out.data() + done, want, &got, &at)) {
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      return std::unexpected(detail::file_error(code));
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

namespace detail {

std::expected<size_t, FileError> read_next(const FileHandle& file, std::span<char> buffer) {
  DWORD got = 0;
  const auto want = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
  if (!ReadFile(as_handle(file.native()), buffer.data(), want, &got, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(file_error(code));
  }
  return got;
}

}  // namespace detail

std::expected<std::string, FileError> FileHandle::final_path() const {
  auto wide = detail::final_path_name(*this);
  if (!wide) return std::unexpected(wide.error());
  auto text = internal::from_wide(*wide);
  if (!text) return std::unexpected(FileError::invalid("final path is not valid Unicode text"));
  return *text;
}

std::expected<FileHandle, FileError> open_file_for_reading(const std::string& path) {
  auto wide = detail::native_path(path);
  if (!wide) return std::unexpected(wide.error());
  auto handle = detail::open_existing(*wide, GENERIC_READ, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL);
  if (!handle) return handle;
  auto st = handle->status();
  if (!st) return std::unexpected(st.error());
  if (st->type != FileType::Regular) return std::unexpected(FileError::invalid("not a regular file"));
  return handle;
}

std::expected<FileHandle, FileError> open_path_only(const std::string& path) {
  auto wide = detail::native_path(path);
  if (!wide) return std::unexpected(wide.error());
  return detail::open_existing(*wide, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               FILE_FLAG_BACKUP_SEMANTICS);
}

std::expected<FileStatus, FileError> status_at(const FileHandle& dir, const std::string& name) {
  auto handle = detail::open_relative(dir, name, FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0);
  if (!handle) return std::unexpected(handle.error());
  return handle->status();
}

std::expected<FileStatus, FileError> path_status(const std::string& path) {
  auto wide = detail::native_path(path);
  if (!wide) return std::unexpected(wide.error());
  auto handle = detail::open_existing(*wide, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!handle) return std::unexpected(handle.error());
  auto status = handle->status();
  // A link the system resolved all the same (wine opens a host's link as its target) still
  // shows as a reparse point among the attributes of its name.
  if (status && status->type != FileType::Symlink) {
    const DWORD attributes = GetFileAttributesW(wide->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) status->type = FileType::Symlink;
  }
  return status;
}

std::expected<std::string, FileError> absolute_path(const std::string& path) {
  if (path.empty()) return std::unexpected(FileError::invalid("cannot make an empty path absolute"));
  auto wide = detail::native_path(path);
  if (!wide) return std::unexpected(wide.error());
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = GetFullPathNameW(wide->c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (got == 0) return std::unexpected(detail::last_file_error());
    if (got < out.size()) {
      out.resize(got);
      break;
    }
    out.assign(got + 1, L'\0');
  }
  auto text = internal::from_wide(out);
  if (!text) return std::unexpected(FileError::invalid("path is not valid Unicode text"));
  return *text;
}

}  // namespace moltravine::sys
