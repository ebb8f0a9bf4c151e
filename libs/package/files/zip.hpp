#pragma once
// Validation of a ZIP archive package before any of its files is used.
//
// Accepted: one disk, no ZIP64, no encryption, stored or DEFLATE entries needing at most ZIP
// 4.5, local headers that repeat the central directory, data descriptors (with or without their
// signature) that agree with it exactly (the local header then holds each value or a zero in its
// place), and an archive in which every byte belongs to exactly one
// entry, the central directory or the end record (no gap, prefix, hidden or overlapping entry).
// Links, devices, FIFOs and sockets recorded in the archive are refused. Memory stays bounded:
// the tail (at most 65,557 bytes), the central directory (at most 64 MiB, else `TooLarge`) and
// one local header at a time; entry data is never read here.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "package/files/errors.hpp"
#include "sys/files.hpp"

namespace moltravine::package {

struct ZipLocator {
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t data_offset = 0;  // absolute offset of the first data byte
  uint32_t crc32 = 0;
  uint16_t method = 0;  // 0 stored, 8 DEFLATE
  friend bool operator==(const ZipLocator&, const ZipLocator&) = default;
};

struct ZipFileEntry {
  std::string name;  // as stored
  ZipLocator locator;
};

struct ZipDirectoryEntry {
  std::string name;  // without its trailing `/` characters
};

using ZipEntry = std::variant<ZipFileEntry, ZipDirectoryEntry>;

inline constexpr uint64_t kMaxZipCentralDirectory = 67108864;

// The entries of the archive open as `file` (of `size` bytes), in central-directory order, or the
// first rule it breaks: `Archive` "malformed ZIP archive: {}" / "unsupported ZIP feature: {}",
// `Archive` "an entry name is not UTF-8", `TooLarge`, `Link`, `Special` (the entry name's
// display form), `Io`.
std::expected<std::vector<ZipEntry>, PackageError> read_zip_directory(const sys::FileHandle& file, uint64_t size);

// Exactly `length` bytes at `offset`; a short read is "malformed ZIP archive: a record lies past
// the end of the archive", a system failure `Io`.
std::expected<std::vector<uint8_t>, PackageError> read_archive_range(const sys::FileHandle& file, uint64_t offset,
                                                                     uint64_t length);

}  // namespace moltravine::package
