#include "sys/confined.hpp"

#include "sys/internal/win32.hpp"

namespace moltravine::sys {
namespace {

std::u16string_view units(const std::wstring& text) {
  return {reinterpret_cast<const char16_t*>(text.data()), text.size()};
}

FileError not_regular() { return FileError::invalid("confined path is not a regular file"); }

// The full UTF-16 path of `relative` (already checked) below the directory at `root_path`.
std::expected<std::wstring, FileError> full_path(std::wstring root_path, std::string_view relative) {
  auto names = internal::to_wide(relative);
  if (!names) return std::unexpected(FileError::invalid("confined path is not a normalized relative path"));
  for (wchar_t& c : *names) {
    if (c == L'/') c = L'\\';
  }
  if (root_path.empty() || root_path.back() != L'\\') root_path.push_back(L'\\');
  return root_path + *names;
}

// Opens `path` itself (a link or junction at its end is opened, not followed) and refuses it
// as redirected when it is a reparse point or when the system reached it under another final
// path (a link or junction on the way, a short name).
std::expected<FileHandle, FileError> open_unredirected(const std::wstring& path, DWORD access, DWORD share,
                                                       detail::ObjectAttributes& attributes) {
  auto handle = detail::open_existing(path, access, share,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL);
  if (!handle) return handle;
  auto seen = detail::attributes_of(*handle);
  if (!seen) return std::unexpected(seen.error());
  if (seen->is_reparse_point()) return std::unexpected(redirected_error());
  auto final = detail::final_path_name(*handle);
  if (!final) return std::unexpected(final.error());
  if (path_compare_key(units(path)) != path_compare_key(units(*final))) return std::unexpected(redirected_error());
  attributes = *seen;
  return handle;
}

std::expected<FileHandle, FileError> open_file_at(const std::wstring& path) {
  detail::ObjectAttributes attributes;
  auto handle = open_unredirected(path, GENERIC_READ, FILE_SHARE_READ, attributes);
  if (!handle) return handle;
  if (attributes.is_directory()) return std::unexpected(not_regular());
  return handle;
}

std::expected<FileHandle, FileError> open_directory_at(const std::wstring& path) {
  detail::ObjectAttributes attributes;
  auto handle = open_unredirected(path, SYNCHRONIZE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, attributes);
  if (!handle) return handle;
  if (!attributes.is_directory()) return std::unexpected(detail::file_error(ERROR_DIRECTORY));
  return handle;
}

}  // namespace

void set_confined_openat2_for_testing(bool) {}

std::expected<ConfinedRoot, FileError> open_confined_root(const std::string& path) {
  auto wide = detail::native_path(path);
  if (!wide) return std::unexpected(wide.error());
  // Read and write sharing but not delete: the root cannot be removed or moved while it is held.
  // Links on the way are followed: the root is what the path resolves to.
  auto dir = detail::open_existing(*wide, SYNCHRONIZE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_BACKUP_SEMANTICS);
  if (!dir) return std::unexpected(dir.error());
  auto seen = detail::attributes_of(*dir);
  if (!seen) return std::unexpected(seen.error());
  if (!seen->is_directory() || seen->is_name_surrogate()) {
    return std::unexpected(FileError::invalid("confined root is not a directory"));
  }
  auto final = dir->final_path();
  if (!final) return std::unexpected(final.error());
  return ConfinedRoot(std::move(*dir), std::move(*final));
}

std::expected<FileHandle, FileError> open_regular_at(const FileHandle& dir, const std::string& name,
                                                     const FileStatus& expected) {
  if (expected.type == FileType::Symlink) return std::unexpected(redirected_error());
  if (expected.type != FileType::Regular) return std::unexpected(not_regular());
  // Opened from `dir` itself, not from a path: nothing done to the directory's path since the
  // listing changes what is reached.
  auto file = detail::open_relative(dir, name, GENERIC_READ | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, FILE_OPEN, 0);
  if (!file) return file;
  auto seen = detail::attributes_of(*file);
  if (!seen) return std::unexpected(seen.error());
  if (seen->is_reparse_point()) return std::unexpected(redirected_error());
  if (seen->is_directory()) return std::unexpected(not_regular());
  // A link the system does not report as a reparse point (wine shows a host file link as a
  // plain file, and opens its target) shows in the final path, which is then not the name asked.
  auto parent = detail::final_path_name(dir);
  if (!parent) return std::unexpected(parent.error());
  auto reached = detail::final_path_name(*file);
  if (!reached) return std::unexpected(reached.error());
  auto wide_name = internal::to_wide(name);
  if (!wide_name) return std::unexpected(FileError::invalid("path is not valid UTF-8 text"));
  if (parent->empty() || parent->back() != L'\\') parent->push_back(L'\\');
  *parent += *wide_name;
  if (path_compare_key(units(*parent)) != path_compare_key(units(*reached))) return std::unexpected(redirected_error());
  if (!seen->status.same_object(expected)) return std::unexpected(replaced_error());
  return file;
}

std::expected<FileHandle, FileError> open_confined(const ConfinedRoot& root, std::string_view relative) {
  if (auto ok = check_confined_path(relative); !ok) return std::unexpected(ok.error());
  auto root_path = detail::native_path(root.path());
  if (!root_path) return std::unexpected(root_path.error());
  auto path = full_path(std::move(*root_path), relative);
  if (!path) return std::unexpected(path.error());
  return open_file_at(*path);
}

std::expected<FileHandle, FileError> open_confined_directory(const ConfinedRoot& root, std::string_view relative) {
  auto root_path = detail::native_path(root.path());
  if (!root_path) return std::unexpected(root_path.error());
  if (relative.empty()) return open_directory_at(*root_path);
  if (auto ok = check_confined_path(relative); !ok) return std::unexpected(ok.error());
  auto path = full_path(std::move(*root_path), relative);
  if (!path) return std::unexpected(path.error());
  return open_directory_at(*path);
}

}  // namespace moltravine::sys
