#pragma once
// gzip members (RFC 1952): read whole in memory; written from data in memory or from data that
// arrives in pieces, into one member in memory.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "compress/deflate.hpp"
#include "compress/inflate.hpp"

namespace moltravine::compress {

// One gzip member holding `data`: the fixed header 1f 8b 08 00 00000000 00 ff (no name, no time
// stamp, OS unknown), raw DEFLATE made with `options`, then the CRC-32 and the length modulo
// 2^32, little-endian. The same data and options always give the same bytes; the empty input
// gives 1f 8b 08 00 00 00 00 00 00 ff 03 00 00 00 00 00 00 00 00 00. `max_output_bytes` caps the
// DEFLATE data only (the 18 bytes of framing come on top). Encoder errors are passed on unchanged.
std::expected<std::vector<std::uint8_t>, DeflateError> gzip_compress(std::span<const std::uint8_t> data,
                                                                     const DeflateOptions& options);

// The member `gzip_compress` makes of `total` bytes that arrive in pieces, so that the data is
// never held whole: only the member grows, and its room for the most the encoder can make of
// `total` bytes is reserved at the start, so that it is never copied to grow.
class GzipWriter {
 public:
  // Errors: the encoder's checks of `options` and `total`, or `Allocation`.
  static std::expected<GzipWriter, DeflateError> open(std::uint64_t total, const DeflateOptions& options);

  // The next bytes of the data; the encoder's errors, once failed always the same one. More
  // bytes than `total` in all is a fault of the caller (std::logic_error).
  std::expected<void, DeflateError> write(std::span<const std::uint8_t> data);

  // The member, once all `total` bytes were written (before that a fault of the caller,
  // std::logic_error); the recorded error if a write failed.
  std::expected<std::vector<std::uint8_t>, DeflateError> finish() &&;

 private:
  explicit GzipWriter(DeflateEncoder encoder) : encoder_(std::move(encoder)) {}
  DeflateEncoder encoder_;
  std::vector<std::uint8_t> member_;
  std::uint64_t total_ = 0;
  std::uint64_t written_ = 0;
  std::uint32_t crc_ = 0xFFFFFFFFu;  // the running CRC-32, before its final complement
  std::optional<DeflateError> failed_;
};

// The data of the single gzip member that is the whole of `data`, inflated under `budget` (whose
// input cap applies to the compressed data between header and trailer).
//
// The optional header fields (extra field, name, comment, header CRC) are skipped, the header CRC
// unchecked. Refuses: fewer than 18 bytes, a start other than 1f 8b 08, or a header that runs
// into the 8-byte trailer (`InvalidHeader`); every inflater error, including `TrailingData` for
// anything between the final block and the trailer (so a second member is refused, not joined);
// and a CRC-32 or length that does not match the output (`Checksum`).
std::expected<std::vector<std::uint8_t>, InflateError> gzip_decompress(std::span<const std::uint8_t> data,
                                                                       const InflateBudget& budget);

}  // namespace moltravine::compress
