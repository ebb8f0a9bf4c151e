#pragma once
// A resumable PNG decoder under named budgets.
//
// The caller holds the whole file in a shared buffer, checks its signature, creates a decoder
// with `png_decoder_new`, calls `png_decode_step` until it reports an error or finished (each call
// does at most 65,536 units of work), then takes the image with `png_decoder_finish`. How the work
// is split never changes the result. Every size a file can make the decoder allocate is checked
// against `PngBudgets` before the buffer exists; exceeding a budget fails with the budget's name.
// Every colour type and bit depth, Adam7 interlace and tRNS are supported; colour metadata (ICC
// profile, gamma, chromaticities, sRGB intent) is returned as stored, never applied.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "compress/inflate.hpp"

namespace moltravine::png {

struct PngBudgets {
  uint64_t compressed = 16777216;   // all IDAT bytes; the IDAT stream's input cap
  uint64_t decoded = 67108864;      // output sample bytes, plus the ICC profile and its name
  uint64_t scanlines = 134217728;   // filtered scanline bytes over all passes
  uint64_t working = 201326592;     // 2 × input + decoded + scanlines + 2 × metadata
  uint64_t metadata = 1048576;      // cHRM, gAMA, iCCP and sRGB chunk bytes; the ICC stream's caps
  uint64_t pixels = 16777216;       // width × height
  uint64_t chunks = 65536;          // chunk headers read
  uint64_t inflate_blocks = 65536;  // DEFLATE blocks per zlib stream
  uint32_t dimensions = 16384;      // width and height each
};

using ChunkTypeBytes = std::array<uint8_t, 4>;

enum class PngErrorKind : uint8_t {
  InvalidBudget,
  Budget,
  Allocation,
  Signature,
  Truncated,
  ChunkType,
  ChunkLength,
  ChunkOrder,
  ChunkCrc,
  UnknownCritical,
  Header,
  Palette,
  Transparency,
  ColorMetadata,
  Filter,
  PaletteIndex,
  PixelLength,
  TrailingData,
  Compressed,
  Encoded,
  Cancelled,
  NotFinished,
};

struct PngError {
  PngErrorKind kind = PngErrorKind::NotFinished;
  std::string_view budget;                                      // Budget
  ChunkTypeBytes chunk{};                                       // ChunkCrc, UnknownCritical
  compress::InflateError inflate = compress::InflateError::NotFinished;  // Compressed

  static PngError of(PngErrorKind kind) { return PngError{kind, {}, {}, {}}; }
  static PngError budget_exceeded(std::string_view name) { return PngError{PngErrorKind::Budget, name, {}, {}}; }
  static PngError compressed(compress::InflateError e) { return PngError{PngErrorKind::Compressed, {}, {}, e}; }
  friend bool operator==(const PngError&, const PngError&) = default;
};

// "PNG pixels budget exceeded", "PNG chunk tEXt has invalid CRC", "unknown critical PNG chunk
// ABCD", "compressed stream: …", otherwise "PNG: " and the debug form ("PNG: ChunkOrder").
std::string png_error_display(const PngError& error);
// "Budget(\"chunks\")", "ChunkCrc([73, 68, 65, 84])", "Compressed(OutputBudget)", "Header".
std::string png_error_debug(const PngError& error);
inline std::string to_display_text(const PngError& error) { return png_error_display(error); }

struct IccProfile {
  std::string name;  // UTF-8, converted from Latin-1
  std::vector<uint8_t> data;
};

// Four samples per pixel (R, G, B, A), rows top to bottom: bytes, or 16-bit values exactly when
// the file's bit depth is 16.
using PngPixels = std::variant<std::vector<uint8_t>, std::vector<uint16_t>>;

struct PngImage {
  PngPixels pixels;
  std::optional<IccProfile> icc_profile;
  std::optional<uint32_t> gamma;
  std::optional<std::array<uint32_t, 8>> chromaticities;
  std::optional<uint8_t> srgb_intent;
  uint32_t width = 0, height = 0;
};

struct PngStepResult {
  std::optional<PngError> error;
  bool finished = false;
};

// One pass of the image (the whole image when not interlaced).
struct PngPass {
  uint64_t columns = 0, rows = 0, row_bytes = 0;
  uint64_t x0 = 0, y0 = 0, dx = 1, dy = 1;
};

// The non-empty passes of an image; Budget("scanlines") when a row's size overflows.
std::expected<std::vector<PngPass>, PngError> adam7_passes(uint64_t channels, uint64_t width, uint64_t height,
                                                           uint8_t bit_depth, uint8_t interlace);

class PngDecoder {
 public:
  PngDecoder(PngDecoder&&) noexcept;
  PngDecoder& operator=(PngDecoder&&) noexcept;
  ~PngDecoder();
  struct State;

 private:
  explicit PngDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend PngDecoder png_decoder_new(base::SharedBytes input, const PngBudgets& budgets);
  friend PngStepResult png_decode_step_units(PngDecoder& decoder, uint64_t units);
  friend std::expected<PngImage, PngError> png_decoder_finish(PngDecoder&& decoder);
};

inline constexpr uint64_t kPngStepUnits = 65536;

// A decoder over the whole file in `input` (its signature already checked); reading starts at
// byte 8.
PngDecoder png_decoder_new(base::SharedBytes input, const PngBudgets& budgets);

// Does at most 65,536 units of work. Once failed, returns the same error; once finished,
// finished again.
PngStepResult png_decode_step(PngDecoder& decoder);

// The same with another allowance of units (at least 1); the result never depends on it.
PngStepResult png_decode_step_units(PngDecoder& decoder, uint64_t units);

// The image of a finished decoder, its stored error, or NotFinished.
std::expected<PngImage, PngError> png_decoder_finish(PngDecoder&& decoder);

}  // namespace moltravine::png
