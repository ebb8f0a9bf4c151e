/*
 * Wraps the streaming DEFLATE encoder and the stepped inflater in the gzip member format: a fixed
 * 10-byte header, the DEFLATE data and an 8-byte trailer of CRC-32 and length. GzipWriter feeds
 * the encoder piece by piece while keeping a running CRC and byte count, appending into one
 * preallocated member. gzip_compress is open, one write and finish. gzip_decompress skips the
 * optional header fields, inflates the bytes between header and trailer, then checks the trailer
 * against the output.
 */
#include "compress/gzip.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>

#include "base/bytes.hpp"
#include "base/endian.hpp"
#include "compress/checksum.hpp"

namespace moltravine::compress {
namespace {

constexpr std::uint8_t kHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
// Flag bits of the header's fourth byte. Only these four move the start of the DEFLATE data; every
// other bit is ignored.
constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;

// The most the encoder makes of `total` bytes: fixed-Huffman blocks spend at most 9 bits a byte
// (a literal; a match of 3 or more bytes spends at most 31 bits), 10 bits for each block's header
// and end, and a last partial byte.
std::uint64_t most_deflated(std::uint64_t total, const DeflateOptions& options) {
  // One block per started block_bytes plus one, so an exact multiple still counts an extra block.
  // For example, 1000 bytes in blocks of 32768 give 1 block and a bound of 1000 + 125 + 2 + 2 =
  // 1129.
  const std::uint64_t blocks = std::max<std::uint64_t>(1, total / options.block_bytes + 1);
  return total + total / 8 + 2 * blocks + 2;
}

}  // namespace

std::expected<GzipWriter, DeflateError> GzipWriter::open(std::uint64_t total, const DeflateOptions& options) {
  auto encoder = deflate_stream_new(total, options, false);
  if (!encoder) return std::unexpected(encoder.error());
  GzipWriter writer(std::move(*encoder));
  writer.total_ = total;
  try {
    // The bound is limited by the output cap, plus 18 bytes for header and trailer, so that
    // appends never reallocate the member.
    writer.member_.reserve(static_cast<std::size_t>(std::min(most_deflated(total, options), options.max_output_bytes) + 18));
    writer.member_.insert(writer.member_.end(), std::begin(kHeader), std::end(kHeader));
  } catch (const std::bad_alloc&) {
    return std::unexpected(DeflateError::Allocation);
  } catch (const std::length_error&) {
    return std::unexpected(DeflateError::Allocation);
  }
  return writer;
}

std::expected<void, DeflateError> GzipWriter::write(std::span<const std::uint8_t> data) {
  if (failed_) return std::unexpected(*failed_);
  // Compared as total_ - written_ so that a large span cannot overflow a sum.
  if (data.size() > total_ - written_) throw std::logic_error("GzipWriter::write: more data than announced");
  // The CRC covers the uncompressed bytes and is updated before encoding. A failed write latches
  // its error and drops the member, so later calls return that error.
  crc_ = crc32_update(crc_, data);
  written_ += data.size();
  if (auto r = deflate_write(encoder_, data, member_); !r) {
    failed_ = r.error();
    member_ = {};
    return std::unexpected(r.error());
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, DeflateError> GzipWriter::finish() && {
  if (failed_) return std::unexpected(*failed_);
  if (written_ != total_) throw std::logic_error("GzipWriter::finish: the data is not all written");
  // Completes the stream even when there was no data to write.
  if (auto r = deflate_write(encoder_, {}, member_); !r) return std::unexpected(r.error());
  try {
    // The stored CRC is the complement of the running value, which starts at all ones; the length
    // keeps only its low 32 bits.
    base::append_le32(member_, ~crc_);
    base::append_le32(member_, static_cast<std::uint32_t>(total_));
  } catch (const std::bad_alloc&) {
    return std::unexpected(DeflateError::Allocation);
  }
  return std::move(member_);
}

std::expected<std::vector<std::uint8_t>, DeflateError> gzip_compress(std::span<const std::uint8_t> data,
                                                                     const DeflateOptions& options) {
  auto writer = GzipWriter::open(data.size(), options);
  if (!writer) return std::unexpected(writer.error());
  if (auto r = writer->write(data); !r) return std::unexpected(r.error());
  return std::move(*writer).finish();
}

std::expected<std::vector<std::uint8_t>, InflateError> gzip_decompress(std::span<const std::uint8_t> data,
                                                                       const InflateBudget& budget) {
  const std::size_t n = data.size();
  // 18 bytes is the 10-byte header plus the 8-byte trailer; flags, time stamp and OS bytes are not
  // checked.
  if (n < 18 || data[0] != 0x1F || data[1] != 0x8B || data[2] != 0x08)
    return std::unexpected(InflateError::InvalidHeader);
  const std::uint8_t flags = data[3];
  std::size_t at = 10;
  if (flags & kFlagExtra) {
    // A little-endian extra length. n >= 18 guarantees bytes 10 and 11 exist, and an `at` past the
    // end is caught below, or by skip_text finding no terminator.
    const std::size_t xlen = data[10] | std::size_t{data[11]} << 8;
    at = 12 + xlen;
  }
  // A zero-terminated field; the header ends after its terminator.
  auto skip_text = [&](std::size_t from) -> std::optional<std::size_t> {
    for (std::size_t i = from; i < n; ++i)
      if (data[i] == 0) return i + 1;
    return std::nullopt;
  };
  if (flags & kFlagName) {
    auto next = skip_text(at);
    if (!next) return std::unexpected(InflateError::InvalidHeader);
    at = *next;
  }
  if (flags & kFlagComment) {
    auto next = skip_text(at);
    if (!next) return std::unexpected(InflateError::InvalidHeader);
    at = *next;
  }
  if (flags & kFlagHeaderCrc) at += 2;
  // at > n is tested first so that n - at cannot wrap; at least the 8-byte trailer must follow the
  // header.
  if (at > n || n - at < 8) return std::unexpected(InflateError::InvalidHeader);

  base::SharedBytes compressed;
  try {
    // The compressed bytes between header and trailer are copied into shared storage for the
    // inflater, and the budget's input cap applies to this slice.
    compressed = base::make_shared_bytes(data.subspan(at, n - 8 - at));
  } catch (const std::bad_alloc&) {
    return std::unexpected(InflateError::Allocation);
  }
  const std::uint64_t end = compressed->size();
  // Raw DEFLATE from bit 0 to the slice's end with a 32768-byte window and no Adler-32, so bytes
  // after the final block give TrailingData.
  auto inflater = inflater_new(std::move(compressed), 0, end, 32768, std::nullopt, budget);
  if (!inflater) return std::unexpected(inflater.error());
  for (;;) {
    auto r = inflate_step(*inflater, kInflateStepUnits);
    if (!r) return std::unexpected(r.error());
    if (r->status == InflateStatus::Done) break;
  }
  auto output = take_inflate_output(std::move(*inflater));
  if (!output) return output;
  // The trailer is the last 8 bytes: CRC-32, then length modulo 2^32, both little-endian.
  const std::uint8_t* trailer = data.data() + n - 8;
  if (crc32(*output) != base::load_le32(trailer) ||
      static_cast<std::uint32_t>(output->size()) != base::load_le32(trailer + 4))
    return std::unexpected(InflateError::Checksum);
  return output;
}

}  // namespace moltravine::compress
