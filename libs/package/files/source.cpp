/*
 * Reads one file of an opened package, from either a directory root or a ZIP archive, after
 * looking up its indexed size in the file map and refusing files over the caller's limit.
 * Directory reads reopen the file under the root and insist on the indexed size and a single hard
 * link. Archive reads take the archive's lock, inflate the whole entry, and then check its size
 * and CRC-32. find_exclusion reports why a path was left out, looking at the path's own record
 * first and then at each ancestor directory record.
 */
#include "package/files/source.hpp"

#include <algorithm>

#include "base/bytes.hpp"
#include "base/overloaded.hpp"
#include "compress/checksum.hpp"
#include "compress/inflate.hpp"

namespace moltravine::package {
namespace {

// The upper bound on the capacity hint given to read_to_end; below it the file's indexed size is
// passed instead.
constexpr size_t kFirstReadCapacity = 67108864;

using base::Overloaded;

PackageError corrupt(std::string_view path, std::string reason) {
  return PackageError{PackageError::Corrupt{std::string(path), std::move(reason)}};
}

std::expected<Bytes, PackageError> read_directory_file(const DirectorySource& source, std::string_view path,
                                                       uint64_t size) {
  auto file = sys::open_confined(source.root, path);
  if (!file) {
    // A redirection on the way is reported as Link first; a file that no longer exists counts as
    // Changed, because it was in the index.
    if (file.error().redirected) return std::unexpected(PackageError{PackageError::Link{std::string(path)}});
    if (file.error().kind == sys::FileErrorKind::NotFound) {
      return std::unexpected(PackageError{PackageError::Changed{std::string(path)}});
    }
    return std::unexpected(package_io_error(file.error()));
  }
  auto st = file->status();
  if (!st) return std::unexpected(package_io_error(st.error()));
  // A file with more than one hard link is refused even if its size matches.
  if (st->links > 1) return std::unexpected(PackageError{PackageError::HardLink{std::string(path)}});
  // Reading up to one byte past the indexed size lets a file that grew come back larger than
  // expected; at UINT64_MAX there is no room to add one.
  uint64_t cap = size == UINT64_MAX ? size : size + 1;
  auto bytes = file->read_to_end(cap, static_cast<size_t>(std::min<uint64_t>(size, kFirstReadCapacity)));
  if (!bytes) return std::unexpected(package_io_error(bytes.error()));
  // Any difference, larger or smaller, means the file is no longer the one that was indexed.
  if (bytes->size() != size) return std::unexpected(PackageError{PackageError::Changed{std::string(path)}});
  return Bytes(bytes->begin(), bytes->end());
}

}  // namespace

PackageError package_io_error(const sys::FileError& error) { return PackageError{PackageError::Io{error.message}}; }

std::expected<Bytes, PackageError> inflate_zip_entry(const sys::FileHandle& file, std::string_view path,
                                                     const ZipLocator& locator) {
  auto raw = read_archive_range(file, locator.data_offset, locator.compressed_size);
  if (!raw) return std::unexpected(raw.error());
  Bytes out;
  if (locator.method == 8) {
    // The budget is built from the entry's declared sizes, each raised to at least 1, so a zero
    // declared size still gives a nonzero value.
    compress::InflateBudget budget{std::max<uint64_t>(locator.compressed_size, 1),
                                   std::max<uint64_t>(locator.uncompressed_size, 1), 0, 16777216};
    uint64_t length = raw->size();
    auto inflater = compress::inflater_new(base::make_shared_bytes(std::move(*raw)), 0, length, 32768,
                                           std::nullopt, budget);
    if (!inflater) return std::unexpected(corrupt(path, compress::inflate_error_message(inflater.error())));
    // Steps repeat until the inflater reports Done; any step error becomes Corrupt with the
    // inflater's message.
    while (true) {
      auto step = compress::inflate_step(*inflater, compress::kInflateStepUnits);
      if (!step) return std::unexpected(corrupt(path, compress::inflate_error_message(step.error())));
      if (step->status == compress::InflateStatus::Done) break;
    }
    auto output = compress::take_inflate_output(std::move(*inflater));
    if (!output) return std::unexpected(corrupt(path, compress::inflate_error_message(output.error())));
    out = std::move(*output);
  } else {
    // Only stored data reaches this branch, since read_zip_directory admits no methods other than
    // 0 and 8.
    out = std::move(*raw);
  }
  // Both the stored and the inflated output must match the directory's size and CRC-32.
  if (out.size() != locator.uncompressed_size) {
    return std::unexpected(corrupt(path, "its size differs from the archive's directory"));
  }
  if (compress::crc32(out) != locator.crc32) return std::unexpected(corrupt(path, "CRC-32 mismatch"));
  return out;
}

std::expected<Bytes, PackageError> read_package_entry(const PackageSource& source, const FileMap& files,
                                                      std::string_view path, uint64_t limit) {
  auto it = files.find(path);
  if (it == files.end()) return std::unexpected(PackageError{PackageError::NotFound{std::string(path)}});
  uint64_t size = it->second;
  // The limit applies to the indexed size, before any byte is read.
  if (size > limit) return std::unexpected(PackageError{PackageError::FileTooLarge{std::string(path)}});
  return std::visit(
      Overloaded{
          [&](const DirectorySource& dir) { return read_directory_file(dir, path, size); },
          [&](const ArchiveSource& archive) -> std::expected<Bytes, PackageError> {
            // A path in the file map but missing from the archive's entries still gives NotFound.
            auto entry = archive.entries.find(path);
            if (entry == archive.entries.end()) {
              return std::unexpected(PackageError{PackageError::NotFound{std::string(path)}});
            }
            // The lock is held for the whole read and inflation, so reads from several threads
            // take the archive's entries one at a time.
            std::lock_guard guard(*archive.lock);
            return inflate_zip_entry(archive.file, path, entry->second);
          },
      },
      source);
}

std::optional<ExcludeReason> find_exclusion(const ExcludedMap& excluded, std::string_view path) {
  // An exact record wins, for a file or a directory. Ancestors count only when recorded as
  // directories and are tried from the shortest prefix: for a/b/c, first a, then a/b.
  if (auto it = excluded.find(path); it != excluded.end()) return it->second.reason;
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    auto it = excluded.find(path.substr(0, slash));
    if (it != excluded.end() && it->second.is_directory) return it->second.reason;
  }
  return std::nullopt;
}

}  // namespace moltravine::package
