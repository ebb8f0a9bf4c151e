#pragma once
// Internal to the Windows side of the platform layer: the system headers, files by handle and
// path, and file errors from the system's error codes. Text conversions are in windows_text.hpp.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sys/files.hpp"
#include "sys/internal/windows_text.hpp"

namespace moltravine::sys::detail {

// A FileError for the system error `code`, with the kind the program tells apart.
FileError file_error(DWORD code);
inline FileError last_file_error() { return file_error(GetLastError()); }

// Names the calling thread (shown by debuggers and crash reports); quietly nothing where the
// system cannot.
void set_current_thread_name(std::string_view name);

inline HANDLE as_handle(NativeFile native) { return reinterpret_cast<HANDLE>(native); }
inline NativeFile as_native(HANDLE handle) { return reinterpret_cast<NativeFile>(handle); }

// Reparse tags whose bit 29 is set stand for another name (symbolic links, junctions): the
// object is a link, whatever else its attributes say.
constexpr DWORD kNameSurrogateBit = 0x20000000;

struct ObjectAttributes {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;  // 0 unless `attributes` has FILE_ATTRIBUTE_REPARSE_POINT
  FileStatus status;      // any reparse point is a `FileType::Symlink`
  bool is_reparse_point() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
  bool is_name_surrogate() const { return is_reparse_point() && (reparse_tag & kNameSurrogateBit) != 0; }
  bool is_directory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

// `path` (UTF-8, `/` or `\` separated) as the system's UTF-16 path.
std::expected<std::wstring, FileError> native_path(std::string_view path);
// CreateFileW with OPEN_EXISTING, no security attributes and no template.
std::expected<FileHandle, FileError> open_existing(const std::wstring& path, DWORD access, DWORD share, DWORD flags);
// The final path of an open object, with the \\?\ prefix; "final path is too long" past 32,768 units.
std::expected<std::wstring, FileError> final_path_name(const FileHandle& file);
// The attributes, reparse tag and status of an open object (opened itself, not its target).
std::expected<ObjectAttributes, FileError> attributes_of(const FileHandle& file);
// A FileError for the system status `status` (a failed NT call's result).
FileError nt_file_error(NTSTATUS status);
// Opens or creates (by `disposition`: FILE_OPEN, FILE_CREATE, ...) the one name `name` inside the
// open directory `dir`, resolved by the system from that handle (NtCreateFile with a root
// directory), never from a path: what happens to the directory's path meanwhile changes nothing
// that is reached. A link or junction at `name` is opened itself. The handle is for synchronous
// use; `options` add to that (FILE_DIRECTORY_FILE, ...). A name with a separator, or none, is
// refused.
std::expected<FileHandle, FileError> open_relative(const FileHandle& dir, std::string_view name, ACCESS_MASK access,
                                                   ULONG share, ULONG disposition, ULONG options);

}  // namespace moltravine::sys::detail
