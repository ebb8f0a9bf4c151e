#include "sys/output_dir.hpp"

#include <vector>

#include "sys/internal/win32.hpp"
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

std::u16string_view units(const std::wstring& text) {
  return {reinterpret_cast<const char16_t*>(text.data()), text.size()};
}

// Removes the entry at `path` itself: a file, a link to a file, or a link or junction to a
// directory (removed as the link, never what it points to). Missing is not an error.
std::expected<void, FileError> remove_entry(const std::wstring& path, bool directory_kind) {
  const BOOL done = directory_kind ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (done) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  return std::unexpected(detail::file_error(code));
}

// Removes whatever sits at `name` in `dir` when it is not a directory: a file or any link.
void remove_leftover(const FileHandle& dir, const std::string& name) {
  auto path = detail::child_path(dir, name);
  if (!path) return;
  auto handle = detail::open_for_attributes(*path);
  if (!handle) return;
  auto seen = detail::attributes_of(*handle);
  handle = FileHandle();
  if (!seen || (seen->is_directory() && !seen->is_reparse_point())) return;
  (void)remove_entry(*path, seen->is_directory());
}

void delete_through(const FileHandle& file) {
  FILE_DISPOSITION_INFO remove{};
  remove.DeleteFile = TRUE;
  SetFileInformationByHandle(detail::as_handle(file.native()), FileDispositionInfo, &remove, sizeof remove);
}

// Creates `name` in `dir` (never through a link: an existing entry of any kind makes it fail),
// writes and flushes `bytes`; on failure the partial file is removed.
std::expected<void, FileError> create_file_at(const FileHandle& dir, const std::string& name,
                                              std::span<const uint8_t> bytes) {
  auto path = detail::child_path(dir, name);
  if (!path) return std::unexpected(path.error());
  HANDLE raw = CreateFileW(path->c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return std::unexpected(detail::last_file_error());
  FileHandle file(detail::as_native(raw));
  // The directory was checked when it was opened; a link swapped in on the way since shows in
  // the new file's final path.
  auto final = detail::final_path_name(file);
  if (!final || path_compare_key(units(*final)) != path_compare_key(units(*path))) {
    delete_through(file);
    return std::unexpected(final ? redirected_error() : final.error());
  }
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(raw, bytes.data() + done, chunk, &written, nullptr)) {
      FileError error = detail::last_file_error();
      delete_through(file);
      return std::unexpected(error);
    }
    done += written;
  }
  if (!FlushFileBuffers(raw)) {
    FileError error = detail::last_file_error();
    delete_through(file);
    return std::unexpected(error);
  }
  return {};
}

// Empties the directory at `path` (opened already as `dir`), descending without following links.
std::expected<void, FileError> remove_entries(FileHandle dir) {
  std::vector<std::string> names;
  {
    DirectoryLister lister;
    auto listed = lister.list(dir);
    if (!listed) return std::unexpected(listed.error());
    for (const auto& entry : *listed) names.emplace_back(entry.name);
  }
  for (const auto& name : names) {
    auto path = detail::child_path(dir, name);
    if (!path) return std::unexpected(path.error());
    auto handle = detail::open_for_attributes(*path);
    if (!handle) {
      if (handle.error().kind == FileErrorKind::NotFound) continue;
      return std::unexpected(handle.error());
    }
    auto seen = detail::attributes_of(*handle);
    handle = FileHandle();
    if (!seen) return std::unexpected(seen.error());
    if (seen->is_directory() && !seen->is_reparse_point()) {
      auto child = detail::open_existing(*path, SYNCHRONIZE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
      if (!child) return std::unexpected(child.error());
      if (auto r = remove_entries(std::move(*child)); !r) return r;
    }
    if (auto r = remove_entry(*path, seen->is_directory()); !r) return r;
  }
  return {};
}

std::expected<std::wstring, FileError> entry_path(const OutputDir& out, std::string_view relative) {
  Split split = split_last(relative);
  auto dir = out.open_directory(split.parent);
  if (!dir) return std::unexpected(dir.error());
  return detail::child_path(*dir, split.name);
}

}  // namespace

std::expected<OutputDir, FileError> OutputDir::open(const std::string& path) {
  auto root = open_confined_root(path);
  if (!root) return std::unexpected(root.error());
  return OutputDir(std::move(*root));
}

std::expected<OutputDir, std::string> OutputDir::create(const std::string& path) {
  auto full = absolute_path(path);
  if (!full) return std::unexpected(full.error().message);
  auto wide = detail::native_path(*full);
  if (!wide) return std::unexpected(wide.error().message);
  std::wstring& target = *wide;
  for (wchar_t& c : target) {
    if (c == L'/') c = L'\\';
  }
  // Each missing directory from the top down. The prefixes that are no directory to create (the
  // drive, the \\?\ prefix, a share) fail and are passed over; the last one must be there.
  for (size_t at = target.find(L'\\', 1); at != std::wstring::npos; at = target.find(L'\\', at + 1)) {
    CreateDirectoryW(target.substr(0, at).c_str(), nullptr);
  }
  if (!CreateDirectoryW(target.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return std::unexpected(internal::windows_error_message(GetLastError()));
  }
  auto opened = open(path);
  if (!opened) return std::unexpected(opened.error().message);
  return std::move(*opened);
}

std::expected<OutputDir, FileError> OutputDir::over(const ConfinedRoot& root) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), detail::as_handle(root.handle().native()), GetCurrentProcess(), &copy, 0,
                       FALSE, DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(detail::last_file_error());
  }
  return OutputDir(ConfinedRoot(FileHandle(detail::as_native(copy)), root.path()));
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
  // A file or link left at the temporary name by an earlier crash is ours to replace.
  remove_leftover(*dir, temp_name.name);
  if (auto r = create_file_at(*dir, temp_name.name, bytes); !r) return r;
  auto from = detail::child_path(*dir, temp_name.name);
  auto to = detail::child_path(*dir, final_name.name);
  if (!from || !to) return std::unexpected(from ? to.error() : from.error());
  // A link at the final name is replaced itself, as a rename does everywhere.
  if (!MoveFileExW(from->c_str(), to->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    FileError error = detail::last_file_error();
    DeleteFileW(from->c_str());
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
  remove_leftover(*dir, split.name);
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
    auto path = detail::child_path(*parent, step.name);
    if (!path) return std::unexpected(path.error());
    if (!CreateDirectoryW(path->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::unexpected(detail::last_file_error());
    }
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
  auto source = entry_path(*this, from);
  if (!source) return std::unexpected(source.error());
  auto target = entry_path(*this, to);
  if (!target) return std::unexpected(target.error());
  // The system does not rename over a directory; an empty one at the target gives way first
  // (a directory that is not empty stays and the rename fails).
  const DWORD existing = GetFileAttributesW(target->c_str());
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY) &&
      !(existing & FILE_ATTRIBUTE_REPARSE_POINT)) {
    RemoveDirectoryW(target->c_str());
  }
  if (!MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return std::unexpected(detail::last_file_error());
  }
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
  auto path = detail::child_path(*dir, split.name);
  if (!path) return std::unexpected(path.error());
  auto handle = detail::open_for_attributes(*path);
  if (!handle) {
    if (handle.error().kind == FileErrorKind::NotFound) return {};
    return std::unexpected(handle.error());
  }
  auto seen = detail::attributes_of(*handle);
  handle = FileHandle();
  if (!seen) return std::unexpected(seen.error());
  if (seen->is_directory() && !seen->is_reparse_point()) {
    auto child = detail::open_existing(*path, SYNCHRONIZE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!child) return std::unexpected(child.error());
    if (auto r = remove_entries(std::move(*child)); !r) return r;
  }
  return remove_entry(*path, seen->is_directory());
}

uint64_t current_process_id() { return static_cast<uint64_t>(GetCurrentProcessId()); }

}  // namespace moltravine::sys
