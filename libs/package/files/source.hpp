#pragma once
// Reading the files of an opened package by package path, and the maps every reader consults.
//
// Only keys of the file map can be read, and every read checks that it still reads the file
// that was indexed: the same size, no link on the way, a single hard link, and for an archive
// the stored sizes and CRC-32. Reads may come from several threads: directory reads share only
// the pinned root, archive reads are serialised by the archive's lock for one whole entry.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "package/files/errors.hpp"
#include "package/files/zip.hpp"
#include "sys/confined.hpp"

namespace moltravine::package {

using Bytes = std::vector<uint8_t>;

// Package path to size in bytes, ordered by the bytes of the path.
using FileMap = std::map<std::string, uint64_t, std::less<>>;

struct ExcludedEntry {
  ExcludeReason reason;
  bool is_directory = false;  // the recorded path covers the paths beneath it
};
// Left-out package path to why, recorded at the level where the exclusion was decided.
using ExcludedMap = std::map<std::string, ExcludedEntry, std::less<>>;

struct DirectorySource {
  sys::ConfinedRoot root;
};

struct ArchiveSource {
  std::map<std::string, ZipLocator, std::less<>> entries;  // exactly the keys of the file map
  sys::FileHandle file;
  std::unique_ptr<std::mutex> lock = std::make_unique<std::mutex>();
};

using PackageSource = std::variant<DirectorySource, ArchiveSource>;

// The whole file at `path` when its indexed size is at most `limit`. Errors: `NotFound` (not in
// the file map), `FileTooLarge` (before anything is read), `Link`, `HardLink`, `Changed` (gone,
// grown or shrunk since it was indexed), `Corrupt`, `Archive`, `Io`.
std::expected<Bytes, PackageError> read_package_entry(const PackageSource& source, const FileMap& files,
                                                      std::string_view path, uint64_t limit);

// The uncompressed bytes of one archive entry, inflated under budgets of its declared sizes
// and checked against its length and CRC-32 (`Corrupt` with "compressed stream: {}",
// "its size differs from the archive's directory" or "CRC-32 mismatch").
std::expected<Bytes, PackageError> inflate_zip_entry(const sys::FileHandle& file, std::string_view path,
                                                     const ZipLocator& locator);

// The reason recorded for `path` or for one of its ancestor directories (directory records
// only), or none.
std::optional<ExcludeReason> find_exclusion(const ExcludedMap& excluded, std::string_view path);

// `Io` with the system error's text.
PackageError package_io_error(const sys::FileError& error);

}  // namespace moltravine::package
