#pragma once
// The file index moltravine-files.json: every file of a packaged game with its size and SHA-256,
// the paths the exclusion rules left out, and the format number 1.
//
// The writer produces one fixed layout (one file per line, two-space indentation, a final line
// feed). The reader accepts any JSON text with the same content but refuses, with a message
// whose unspoken subject is the index: more than 16 MiB, JSON that does not parse under fixed
// caps (depth 4, 655,368 values, 512-byte strings), a format other than the integer 1, paths
// that are not package paths, dot-names, the index itself, two paths that some systems take for
// the same file, more than 65,536 files, malformed entries, and an excluded list of 9,999 or
// more paths or one that names a listed file.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "package/files/errors.hpp"

namespace moltravine::package {

inline constexpr size_t kMaxFilesIndexBytes = 16777216;
inline constexpr size_t kMaxIndexedFiles = 65536;
inline constexpr size_t kMaxIndexExcluded = 9998;

struct FileIndex {
  std::map<std::string, IndexedFile, std::less<>> files;
  std::vector<std::string> excluded;  // as written; a directory may end with `/`
  friend bool operator==(const FileIndex&, const FileIndex&) = default;
};

std::expected<FileIndex, std::string> read_files_index(std::string_view bytes);

std::string write_files_index(const FileIndex& index);

}  // namespace moltravine::package
