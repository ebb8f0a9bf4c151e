#include "compress/tar.hpp"

#include <algorithm>
#include <cstring>

#include "base/display.hpp"
#include "base/format.hpp"
#include "base/utf8.hpp"

namespace moltravine::compress {
namespace {

constexpr std::size_t kBlock = kTarBlock;

// Header fields: offset and width.
struct Field {
  std::size_t offset;
  std::size_t width;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr Field kTypeflag{156, 1};
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kPrefix{345, 155};

constexpr std::size_t kMaxName = 100;
constexpr std::size_t kMaxPrefix = 155;

ArchiveError malformed(std::string_view reason) { return ArchiveError{ArchiveError::Malformed{reason}}; }
ArchiveError invalid_path(std::string_view path) { return ArchiveError{ArchiveError::InvalidPath{std::string(path)}}; }

std::span<std::uint8_t> field(std::uint8_t* header, Field f) { return {header + f.offset, f.width}; }
std::span<const std::uint8_t> field(const std::uint8_t* header, Field f) { return {header + f.offset, f.width}; }

// The text of a field up to its first NUL.
std::string_view field_text(const std::uint8_t* header, Field f) {
  const char* p = reinterpret_cast<const char*>(header + f.offset);
  const void* nul = std::memchr(p, 0, f.width);
  return {p, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - p) : f.width};
}

std::uint32_t header_sum(const std::uint8_t* header) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += (i >= kChecksum.offset && i < kChecksum.offset + kChecksum.width) ? std::uint32_t{' '} : header[i];
  return sum;
}

bool is_number_space(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0;
}

}  // namespace

std::string quote_control_text(std::string_view text) { return base::quote_text(text, base::kQuoteControls); }

std::string archive_error_message(const ArchiveError& error, QuoteText quote) {
  if (const auto* p = std::get_if<ArchiveError::InvalidPath>(&error.value))
    return base::format("invalid archive path {}", quote(p->path));
  if (std::holds_alternative<ArchiveError::TooLarge>(error.value)) return "archive entry too large";
  return base::format("malformed archive: {}", std::get<ArchiveError::Malformed>(error.value).reason);
}

std::expected<std::pair<std::string_view, std::string_view>, ArchiveError> split_archive_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::unexpected(invalid_path(path));
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return std::unexpected(invalid_path(path));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (path.size() <= kMaxName) return std::pair{std::string_view{}, path};
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (slash <= kMaxPrefix && path.size() - slash - 1 <= kMaxName)
      return std::pair{path.substr(0, slash), path.substr(slash + 1)};
    if (slash > kMaxPrefix) break;
  }
  return std::unexpected(invalid_path(path));
}

std::expected<void, ArchiveError> write_tar_number(std::span<std::uint8_t> field, std::uint64_t value) {
  const std::size_t digits = field.size() - 1;
  for (std::size_t i = digits; i-- > 0;) {
    field[i] = static_cast<std::uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  if (value != 0) return std::unexpected(ArchiveError{ArchiveError::TooLarge{}});
  field[digits] = 0;
  return {};
}

std::expected<std::uint64_t, ArchiveError> parse_tar_number(std::span<const std::uint8_t> field) {
  std::size_t end = 0;
  while (end < field.size() && field[end] != 0) ++end;
  std::size_t begin = 0;
  while (begin < end && is_number_space(field[begin])) ++begin;
  while (end > begin && is_number_space(field[end - 1])) --end;
  if (begin == end) return 0;
  if (field[begin] == '+') ++begin;
  if (begin == end) return std::unexpected(malformed("bad number"));
  std::uint64_t value = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint8_t c = field[i];
    if (c < '0' || c > '7' || value > (~std::uint64_t{0} >> 3)) return std::unexpected(malformed("bad number"));
    value = value << 3 | (c - '0');
  }
  return value;
}

std::expected<std::array<std::uint8_t, kTarBlock>, ArchiveError> write_tar_header(std::string_view path,
                                                                                 std::uint64_t size,
                                                                                 std::uint32_t mode) {
  auto split = split_archive_path(path);
  if (!split) return std::unexpected(split.error());
  const auto [prefix, name] = *split;
  std::array<std::uint8_t, kTarBlock> block{};
  std::uint8_t* header = block.data();
  std::memcpy(header + kName.offset, name.data(), name.size());
  for (auto [f, value] : {std::pair{kMode, std::uint64_t{mode & 07777u}}, std::pair{kUid, std::uint64_t{0}},
                          std::pair{kGid, std::uint64_t{0}}, std::pair{kSize, size}, std::pair{kMtime, std::uint64_t{0}}}) {
    if (auto r = write_tar_number(field(header, f), value); !r) return std::unexpected(r.error());
  }
  header[kTypeflag.offset] = '0';
  std::memcpy(header + kMagic.offset, "ustar", 6);
  std::memcpy(header + kVersion.offset, "00", 2);
  if (!prefix.empty()) std::memcpy(header + kPrefix.offset, prefix.data(), prefix.size());
  // The sum counts the checksum field as eight spaces; it then takes six digits, NUL, space.
  const std::uint32_t sum = header_sum(header);
  (void)write_tar_number(field(header, {kChecksum.offset, 7}), sum);
  header[kChecksum.offset + 7] = ' ';
  return block;
}

std::expected<std::vector<std::uint8_t>, ArchiveError> write_tar(std::span<const TarEntry> entries) {
  std::vector<std::uint8_t> out;
  for (const TarEntry& entry : entries) {
    auto header = write_tar_header(entry.path, entry.data.size(), entry.mode);
    if (!header) return std::unexpected(header.error());
    out.insert(out.end(), header->begin(), header->end());
    out.insert(out.end(), entry.data.begin(), entry.data.end());
    out.resize(out.size() + tar_padding(entry.data.size()), 0);
  }
  out.resize(out.size() + 2 * kTarBlock, 0);
  return out;
}

std::expected<std::vector<TarEntry>, ArchiveError> read_tar(std::span<const std::uint8_t> archive,
                                                            std::uint64_t max_total) {
  std::vector<TarEntry> entries;
  std::uint64_t total = 0;
  std::uint64_t at = 0;
  for (;;) {
    if (archive.size() - at < kBlock) return std::unexpected(malformed("missing end of archive"));
    const std::uint8_t* header = archive.data() + at;
    if (std::all_of(header, header + kBlock, [](std::uint8_t b) { return b == 0; })) return entries;

    auto checksum = parse_tar_number(field(header, kChecksum));
    if (!checksum) return std::unexpected(checksum.error());
    if (*checksum != header_sum(header)) return std::unexpected(malformed("header checksum"));
    auto size = parse_tar_number(field(header, kSize));
    if (!size) return std::unexpected(size.error());

    const std::string_view name = field_text(header, kName);
    if (!base::is_utf8(name)) return std::unexpected(malformed("name is not UTF-8"));
    std::string path(name);
    if (std::memcmp(header + kMagic.offset, "ustar", 5) == 0) {
      const std::string_view prefix = field_text(header, kPrefix);
      if (!base::is_utf8(prefix)) return std::unexpected(malformed("name is not UTF-8"));
      if (!prefix.empty()) path = std::string(prefix) + "/" + path;
    }

    const std::uint64_t data_start = at + kBlock;
    if (*size > ~std::uint64_t{0} - data_start) return std::unexpected(ArchiveError{ArchiveError::TooLarge{}});
    const std::uint64_t data_end = data_start + *size;
    if (data_end > archive.size()) return std::unexpected(malformed("truncated entry"));

    const std::uint8_t type = header[kTypeflag.offset];
    if (type == 0 || type == '0') {
      total += *size;  // cannot wrap: every size counted lies inside the archive
      if (total > max_total) return std::unexpected(ArchiveError{ArchiveError::TooLarge{}});
      std::string_view checked = path;
      while (!checked.empty() && checked.back() == '/') checked.remove_suffix(1);
      if (auto split = split_archive_path(checked); !split) return std::unexpected(split.error());
      auto mode = parse_tar_number(field(header, kMode));
      if (!mode) return std::unexpected(mode.error());
      entries.push_back(TarEntry{std::move(path),
                                 std::vector<std::uint8_t>(archive.begin() + static_cast<std::ptrdiff_t>(data_start),
                                                           archive.begin() + static_cast<std::ptrdiff_t>(data_end)),
                                 static_cast<std::uint32_t>(*mode)});
    } else if (type != '5') {
      return std::unexpected(malformed("unsupported entry type"));
    }
    // The next header follows the data, padded to whole blocks.
    const std::uint64_t padded = *size + (kBlock - *size % kBlock) % kBlock;
    at = data_start + padded;
    if (at > archive.size()) return std::unexpected(malformed("missing end of archive"));
  }
}

}  // namespace moltravine::compress
