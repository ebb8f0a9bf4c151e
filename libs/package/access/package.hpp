#pragma once
// Opening a game package: a directory, or a `.zip` archive, with moltravine.txt at its root.
//
// `open_package` is strict and all-or-nothing: the first problem ends it with one
// `PackageError`. A directory is read through a pinned root that no link can leave; an archive
// is validated whole before any entry is used. The manifest is read twice: once early (the file
// walk needs its remote-file patterns) and once through the finished package; when the first
// read found remote-file settings, the second must find the same ones.
//
// Limits: 65,536 files, 512 MiB of local files, 16 GiB of remote files, an archive of at most
// 576 MiB, moltravine.txt and .moltravineignore of at most 64 KiB each.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "package/files/errors.hpp"
#include "package/access/exclusion.hpp"
#include "package/manifest/manifest.hpp"
#include "package/files/source.hpp"
#include "package/manifest/string_tables.hpp"

namespace moltravine::package {

inline constexpr uint64_t kMaxArchiveBytes = 603979776;
inline constexpr uint64_t kManifestReadLimit = 65536;

// An opened package; read-only once built, safe to read from several threads.
struct Package {
  Manifest manifest;            // of the second, final read of moltravine.txt
  PackageSource source;         // where file bytes are read from
  std::string canonical_path;   // absolute, every link resolved
  ExcludeRules rules;           // the defaults, then .moltravineignore
  FileMap files;                // every file of the game, moltravine.txt included
  ExcludedMap excluded;         // what the rules and dot-names left out, and why
  bool is_archive = false;
  std::shared_ptr<const StringTables> string_tables;  // empty when engine.strings is unset
};

// Opens the package at `path` (possibly relative, possibly a link).
std::expected<Package, PackageError> open_package(const std::string& path);

// The whole file at `path`. A path that is not a file of the package is `Excluded` (without a
// key) when a recorded exclusion covers it, else `NotFound`.
std::expected<Bytes, PackageError> read_package_file(const Package& package, std::string_view path);

}  // namespace moltravine::package
