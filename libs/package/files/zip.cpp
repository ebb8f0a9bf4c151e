/*
 * Reads a ZIP archive's central directory into a list of file and directory entries, refusing
 * anything a package may not hold. The end record is found from the back of the file. The central
 * directory is then read in one piece and parsed record by record, and each record's local header
 * is read back through a buffered RecordReader to check that it repeats the directory. Each
 * entry's span, from its local header to the end of its data or descriptor, is collected; at the
 * end the spans must tile every byte before the central directory, so no prefix, gap or hidden
 * data escapes the listing.
 */
#include "package/files/zip.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "base/display.hpp"
#include "base/endian.hpp"
#include "base/format.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"

namespace moltravine::package {

using base::display_name;

namespace {

constexpr uint64_t kEndRecordBytes = 22;
// The end record's fixed part plus the largest comment it can carry, so the record always lies
// within the last kMaxTailBytes of the file.
constexpr uint64_t kMaxTailBytes = kEndRecordBytes + 65535;
constexpr uint64_t kCentralHeaderBytes = 46;
constexpr uint64_t kLocalHeaderBytes = 30;

// General-purpose flag bits: the encryption bits and the masked directory bit are refused, the
// descriptor bit means the sizes and CRC follow the data, and the UTF-8 bit allows non-ASCII
// names.
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagStrongEncryption = 0x0040;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kFlagMaskedDirectory = 0x2000;

PackageError malformed(std::string_view reason) {
  return PackageError{PackageError::Archive{base::format("malformed ZIP archive: {}", reason)}};
}
PackageError unsupported(std::string_view reason) {
  return PackageError{PackageError::Archive{base::format("unsupported ZIP feature: {}", reason)}};
}

// Little-endian fields of a buffer that was read; past its end they fail as a truncated record.
struct Record {
  std::span<const uint8_t> bytes;
  uint64_t base = 0;

  std::expected<uint16_t, PackageError> u16(uint64_t at) const {
    uint64_t p = base + at;
    // Testing p > size first keeps size - p from wrapping around; the same test guards u32.
    if (p > bytes.size() || bytes.size() - p < 2) return std::unexpected(malformed("truncated record"));
    return base::load_le16(bytes.data() + p);
  }
  std::expected<uint32_t, PackageError> u32(uint64_t at) const {
    uint64_t p = base + at;
    if (p > bytes.size() || bytes.size() - p < 4) return std::unexpected(malformed("truncated record"));
    return base::load_le32(bytes.data() + p);
  }
};

// Evaluates `expr` once; on failure the enclosing function returns its error, otherwise `var`
// holds the value. Each use needs a distinct `var` because it also declares `var`_r.
#define TRY_FIELD(var, expr)                       \
  auto var##_r = (expr);                           \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

// Reads of the small records spread over an archive (local headers, their names, data
// descriptors) through one buffer: an archive of many small files keeps many records in each
// read, where one read per record would cost a system call each.
class RecordReader {
 public:
  // Keeps a reference to the handle, so the reader must not outlive the file.
  explicit RecordReader(const sys::FileHandle& file) : file_(file) {}

  // The same bytes and failures as `read_archive_range`, as a view valid until the next read.
  std::expected<std::span<const uint8_t>, PackageError> read(uint64_t offset, uint64_t length) {
    // The window serves a request only when it lies wholly inside [start_, start_ + filled_); each
    // test is arranged so that no subtraction wraps. Otherwise the window is refilled from
    // `offset`, at least 64 KiB and at least the record's length, so records close after it are
    // served without another read.
    if (offset < start_ || offset - start_ > filled_ || filled_ - (offset - start_) < length) {
      if (length > SIZE_MAX) return std::unexpected(malformed("a record lies past the end of the archive"));
      buffer_.resize(std::max<size_t>(kWindowBytes, static_cast<size_t>(length)));
      auto got = file_.read_at(offset, buffer_);
      if (!got) return std::unexpected(PackageError{PackageError::Io{got.error().message}});
      start_ = offset;
      filled_ = *got;
      // Near the file's end the window may fill only partly; the read fails only when the
      // requested record itself does not fit.
      if (filled_ < length) return std::unexpected(malformed("a record lies past the end of the archive"));
    }
    // The view points into buffer_, so a later read that refills or resizes the buffer invalidates
    // it; each caller uses its view before the next read.
    return std::span<const uint8_t>(buffer_).subspan(static_cast<size_t>(offset - start_), static_cast<size_t>(length));
  }

 private:
  static constexpr size_t kWindowBytes = 64 * 1024;
  const sys::FileHandle& file_;
  std::vector<uint8_t> buffer_;
  uint64_t start_ = 0;
  uint64_t filled_ = 0;
};

// Hosts whose external attributes this code reads as DOS attribute bits.
bool is_dos_host(uint8_t host) { return host == 0 || host == 10 || host == 11 || host == 14; }
// Hosts whose external attributes this code reads as a Unix file type in the top four bits.
bool is_unix_host(uint8_t host) { return host == 3 || host == 19; }

// Where the end record puts the central directory, and how many entries it counts.
struct EndRecord {
  uint64_t cd_offset = 0;
  uint64_t cd_size = 0;
  uint32_t total_entries = 0;
};

// The end record, found from the back; it and its comment must end exactly at the file's end,
// and the central directory must end where it begins.
std::expected<EndRecord, PackageError> find_end_record(const sys::FileHandle& file, uint64_t size) {
  if (size < kEndRecordBytes) return std::unexpected(malformed("too short for an end record"));
  // Reads the fixed record plus the largest possible comment, or the whole file when it is
  // shorter.
  uint64_t tail_len = std::min(size, kMaxTailBytes);
  auto tail = read_archive_range(file, size - tail_len, tail_len);
  if (!tail) return std::unexpected(tail.error());
  std::optional<uint64_t> found;
  // Scans backwards from the last offset where a whole fixed record fits, so the candidate nearest
  // the end wins; p-- > 0 visits tail_len - 22 down to 0 without unsigned wrap.
  for (uint64_t p = tail_len - kEndRecordBytes + 1; p-- > 0;) {
    const auto& t = *tail;
    if (t[p] == 0x50 && t[p + 1] == 0x4B && t[p + 2] == 0x05 && t[p + 3] == 0x06) {
      uint64_t comment = t[p + 20] | (t[p + 21] << 8);
      // A candidate counts only if its comment length makes it end exactly at the file's end,
      // which rejects signature bytes that happen to appear inside a comment or in data.
      if (p + kEndRecordBytes + comment == tail_len) {
        found = p;
        break;
      }
    }
  }
  if (!found) return std::unexpected(malformed("no end of central directory record at the end"));
  Record end{*tail, *found};
  // The record's absolute offset in the file, against which the directory's end is checked.
  uint64_t end_position = size - tail_len + *found;
  TRY_FIELD(disk, end.u16(4));
  TRY_FIELD(cd_disk, end.u16(6));
  TRY_FIELD(disk_entries, end.u16(8));
  TRY_FIELD(total_entries, end.u16(10));
  TRY_FIELD(cd_size, end.u32(12));
  TRY_FIELD(cd_offset, end.u32(16));
  if (disk != 0 || cd_disk != 0) return std::unexpected(unsupported("multi-disk archives"));
  // On a single disk, the count on this disk and the total must be equal.
  if (disk_entries != total_entries) return std::unexpected(malformed("entry counts disagree"));
  // All-ones values mean the real values live in ZIP64 records, which are not read.
  if (cd_size == 0xFFFFFFFFu || total_entries == 0xFFFF || cd_offset == 0xFFFFFFFFu) {
    return std::unexpected(unsupported("ZIP64"));
  }
  // The directory must end exactly where the end record begins: with offset 1000 and size 200, the
  // end record must sit at 1200.
  if (static_cast<uint64_t>(cd_offset) + cd_size != end_position) {
    return std::unexpected(malformed("central directory bounds"));
  }
  // The directory's size limit is checked before the directory is read into memory.
  if (cd_size > kMaxZipCentralDirectory) return std::unexpected(PackageError{PackageError::TooLarge{}});
  return EndRecord{cd_offset, cd_size, total_entries};
}

// One central directory record, checked on its own.
struct CentralEntry {
  uint16_t needed = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t compressed = 0;
  uint32_t uncompressed = 0;
  uint16_t name_len = 0;
  uint32_t local_offset = 0;
  uint64_t record_bytes = 0;  // the record with its name, extra field and comment
  std::string name;
  bool is_directory = false;
};

// The record at `q` of `directory`: refuses encryption, multi-disk and ZIP64 entries, versions
// past 4.5, names that are not UTF-8, links and special files, directories with data and
// methods other than stored and DEFLATE.
std::expected<CentralEntry, PackageError> read_central_entry(const std::vector<uint8_t>& directory, uint64_t q) {
  const uint64_t dir_len = directory.size();
  Record rec{directory, q};
  TRY_FIELD(signature, rec.u32(0));
  if (signature != 0x02014B50u) return std::unexpected(malformed("central directory signature"));
  TRY_FIELD(made_by, rec.u16(4));
  TRY_FIELD(needed, rec.u16(6));
  TRY_FIELD(flags, rec.u16(8));
  TRY_FIELD(method, rec.u16(10));
  TRY_FIELD(crc, rec.u32(16));
  TRY_FIELD(compressed, rec.u32(20));
  TRY_FIELD(uncompressed, rec.u32(24));
  TRY_FIELD(name_len, rec.u16(28));
  TRY_FIELD(extra_len, rec.u16(30));
  TRY_FIELD(comment_len, rec.u16(32));
  TRY_FIELD(disk_start, rec.u16(34));
  TRY_FIELD(external, rec.u32(38));
  TRY_FIELD(local_offset, rec.u32(42));
  // The lengths are 16-bit, so these uint64 sums cannot wrap; the record with its name, extra
  // field and comment must fit inside the directory that was read.
  if (q + kCentralHeaderBytes + name_len > dir_len ||
      q + kCentralHeaderBytes + name_len + extra_len + comment_len > dir_len) {
    return std::unexpected(malformed("central directory overrun"));
  }
  if (disk_start != 0) return std::unexpected(unsupported("multi-disk archives"));
  // A masked directory counts as encryption and is refused with the same message.
  if (flags & (kFlagEncrypted | kFlagStrongEncryption | kFlagMaskedDirectory)) {
    return std::unexpected(unsupported("encrypted entries"));
  }
  // The low byte of the version needed is the version times ten, so 45 is 4.5.
  if ((needed & 0xFF) > 45) return std::unexpected(unsupported("entries needing a ZIP version past 4.5"));
  if (compressed == 0xFFFFFFFFu || uncompressed == 0xFFFFFFFFu || local_offset == 0xFFFFFFFFu) {
    return std::unexpected(unsupported("ZIP64"));
  }
  auto name_begin = directory.begin() + static_cast<ptrdiff_t>(q + kCentralHeaderBytes);
  std::string name(name_begin, name_begin + name_len);
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The name must be valid UTF-8 throughout, and non-ASCII bytes also need the UTF-8 flag; an
  // all-ASCII name passes without the flag.
  if (base::valid_utf8_prefix(name) != name.size() || (!(flags & kFlagUtf8) && !ascii)) {
    return std::unexpected(PackageError{PackageError::Archive{"an entry name is not UTF-8"}});
  }
  // The host is the high byte of the version made by; the Unix type is the top four bits of the
  // external attributes.
  uint8_t host = static_cast<uint8_t>(made_by >> 8);
  uint32_t unix_type = (external >> 28) & 0xF;
  if (is_unix_host(host)) {
    if (unix_type == 0xA) return std::unexpected(PackageError{PackageError::Link{display_name(name)}});
    // Only types 0 (none given), 4 (directory) and 8 pass; anything else is reported as Special.
    if (unix_type != 0x0 && unix_type != 0x4 && unix_type != 0x8) {
      return std::unexpected(PackageError{PackageError::Special{display_name(name)}});
    }
  } else if (is_dos_host(host) && (external & 0x400)) {
    return std::unexpected(PackageError{PackageError::Link{display_name(name)}});
  }
  // A trailing slash marks a directory on any host; otherwise the host's own directory bit
  // decides.
  bool is_directory = name.ends_with('/') || (is_unix_host(host) && unix_type == 0x4) ||
                      (is_dos_host(host) && (external & 0x10));
  if (is_directory && (compressed != 0 || uncompressed != 0)) {
    return std::unexpected(malformed("a directory entry carries data"));
  }
  if (method == 0) {
    // Stored data is not compressed, so both sizes must be equal.
    if (compressed != uncompressed) return std::unexpected(malformed("stored sizes disagree"));
  } else if (method != 8) {
    return std::unexpected(unsupported("compression methods other than stored and DEFLATE"));
  }
  // record_bytes lets the caller step to the next record, whatever the lengths of the variable
  // fields.
  return CentralEntry{needed,        flags,
                      method,        crc,
                      compressed,    uncompressed,
                      name_len,      local_offset,
                      kCentralHeaderBytes + name_len + extra_len + comment_len,
                      std::move(name), is_directory};
}

// Where an entry's bytes lie in the archive.
struct EntryExtent {
  uint64_t data_offset = 0;
  uint64_t span_end = 0;  // past its data and any data descriptor
};

// The local header must repeat the central directory (a streaming writer's zero placeholders
// aside, which its data descriptor must then fill in exactly), and the entry must end before the
// central directory begins.
std::expected<EntryExtent, PackageError> check_local_header(RecordReader& records, const CentralEntry& central,
                                                            uint64_t cd_offset) {
  constexpr std::string_view kDisagree = "a local header disagrees with the central directory";
  // The local header's fixed part at the offset the directory records for this entry.
  auto local = records.read(central.local_offset, kLocalHeaderBytes);
  if (!local) return std::unexpected(local.error());
  Record loc{*local, 0};
  TRY_FIELD(local_sig, loc.u32(0));
  if (local_sig != 0x04034B50u) return std::unexpected(malformed("local header signature"));
  TRY_FIELD(l_needed, loc.u16(4));
  TRY_FIELD(l_flags, loc.u16(6));
  TRY_FIELD(l_method, loc.u16(8));
  TRY_FIELD(l_crc, loc.u32(14));
  TRY_FIELD(l_compressed, loc.u32(18));
  TRY_FIELD(l_uncompressed, loc.u32(22));
  TRY_FIELD(l_name_len, loc.u16(26));
  TRY_FIELD(l_extra_len, loc.u16(28));
  // Version, flags, method and name length must repeat exactly; the CRC and sizes are compared
  // below according to the descriptor flag.
  if (l_needed != central.needed || l_flags != central.flags || l_method != central.method ||
      l_name_len != central.name_len) {
    return std::unexpected(malformed(kDisagree));
  }
  auto local_name = records.read(static_cast<uint64_t>(central.local_offset) + kLocalHeaderBytes, l_name_len);
  if (!local_name) return std::unexpected(local_name.error());
  // The local name must equal the central name byte for byte.
  if (!std::equal(local_name->begin(), local_name->end(), central.name.begin(), central.name.end(),
                  [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
    return std::unexpected(malformed(kDisagree));
  }
  // The data starts after the local name and the local extra field, whose length may differ from
  // the central one.
  uint64_t data_offset = static_cast<uint64_t>(central.local_offset) + kLocalHeaderBytes + l_name_len + l_extra_len;
  uint64_t data_end = data_offset + central.compressed;
  uint64_t span_end = data_end;
  if (!(central.flags & kFlagDescriptor)) {
    if (l_crc != central.crc || l_compressed != central.compressed || l_uncompressed != central.uncompressed) {
      return std::unexpected(malformed(kDisagree));
    }
  } else {
    // Writers that stream put zeros where they do not know a value yet; some know the
    // uncompressed size but not the CRC or the compressed size. Each local value is therefore
    // either a zero placeholder or the central directory's value; the descriptor must then
    // agree with the central directory exactly.
    auto placeholder_or_equal = [](uint32_t local_value, uint32_t central_value) {
      return local_value == 0 || local_value == central_value;
    };
    if (!placeholder_or_equal(l_crc, central.crc) || !placeholder_or_equal(l_compressed, central.compressed) ||
        !placeholder_or_equal(l_uncompressed, central.uncompressed)) {
      return std::unexpected(malformed(kDisagree));
    }
    // The descriptor is read for at most 16 bytes and never past the start of the central
    // directory; room is 0 when the data already reaches it.
    uint64_t room = cd_offset > data_end ? cd_offset - data_end : 0;
    auto descriptor = records.read(data_end, std::min<uint64_t>(16, room));
    if (!descriptor) return std::unexpected(descriptor.error());
    const auto& d = *descriptor;
    // The descriptor's signature is optional: with it the record is 16 bytes, without it 12. The
    // signature is recognised only when all 16 bytes could be read.
    uint64_t start = (d.size() == 16 && d[0] == 0x50 && d[1] == 0x4B && d[2] == 0x07 && d[3] == 0x08) ? 4 : 0;
    if (d.size() < start + 12) return std::unexpected(malformed(kDisagree));
    Record desc{d, start};
    TRY_FIELD(d_crc, desc.u32(0));
    TRY_FIELD(d_compressed, desc.u32(4));
    TRY_FIELD(d_uncompressed, desc.u32(8));
    if (d_crc != central.crc || d_compressed != central.compressed || d_uncompressed != central.uncompressed) {
      return std::unexpected(malformed(kDisagree));
    }
    // The span covers the descriptor: 12 bytes past the data, or 16 when it carries the signature.
    span_end = data_end + 12 + start;
  }
  // For an entry without a descriptor this is the only check that its data ends before the
  // directory.
  if (span_end > cd_offset) return std::unexpected(malformed("an entry overlaps the central directory"));
  return EntryExtent{data_offset, span_end};
}

// The entries' spans must not overlap and must cover every byte before the central directory.
std::expected<void, PackageError> check_entry_spans(std::vector<std::pair<uint64_t, uint64_t>>& spans,
                                                    uint64_t cd_offset) {
  // Sorted by start, then by end; after sorting, an overlap means a start before the previous
  // span's end.
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) return std::unexpected(malformed("overlapping entries"));
  }
  uint64_t covered = 0;
  // Walks the spans from offset 0, extending `covered` while each span starts exactly where the
  // last one stopped: spans [0,50) and [50,120) with the directory at 120 pass, while a second
  // span starting at 60 leaves `covered` at 50 and fails.
  for (const auto& [start, stop] : spans) {
    if (start != covered) break;
    covered = stop;
  }
  // This also refuses an archive whose first entry does not start at 0, and with no entries at all
  // the directory must start at 0.
  if (covered != cd_offset) {
    return std::unexpected(malformed("bytes outside every entry (a gap, a prefix or a hidden entry)"));
  }
  return {};
}

}  // namespace

std::expected<std::vector<uint8_t>, PackageError> read_archive_range(const sys::FileHandle& file, uint64_t offset,
                                                                     uint64_t length) {
  // A length that cannot be held in a vector cannot fit the file either, so it is reported as
  // running past the end.
  if (length > SIZE_MAX) return std::unexpected(malformed("a record lies past the end of the archive"));
  std::vector<uint8_t> out(static_cast<size_t>(length));
  auto read = file.read_at(offset, out);
  if (!read) return std::unexpected(PackageError{PackageError::Io{read.error().message}});
  // A short read means the range runs past the file's end.
  if (*read != length) return std::unexpected(malformed("a record lies past the end of the archive"));
  return out;
}

std::expected<std::vector<ZipEntry>, PackageError> read_zip_directory(const sys::FileHandle& file, uint64_t size) {
  auto end = find_end_record(file, size);
  if (!end) return std::unexpected(end.error());
  auto directory = read_archive_range(file, end->cd_offset, end->cd_size);
  if (!directory) return std::unexpected(directory.error());

  std::vector<ZipEntry> entries;
  // The count comes from the end record and is at most 0xFFFE after the ZIP64 test.
  entries.reserve(end->total_entries);
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  spans.reserve(end->total_entries);
  RecordReader records(file);
  // `q` is the offset of the current record within the directory buffer.
  uint64_t q = 0;
  for (uint32_t index = 0; index < end->total_entries; ++index) {
    auto central = read_central_entry(*directory, q);
    if (!central) return std::unexpected(central.error());
    auto extent = check_local_header(records, *central, end->cd_offset);
    if (!extent) return std::unexpected(extent.error());
    // Spans start at the local header, so the headers are part of the covered bytes.
    spans.emplace_back(central->local_offset, extent->span_end);
    q += central->record_bytes;
    std::string name = std::move(central->name);
    if (central->is_directory) {
      while (name.ends_with('/')) name.pop_back();
      entries.emplace_back(ZipDirectoryEntry{std::move(name)});
    } else {
      // The locator keeps what inflate_zip_entry needs: both sizes, the data offset, the CRC and
      // the method.
      entries.emplace_back(ZipFileEntry{std::move(name), ZipLocator{central->compressed, central->uncompressed,
                                                                     extent->data_offset, central->crc, central->method}});
    }
  }
  // After the counted entries the records must use up the directory exactly, so no uncounted
  // record can hide behind the count.
  if (q != directory->size()) return std::unexpected(malformed("the central directory holds bytes it does not count"));
  if (auto covered = check_entry_spans(spans, end->cd_offset); !covered) return std::unexpected(covered.error());
  return entries;
}

}  // namespace moltravine::package
