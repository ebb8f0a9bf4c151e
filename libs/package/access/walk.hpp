#pragma once
// The file map of a package: the walk of a package directory and the adders that both kinds of
// package (directory and archive) pass every file and directory through.
//
// Checks made here: no two paths that some file systems take for the same file (the whole path
// lower-cased then upper-cased with the full Unicode mappings), no name used as a file and as a
// directory, at most `file_limit` files, at most `local_byte_limit` bytes of local files and
// 16 GiB of remote files (those a remote pattern of the first manifest read matches). The walk
// also refuses names that are not UTF-8, links, hard links, devices, FIFOs and sockets, unusable
// package paths and directories deeper than 31 names; what a rule or a dot-name leaves out is
// recorded and never opened or listed.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "package/files/errors.hpp"
#include "package/access/exclusion.hpp"
#include "package/manifest/manifest.hpp"
#include "package/files/source.hpp"
#include "sys/confined.hpp"

namespace moltravine::package {

inline constexpr uint64_t kLocalByteLimit = 536870912;
inline constexpr uint64_t kPackageFileLimit = 65536;
inline constexpr uint64_t kRemoteByteLimit = 17179869184ull;
inline constexpr size_t kMaxWalkDirectoryDepth = 31;

// The working state of one opening of a package.
struct OpenState {
  ExcludeRules rules;
  std::optional<RemoteSettings> first_remote;          // of the first manifest read, when it had any
  std::optional<ManifestError> first_manifest_error;   // of the first manifest read, when it failed
  uint64_t local_byte_limit = kLocalByteLimit;
  uint64_t file_limit = kPackageFileLimit;
  FileMap files;
  std::set<std::string, std::less<>> directories;
  std::unordered_map<std::string, std::string> names;  // folded key to the first path that gave it
  uint64_t local_bytes = 0;
  uint64_t remote_bytes = 0;
  ExcludedMap excluded;
};

// Walks the tree below `root` into `state`, depth first; without `rules` only dot-names are left
// out. The first problem ends the walk with its `PackageError`. Entry types come from the
// directory listings; a status (size and link count) is taken for each regular file that stays.
// Into a state that holds no paths yet, the case collision check compares the names of each
// directory with each other (two paths of one tree can only collide there first) and leaves
// `names` empty; into any other state it goes through `names`.
std::expected<void, PackageError> walk_package_dir(const sys::ConfinedRoot& root, OpenState& state,
                                                   const ExcludeRules* rules);

// Adds one file (its path already checked) with its size.
std::expected<void, PackageError> add_package_file(OpenState& state, std::string path, uint64_t size);
// Adds one directory.
std::expected<void, PackageError> add_package_dir(OpenState& state, std::string_view path);
// Records the folded key of `path`; another path with the same key is a `Collision`.
std::expected<void, PackageError> check_case_collision(OpenState& state, std::string_view path);

}  // namespace moltravine::package
