#pragma once
// The DEFLATE encoder: raw DEFLATE (RFC 1951) or zlib (RFC 1950) streams, in bounded steps, under
// `DeflateOptions`.
//
// The encoder is simple and predictable, and its output depends on the input and the options
// alone (never on how the work is split): LZ77 over a 32 KiB window with a hash chain, greedy
// matching (no lazy matching) and only fixed-Huffman blocks, each covering `block_bytes` input
// bytes (the last one what is left). A match never reaches past the end of its block, but may
// refer back into earlier blocks. The zlib form starts with 78 01 and ends with the big-endian
// Adler-32 of the input. An empty input gives 03 00 (zlib: 78 01 03 00 00 00 00 01).
//
// Typical use:
//   auto encoder = deflate_encoder_new(bytes, options, /*zlib=*/true);
//   while (!*deflate_step(*encoder)) {}   // check the error on each step
//   auto stream = finish_deflate(std::move(*encoder));
// or, for an input that is never whole in memory, of a length known beforehand:
//   auto encoder = deflate_stream_new(total, options, /*zlib=*/false);
//   for (auto piece : pieces) deflate_write(*encoder, piece, stream);  // check each error
//   deflate_write(*encoder, {}, stream);  // the last bytes were written: the stream is complete

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace moltravine::compress {

struct DeflateOptions {
  std::uint64_t max_input_bytes = 0;   // a longer input is refused with `InputBudget`
  std::uint64_t max_output_bytes = 0;  // zlib header and trailer included
  std::uint64_t max_blocks = 0;        // at least 1
  std::uint64_t block_bytes = 0;       // input bytes per block, 1 to 65535
  std::uint64_t max_chain = 0;         // hash-chain candidates examined per position, 1 to 256
};

// Why the encoder stopped. The values are fixed; `Cancelled` is never produced but keeps its place.
enum class DeflateError : std::uint8_t {
  InvalidBudget = 0,  // block_bytes, max_chain or max_blocks out of range
  InputBudget = 1,    // the input is longer than max_input_bytes
  OutputBudget = 2,   // a byte must be written while the output holds max_output_bytes bytes
  BlockBudget = 3,    // a block must be started after max_blocks blocks
  Allocation = 4,     // the tables or the output could not be allocated or grown
  Cancelled = 5,
  NotFinished = 6,  // the output was asked for before the stream was complete
};

// The error's name ("OutputBudget").
std::string_view deflate_error_name(DeflateError error);
// What users see: "DEFLATE encoding: " and the name ("DEFLATE encoding: OutputBudget").
std::string deflate_error_message(DeflateError error);
// Lets `base::format` show the error as its message.
inline std::string to_display_text(DeflateError error) { return deflate_error_message(error); }

// The work units one `deflate_step` does at most (a unit is one position inserted into the hash
// tables, one candidate or byte compared, or one symbol, block header or block end written).
inline constexpr std::uint64_t kDeflateStepUnits = 65536;

// A resumable encoder, made by `deflate_encoder_new` or `deflate_stream_new`. Movable, not
// copyable; destroying it releases the input reference or the kept input, the tables
// (2 x 256 KiB) and the output.
class DeflateEncoder;

// An encoder of the whole of `input`, raw or (with `zlib`) in zlib framing.
//
// Checks in this order: `block_bytes` (1 to 65535), then `max_chain` (1 to 256) and
// `max_blocks` (at least 1), all `InvalidBudget`; then the input length against
// `max_input_bytes` (`InputBudget`); then the allocation of the hash tables (`Allocation`).
// A missing input is a fault of the caller and throws std::logic_error.
std::expected<DeflateEncoder, DeflateError> deflate_encoder_new(base::SharedBytes input,
                                                                const DeflateOptions& options, bool zlib);

// An encoder of an input of `total` bytes that arrives in pieces through `deflate_write` and is
// never held whole: it keeps the 32 KiB a match may reach back into, the block being gathered and
// one piece (at most 256 KiB) at a time, and hands its output out as it is made. The stream is the
// one `deflate_encoder_new` makes of the same bytes and options, however the input is cut.
// Checks `options` and `total` as `deflate_encoder_new` does, in the same order and with the same
// errors.
std::expected<DeflateEncoder, DeflateError> deflate_stream_new(std::uint64_t total, const DeflateOptions& options,
                                                               bool zlib);

// Takes `data`, the next bytes of a streaming encoder's input, encodes every block whose bytes
// have all arrived and appends the whole bytes made so far to `out`. A call once all `total`
// bytes have arrived (for an empty input, the first call) completes the stream and appends its
// end. Errors as for `deflate_step`, `max_output_bytes` counting every byte handed out; once
// failed, every call returns the same error. More bytes than announced, or an encoder made by
// `deflate_encoder_new`, is a fault of the caller and throws std::logic_error.
std::expected<void, DeflateError> deflate_write(DeflateEncoder& encoder, std::span<const std::uint8_t> data,
                                                std::vector<std::uint8_t>& out);

// Encodes up to about `units` units of work (a match search at one position is never split, so a
// step may run over by at most one search). Returns true once the stream is complete (and at
// once on later calls), or the error: `OutputBudget` or `BlockBudget`, found in stream order, or
// `Allocation`. Once failed, every call returns the same error, and the encoder has already
// released its input, tables and output.
std::expected<bool, DeflateError> deflate_step(DeflateEncoder& encoder, std::uint64_t units = kDeflateStepUnits);

// The finished stream; the recorded error if the encoder failed; `NotFinished` before the end.
// Consumes the encoder. `deflate_step` and `finish_deflate` are for encoders made by
// `deflate_encoder_new`; a streaming one is a fault of the caller (std::logic_error).
std::expected<std::vector<std::uint8_t>, DeflateError> finish_deflate(DeflateEncoder&& encoder);

class DeflateEncoder {
 public:
  DeflateEncoder(DeflateEncoder&&) noexcept;
  DeflateEncoder& operator=(DeflateEncoder&&) noexcept;
  ~DeflateEncoder();

 private:
  struct State;
  explicit DeflateEncoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;

  friend std::expected<DeflateEncoder, DeflateError> deflate_encoder_new(base::SharedBytes, const DeflateOptions&,
                                                                         bool);
  friend std::expected<DeflateEncoder, DeflateError> deflate_stream_new(std::uint64_t, const DeflateOptions&, bool);
  friend std::expected<void, DeflateError> deflate_write(DeflateEncoder&, std::span<const std::uint8_t>,
                                                         std::vector<std::uint8_t>&);
  friend std::expected<bool, DeflateError> deflate_step(DeflateEncoder&, std::uint64_t);
  friend std::expected<std::vector<std::uint8_t>, DeflateError> finish_deflate(DeflateEncoder&&);
};

}  // namespace moltravine::compress
