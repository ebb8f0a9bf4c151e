#pragma once
// The inflater: DEFLATE (RFC 1951) and zlib (RFC 1950) streams held in memory, decoded in bounded
// steps under an `InflateBudget`.
//
// The decoder refuses everything the RFCs do not allow and checks that the compressed data ends
// exactly where the caller said it ends: a byte after the final block, even a zero byte, is
// refused. It never reads at or beyond that end and never produces more than
// `max_output_bytes`. The output is the whole decompressed data; nothing is discarded, so it is
// also the history window. No preset dictionary is ever accepted.
//
// Typical use:
//   auto inflater = zlib_open(bytes, budget);               // or inflater_new for raw DEFLATE
//   while (...) { auto r = inflate_step(*inflater, 65536); if (!r) fail; if (r->status == Done) break; }
//   auto output = take_inflate_output(std::move(*inflater));

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "compress/checksum.hpp"

namespace moltravine::compress {

// The caps of one decoding, checked as the stream is decoded.
struct InflateBudget {
  std::uint64_t max_input_bytes = 0;   // the longest input buffer accepted
  std::uint64_t max_output_bytes = 0;  // the most bytes the stream may decode to
  // Carried for callers; nothing here consults it, since a preset dictionary is always refused.
  std::uint64_t max_dictionary_bytes = 0;
  std::uint64_t max_blocks = 0;  // the most DEFLATE blocks that may be started; at least 1
};

// Why a stream was refused. The values are fixed; `DictionaryBudget` and `DictionaryMismatch`
// are never produced but keep their place.
enum class InflateError : std::uint8_t {
  InvalidBudget = 0,
  InputBudget = 1,
  OutputBudget = 2,
  DictionaryBudget = 3,
  BlockBudget = 4,
  Allocation = 5,
  Truncated = 6,
  InvalidHeader = 7,
  DictionaryRequired = 8,
  DictionaryMismatch = 9,
  ReservedBlock = 10,
  StoredLength = 11,
  InvalidTree = 12,
  IncompleteTree = 13,
  InvalidCode = 14,
  MissingEndCode = 15,
  InvalidRepeat = 16,
  ReservedSymbol = 17,
  InvalidDistance = 18,
  Checksum = 19,
  TrailingData = 20,
  NotFinished = 21,
};

// The error's name, its diagnostic form ("Truncated").
std::string_view inflate_error_name(InflateError error);
// The error's text without prefix ("truncated input").
std::string_view inflate_error_text(InflateError error);
// What users see: "compressed stream: " and the text ("compressed stream: truncated input").
std::string inflate_error_message(InflateError error);
// Lets `base::format` show the error as its message.
inline std::string to_display_text(InflateError error) { return inflate_error_message(error); }

enum class InflateStatus : std::uint8_t { Pending, Done };

struct InflateProgress {
  InflateStatus status = InflateStatus::Pending;
  std::uint64_t units_used = 0;  // at most the units the step was given
};

// The work units callers usually give one step.
inline constexpr std::uint64_t kInflateStepUnits = 65536;

// A resumable decoder, made by `inflater_new` or `zlib_open`. Movable, not copyable; destroying
// it releases the input reference, the tables and the output.
class Inflater;

// A decoder of the raw DEFLATE data of `input` from bit `start_bit` (least significant bit first)
// to byte `end`, with backward distances up to `window_bytes`, and, when `expected_adler32` is
// given, an Adler-32 check of the whole output at the end.
//
// Refuses `max_blocks` 0 (`InvalidBudget`), then an input longer than `max_input_bytes` or of
// 2^61 bytes or more (`InputBudget`). A missing input or an `end` beyond it is a fault of the
// caller and throws std::logic_error. Raw DEFLATE as in gzip and ZIP: start 0, end the input
// length, window 32768, no Adler-32.
//
// The output buffer starts with room for four times the compressed bytes (at least 1 KiB, at most
// 64 MiB) and then doubles as needed, never beyond `max_output_bytes`.
std::expected<Inflater, InflateError> inflater_new(base::SharedBytes input, std::uint64_t start_bit, std::uint64_t end,
                                                   std::uint32_t window_bytes,
                                                   std::optional<std::uint32_t> expected_adler32,
                                                   const InflateBudget& budget);

// A decoder of the zlib stream that is the whole of `input`: the 2-byte header, DEFLATE data and
// the big-endian Adler-32 of the output in the last 4 bytes.
//
// Refuses, in this order: an input longer than `max_input_bytes` (`InputBudget`); fewer than 6
// bytes (`Truncated`); a method other than 8, a window exponent CINFO over 7 or a header not a
// multiple of 31 (`InvalidHeader`); a preset dictionary (`Truncated` below 10 bytes, else
// `DictionaryRequired`); then the checks of `inflater_new`. Distances are limited to the window
// of 2^(CINFO + 8) bytes.
std::expected<Inflater, InflateError> zlib_open(base::SharedBytes input, const InflateBudget& budget);

// Decodes at most `units` units of work: a unit is one block header field, one code length, one
// symbol, or one byte copied from a stored block or a match. Pending means more work remains.
//
// Errors, found in stream order: `BlockBudget`, `Truncated` (any field, code or stored byte that
// would need input at or beyond the end), `ReservedBlock`, `StoredLength`, `InvalidTree`,
// `IncompleteTree` (only a single one-bit literal/length or distance code may leave codes unused;
// a block without distances has an empty distance code), `InvalidRepeat`, `MissingEndCode`,
// `InvalidCode`, `ReservedSymbol` (length symbols 286/287, distance symbols 30/31),
// `InvalidDistance` (beyond the window or before the start of the output), `OutputBudget`,
// `Allocation`, `TrailingData` (the final block must end in the last byte before the end) and
// `Checksum` (Adler-32). Once failed, every call returns the same error; once done, Done.
// The output never depends on how the work is split between calls.
std::expected<InflateProgress, InflateError> inflate_step(Inflater& inflater, std::uint64_t units);

// Hands out the output of a finished stream: the recorded error if the decoder failed, or
// `NotFinished` if it is not done yet. Consumes the decoder.
std::expected<std::vector<std::uint8_t>, InflateError> take_inflate_output(Inflater&& inflater);

class Inflater {
 public:
  Inflater(Inflater&&) noexcept;
  Inflater& operator=(Inflater&&) noexcept;
  ~Inflater();

 private:
  struct State;
  explicit Inflater(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;

  friend std::expected<Inflater, InflateError> inflater_new(base::SharedBytes, std::uint64_t, std::uint64_t,
                                                            std::uint32_t, std::optional<std::uint32_t>,
                                                            const InflateBudget&);
  friend std::expected<InflateProgress, InflateError> inflate_step(Inflater&, std::uint64_t);
  friend std::expected<std::vector<std::uint8_t>, InflateError> take_inflate_output(Inflater&&);
};

}  // namespace moltravine::compress
