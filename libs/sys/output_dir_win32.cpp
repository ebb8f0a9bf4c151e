// The Windows half of `OutputDir`. Every call opens or creates one name relative to a directory
// handle (NtCreateFile with a root directory) and removes or renames through the handle it
// opened, so no path string is rebuilt from a folder's name: a folder on the way swapped for a
// junction or link after its handle was opened and checked changes nothing that is reached.
#include "sys/output_dir.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sys/internal/output_dir_at.hpp"
#include "sys/internal/win32.hpp"

namespace moltravine::sys {
namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Marks the object `file` is open on for removal when its last handle closes.
std::expected<void, FileError> delete_through(const FileHandle& file) {
  FILE_DISPOSITION_INFO remove{};
  remove.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(detail::as_handle(file.native()), FileDispositionInfo, &remove, sizeof remove))
    return std::unexpected(detail::last_file_error());
  return {};
}

std::expected<void, FileError> write_all(const FileHandle& file, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(detail::as_handle(file.native()), bytes.data() + done, chunk, &written, nullptr))
      return std::unexpected(detail::last_file_error());
    done += written;
  }
  if (!FlushFileBuffers(detail::as_handle(file.native()))) return std::unexpected(detail::last_file_error());
  return {};
}

// The system renames nothing over a directory: an empty real directory at `to` gives way first
// when a directory takes its place (one that is not empty stays, and the rename fails).
void clear_directory_target(const FileHandle& source, const FileHandle& to_dir, const std::string& to) {
  auto moving = detail::attributes_of(source);
  if (!moving || !moving->is_directory() || moving->is_reparse_point()) return;
  auto target = detail::open_for_removal(to_dir, to);
  if (target && target->directory) (void)delete_through(target->handle);
}

}  // namespace

namespace detail {

std::expected<EntryForRemoval, FileError> open_for_removal(const FileHandle& dir, const std::string& name) {
  auto handle = open_relative(dir, name, DELETE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, kShareAll, FILE_OPEN, 0);
  if (!handle) return std::unexpected(handle.error());
  auto seen = attributes_of(*handle);
  if (!seen) return std::unexpected(seen.error());
  return EntryForRemoval{std::move(*handle), seen->is_directory() && !seen->is_reparse_point()};
}

std::expected<void, FileError> remove_entry(const FileHandle&, const std::string&, EntryForRemoval entry) {
  // The entry goes when `entry.handle`, its last handle, closes on return.
  return delete_through(entry.handle);
}

std::expected<FileHandle, FileError> open_subdirectory_at(const FileHandle& dir, const std::string& name) {
  auto handle = open_relative(dir, name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              FILE_OPEN, 0);
  if (!handle) return handle;
  auto seen = attributes_of(*handle);
  if (!seen) return std::unexpected(seen.error());
  if (seen->is_reparse_point()) return std::unexpected(redirected_error());
  if (!seen->is_directory()) return std::unexpected(file_error(ERROR_DIRECTORY));
  return handle;
}

std::optional<base::WindowsNameProblem> name_problem(std::string_view name) { return base::windows_name_problem(name); }

std::expected<void, FileError> create_file_at(const FileHandle& dir, const std::string& name,
                                              std::span<const uint8_t> bytes) {
  auto file = open_relative(dir, name, GENERIC_WRITE | DELETE, 0, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  if (!file) return std::unexpected(file.error());
  auto written = write_all(*file, bytes);
  if (!written) (void)delete_through(*file);
  return written;
}

std::expected<void, FileError> make_directory_at(const FileHandle& dir, const std::string& name) {
  auto made = open_relative(dir, name, FILE_LIST_DIRECTORY, kShareAll, FILE_CREATE, FILE_DIRECTORY_FILE);
  if (!made && made.error().code != ERROR_ALREADY_EXISTS && made.error().code != ERROR_FILE_EXISTS)
    return std::unexpected(made.error());
  return {};
}

std::expected<void, FileError> rename_at(const FileHandle& from_dir, const std::string& from, const FileHandle& to_dir,
                                         const std::string& to) {
  auto wide_to = internal::to_wide(to);
  if (!wide_to) return std::unexpected(FileError::invalid("path is not valid UTF-8 text"));
  auto source = open_relative(from_dir, from, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0);
  if (!source) return std::unexpected(source.error());
  clear_directory_target(*source, to_dir, to);
  // The new name is resolved from `to_dir` as the open was from `from_dir`.
  const size_t name_bytes = wide_to->size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + name_bytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = as_handle(to_dir.native());
  info->FileNameLength = static_cast<ULONG>(name_bytes);
  std::memcpy(info->FileName, wide_to->data(), name_bytes);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = NtSetInformationFile(as_handle(source->native()), &io, info, static_cast<ULONG>(buffer.size()),
                                               FileRenameInformation);
  if (status < 0) return std::unexpected(nt_file_error(status));
  return {};
}

std::expected<FileHandle, FileError> duplicate_directory(const FileHandle& dir) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), as_handle(dir.native()), GetCurrentProcess(), &copy, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(last_file_error());
  }
  return FileHandle(as_native(copy));
}

std::expected<void, std::string> create_directory_path(const std::string& path) {
  auto full = absolute_path(path);
  if (!full) return std::unexpected(full.error().message);
  auto wide = native_path(*full);
  if (!wide) return std::unexpected(wide.error().message);
  std::wstring& target = *wide;
  std::replace(target.begin(), target.end(), L'/', L'\\');
  // Each missing directory from the top down. The prefixes that are no directory to create (the
  // drive, the \\?\ prefix, a share) fail and are passed over; the last one must be there.
  for (size_t at = target.find(L'\\', 1); at != std::wstring::npos; at = target.find(L'\\', at + 1)) {
    CreateDirectoryW(target.substr(0, at).c_str(), nullptr);
  }
  if (!CreateDirectoryW(target.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::unexpected(internal::windows_error_message(GetLastError()));
  }
  return {};
}

}  // namespace detail

std::optional<base::WindowsNameProblem> output_path_problem(std::string_view path) {
  return base::windows_path_problem(path);
}

uint64_t current_process_id() { return static_cast<uint64_t>(GetCurrentProcessId()); }

}  // namespace moltravine::sys
