#pragma once
// POSIX ustar archives of regular files: read whole in memory, written whole or entry by entry.
//
// The writer stores only regular files, with owner 0, group 0, time 0 and type '0', so the same
// list always gives the same bytes. The reader takes regular files, skips directories and
// refuses every other entry type (links, devices, FIFOs, long-name and extended-header records),
// checks each header's checksum and each path, and caps the total size of the files it returns.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace moltravine::compress {

// One regular file of an archive.
struct TarEntry {
  std::string path;                // '/'-separated, relative (see `split_archive_path`)
  std::vector<std::uint8_t> data;  // the file's content
  std::uint32_t mode = 0;          // permission bits; written AND 0o7777

  friend bool operator==(const TarEntry&, const TarEntry&) = default;
};

struct ArchiveError {
  // A path ustar cannot hold, or that is not a plain relative path.
  struct InvalidPath {
    std::string path;
    friend bool operator==(const InvalidPath&, const InvalidPath&) = default;
  };
  // A number too wide for its field (a file of 8 GiB or more), a total over the cap, or an entry
  // whose end cannot be counted.
  struct TooLarge {
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  // The archive is not what this reader accepts. `reason` is one of: "missing end of archive",
  // "unsupported entry type", "truncated entry", "header checksum", "name is not UTF-8",
  // "bad number".
  struct Malformed {
    std::string_view reason;
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  std::variant<InvalidPath, TooLarge, Malformed> value;
  friend bool operator==(const ArchiveError&, const ArchiveError&) = default;
};

// How a message shows a path: between double quotes, with escapes.
using QuoteText = std::string (*)(std::string_view text);

// Quotes with backslash escapes for NUL, tab, line feed, carriage return, backslash and double
// quote, and \u{hex} for the other C0 and C1 control characters and DELETE; every other character
// is left as it is. Callers that show names from outside should pass the program's full
// quoting of untrusted text instead.
std::string quote_control_text(std::string_view text);

// "invalid archive path {}" with the path quoted by `quote`, "archive entry too large", or
// "malformed archive: {}" with the reason.
std::string archive_error_message(const ArchiveError& error, QuoteText quote = quote_control_text);

// Splits `path` into the ustar prefix and name fields (views into `path`).
//
// Refuses (`InvalidPath`): the empty path, a leading '/', and a path with an empty, "." or ".."
// piece between slashes (so a doubled or trailing '/' too). Any other byte is allowed. A path of
// at most 100 bytes is all name; a longer one is cut at the first '/' that leaves at most 155
// bytes before it and at most 100 after it, or refused when there is none.
std::expected<std::pair<std::string_view, std::string_view>, ArchiveError> split_archive_path(std::string_view path);

// Writes `value` into `field` as octal digits zero-padded to the field's width less one, then a
// NUL. `TooLarge` when the digits do not fit (for the 12-byte size field: 8 GiB or more).
std::expected<void, ArchiveError> write_tar_number(std::span<std::uint8_t> field, std::uint64_t value);

// Reads an octal number field: the bytes up to the first NUL, white space (tab, line feed,
// vertical tab, form feed, carriage return, space, 0x85, 0xA0) trimmed at both ends, then an
// optional '+' and octal digits with a value below 2^64; empty is 0. Anything else (a sign '-', an
// 8 or 9, a base-256 number, an inner space) is `Malformed` "bad number".
std::expected<std::uint64_t, ArchiveError> parse_tar_number(std::span<const std::uint8_t> field);

// An archive is made of 512-byte blocks.
inline constexpr std::size_t kTarBlock = 512;

// The header block of a regular file at `path` of `size` bytes with `mode` (AND 0o7777): the
// path split by `split_archive_path`, owner, group and time 0, type '0', "ustar" "00", and its
// checksum. `InvalidPath` or `TooLarge`.
std::expected<std::array<std::uint8_t, kTarBlock>, ArchiveError> write_tar_header(std::string_view path,
                                                                                 std::uint64_t size,
                                                                                 std::uint32_t mode);

// The zero bytes after a file's `size` bytes of data that fill its last block.
inline std::size_t tar_padding(std::uint64_t size) { return (kTarBlock - size % kTarBlock) % kTarBlock; }

// The archive of `entries` in list order: per entry its header, the data and `tar_padding` zero
// bytes; then two zero blocks. `InvalidPath` or `TooLarge` end the write.
std::expected<std::vector<std::uint8_t>, ArchiveError> write_tar(std::span<const TarEntry> entries);

// The regular files of `archive` in archive order, their sizes adding up to at most `max_total`
// (`TooLarge` past it). Directories are skipped. The archive ends at its first zero block;
// running out of blocks before one is "missing end of archive". A path keeps any trailing '/'
// as read, but must otherwise pass `split_archive_path`.
std::expected<std::vector<TarEntry>, ArchiveError> read_tar(std::span<const std::uint8_t> archive,
                                                            std::uint64_t max_total);

}  // namespace moltravine::compress
