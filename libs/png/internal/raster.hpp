#pragma once
// Unfiltering, interlace and expansion to RGBA of decompressed PNG image data.

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "png/png.hpp"

namespace moltravine::png::detail {

struct RasterInput {
  std::vector<uint8_t> scanlines;  // filtered rows of every pass, unfiltered in place
  std::vector<PngPass> passes;
  std::vector<std::array<uint8_t, 3>> palette;
  std::vector<uint8_t> alpha;  // palette alpha (colour type 3)
  bool has_key = false;
  std::array<uint16_t, 3> key{};
  uint8_t channels = 0, bit_depth = 0, colour_type = 0;
  uint32_t width = 0, height = 0;
};

struct RasterProgress {
  bool finished = false;
  uint64_t units_used = 0;
};

class Raster {
 public:
  explicit Raster(RasterInput input);

  // Does at most `units` units: one per filter byte read, byte unfiltered or pixel written.
  std::expected<RasterProgress, PngError> advance(uint64_t units);

  PngPixels take_pixels() { return std::move(output_); }

 private:
  void unfilter(uint64_t from, uint64_t to);
  std::expected<void, PngError> write_pixels(uint64_t from, uint64_t to);
  bool write_pixels_8bit(uint64_t from, uint64_t to);
  uint32_t sample(const uint8_t* row, uint64_t column, unsigned index) const;

  RasterInput in_;
  PngPixels output_;
  size_t pass_ = 0;
  uint64_t row_ = 0;
  uint64_t filter_offset_ = 0;
  uint64_t data_start_ = 0;
  uint64_t position_ = 0;
  uint8_t row_phase_ = 0;
  uint8_t filter_ = 0;
  unsigned bpp_ = 1;
  bool sequential_ = false;  // one pass: the output is appended to, in order
  bool in_place_ = false;    // 8-bit RGBA in one pass: the scanlines become the output
  std::array<std::array<uint8_t, 4>, 256> palette_rgba_{};  // palette with its alpha, as output bytes
};

}  // namespace moltravine::png::detail
