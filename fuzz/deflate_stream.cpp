// The streaming DEFLATE encoder and the gzip writer on inputs cut into pieces chosen by the fuzzer:
// the stream, raw or zlib, and the gzip member are exactly what the whole-input encoder makes of
// the same bytes and options (or fail with its error, on every later call too), and they inflate
// back to the input.
//
// Input layout, then the payload:
//   byte     bits 0-1: raw DEFLATE, zlib, or a gzip member (2 and 3); bits 2-4: which budget
//            binds: 0-3 none, 4 the output, 5 the blocks, 6 the input, 7 an option out of range
//   u16      block_bytes - 1
//   byte     max_chain - 1
//   u32      the input's length: the low 29 bits, up to a bit over two of the encoder's 256 KiB
//            rounds, shifted right by twice the top 3 bits, so that most runs are short and fast
//   u16      the period (0: the payload's length)
//   byte     noise: the share (of 256) of a period's bytes replaced by pseudo-random ones
//   byte     stride: the k-th period is XORed with k * stride
//   u32      the value the binding budget is drawn from; for the output, its top bit puts the
//            cap at the stream's length less the low 3 bits
//   byte     the number of cuts, then one byte each: a piece of (c & 31) << 3 * (c >> 5) bytes
// The input repeats a period made of the payload to the chosen length, so that a short fuzz input
// reaches streams longer than a round of the encoder, a piece longer than a round is split inside,
// and matches reach back exactly as far as the fuzzer likes, up to the window's edge and past it.
#include <algorithm>

#include "base/bytes.hpp"
#include "base/endian.hpp"
#include "compress/checksum.hpp"
#include "compress/deflate.hpp"
#include "compress/gzip.hpp"
#include "compress/inflate.hpp"
#include "fuzz_support.hpp"

using namespace moltravine;

namespace {

using Bytes = std::vector<uint8_t>;
using Encoded = std::expected<Bytes, compress::DeflateError>;

constexpr size_t kLongest = 2 * 256 * 1024 + 4096;

Bytes expand(std::span<const uint8_t> payload, size_t length, size_t period, uint8_t noise, uint8_t stride) {
  Bytes input;
  if (payload.empty()) return input;
  if (period == 0) period = payload.size();
  input.resize(length);
  for (size_t i = 0; i < length; ++i) {
    const size_t at = i % period;
    uint8_t b = payload[at % payload.size()];
    // The same noise in every period, so that a period repeats whole.
    uint32_t h = static_cast<uint32_t>(at + 1) * 0x9E3779B1u;
    h ^= h >> 15;
    h *= 0x85EBCA77u;
    h ^= h >> 13;
    if ((h & 0xFF) < noise) b = static_cast<uint8_t>(h >> 8);
    input[i] = b ^ static_cast<uint8_t>(i / period * stride);
  }
  return input;
}

Encoded whole_input(const Bytes& input, const compress::DeflateOptions& options, bool zlib) {
  auto encoder = compress::deflate_encoder_new(base::make_shared_bytes(input), options, zlib);
  if (!encoder) return std::unexpected(encoder.error());
  for (;;) {
    auto step = compress::deflate_step(*encoder);
    if (!step) return std::unexpected(step.error());
    if (*step) break;
  }
  return compress::finish_deflate(std::move(*encoder));
}

// Cuts `input` into the pieces `cuts` gives, the rest in one piece, and hands each to `write`,
// stopping at the first error; the error, or none.
template <typename Write>
std::expected<void, compress::DeflateError> write_in_pieces(const Bytes& input, std::span<const uint8_t> cuts,
                                                            Write write) {
  std::span<const uint8_t> rest(input);
  for (uint8_t c : cuts) {
    const auto piece = rest.first(std::min<size_t>(rest.size(), size_t{c & 31u} << 3 * (c >> 5)));
    rest = rest.subspan(piece.size());
    if (auto r = write(piece); !r) return r;
  }
  return write(rest);
}

// What a failed encoder answers from then on: the error it failed with.
template <typename Write>
void check_failed(const std::expected<void, compress::DeflateError>& r, const Encoded& whole, Write write) {
  FUZZ_CHECK(!whole && r.error() == whole.error());
  auto again = write(std::span<const uint8_t>{});
  FUZZ_CHECK(!again && again.error() == whole.error());
}

Encoded streamed(const Bytes& input, std::span<const uint8_t> cuts, const compress::DeflateOptions& options,
                 bool zlib, const Encoded& whole) {
  auto encoder = compress::deflate_stream_new(input.size(), options, zlib);
  if (!encoder) return std::unexpected(encoder.error());
  Bytes out;
  auto write = [&](std::span<const uint8_t> piece) { return compress::deflate_write(*encoder, piece, out); };
  auto r = write_in_pieces(input, cuts, write);
  if (r) r = write({});  // no bytes left: completes the stream if the last piece did not
  if (!r) {
    check_failed(r, whole, write);
    return std::unexpected(r.error());
  }
  return out;
}

Encoded gzip_streamed(const Bytes& input, std::span<const uint8_t> cuts, const compress::DeflateOptions& options,
                      const Encoded& whole) {
  auto writer = compress::GzipWriter::open(input.size(), options);
  if (!writer) return std::unexpected(writer.error());
  auto write = [&](std::span<const uint8_t> piece) { return writer->write(piece); };
  if (auto r = write_in_pieces(input, cuts, write); !r) {
    check_failed(r, whole, write);
    return std::unexpected(r.error());
  }
  return std::move(*writer).finish();
}

// The member of `input` around its whole-input raw stream.
Encoded gzip_of_whole(const Bytes& input, const Encoded& raw) {
  if (!raw) return raw;
  Bytes member = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};
  member.insert(member.end(), raw->begin(), raw->end());
  base::append_le32(member, compress::crc32(input));
  base::append_le32(member, static_cast<uint32_t>(input.size()));
  return member;
}

void check_inflates_back(const Bytes& stream, const Bytes& input, bool zlib, uint64_t max_blocks) {
  const compress::InflateBudget budget{stream.size(), input.size(), 0, max_blocks};
  auto shared = base::make_shared_bytes(std::span<const uint8_t>(stream));
  auto inflater = zlib ? compress::zlib_open(shared, budget)
                       : compress::inflater_new(shared, 0, stream.size(), 32768, std::nullopt, budget);
  FUZZ_CHECK(inflater.has_value());
  for (;;) {
    auto step = compress::inflate_step(*inflater, compress::kInflateStepUnits);
    FUZZ_CHECK(step.has_value());
    if (step->status == compress::InflateStatus::Done) break;
  }
  FUZZ_CHECK(compress::take_inflate_output(std::move(*inflater)) == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint8_t flags = in.byte();
  const bool zlib = (flags & 3) == 1;
  const bool gzip = (flags & 2) != 0;
  compress::DeflateOptions options;
  const uint64_t block_high = in.byte();
  options.block_bytes = 1 + (block_high << 8 | in.byte());
  options.max_chain = 1 + in.byte();
  const uint32_t length_bits = in.u32();
  const size_t length = (length_bits & 0x1FFFFFFFu) % (kLongest + 1) >> 2 * (length_bits >> 29);
  const size_t period_high = in.byte();
  const size_t period = period_high << 8 | in.byte();
  const uint8_t noise = in.byte();
  const uint8_t stride = in.byte();
  const uint32_t draw = in.u32();
  const auto cuts = in.take(in.byte());
  const Bytes input = expand(in.rest(), length, period, noise, stride);

  // Generous budgets as in deflate_roundtrip: fixed-Huffman codes never take more than 9/8 of the
  // input, plus block ends and framing.
  options.max_input_bytes = input.size();
  options.max_blocks = input.size() / options.block_bytes + 1;
  options.max_output_bytes = input.size() * 9 / 8 + 3 * options.max_blocks + 16;
  switch (flags >> 2 & 7) {
    case 4:
      // Half the time the exact length of the stream or a few bytes short, where the cap is
      // checked against the bytes already handed out and the last ones still to come.
      // (A block_bytes of 65536 is refused by every encoder, whatever the cap.)
      if (draw >> 31) {
        if (const Encoded full = whole_input(input, options, zlib))
          options.max_output_bytes = full->size() - std::min<size_t>(full->size(), draw & 7);
      } else {
        options.max_output_bytes = draw % (options.max_output_bytes + 1);
      }
      break;
    case 5: options.max_blocks = 1 + draw % options.max_blocks; break;
    case 6: options.max_input_bytes = draw % (input.size() + 1); break;
    case 7:
      switch (draw % 3) {
        case 0: options.block_bytes = draw & 8 ? 0 : 65536; break;
        case 1: options.max_chain = draw & 8 ? 0 : 257; break;
        default: options.max_blocks = 0; break;
      }
      break;
    default: break;
  }

  const Encoded whole = whole_input(input, options, zlib);
  if (!gzip) {
    FUZZ_CHECK(streamed(input, cuts, options, zlib, whole) == whole);
    if (whole) check_inflates_back(*whole, input, zlib, options.max_blocks);
    return 0;
  }
  const Encoded member = gzip_streamed(input, cuts, options, whole);
  FUZZ_CHECK(member == gzip_of_whole(input, whole));
  if (member) {
    const compress::InflateBudget budget{member->size(), input.size(), 0, options.max_blocks};
    FUZZ_CHECK(compress::gzip_decompress(*member, budget) == input);
  }
  return 0;
}
