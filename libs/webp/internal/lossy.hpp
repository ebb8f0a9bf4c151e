#pragma once
// The lossy (VP8 key frame) bitstream: boolean decoder, frame header, macroblock modes and
// coefficients, intra prediction, inverse transforms, loop filter and the conversion of the
// decoded YUV 4:2:0 planes to RGBA with interpolated (fancy) chroma upsampling.
//
// Reconstruction is bit-exact: every rounding and every 16-bit wrap of the transforms is fixed, so
// the same bytes come out whatever the machine. Each macroblock costs 256 work units to decode
// and, with a loop filter, 256 more to filter.

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "webp/webp.hpp"

namespace moltravine::webp {

// The arithmetic state of a boolean decoder, small enough to live in registers while a block's
// tokens are read.
struct BoolState {
  const std::uint8_t* data = nullptr;  // the whole input
  std::uint64_t position = 0;
  std::uint64_t end = 0;
  std::uint64_t value = 0;
  std::int32_t bits = -8;
  std::uint32_t range_minus_one = 254;
  bool eof = false;

  // Past the end of the partition, one zero byte is shifted in and `eof` set; after that nothing.
  void load() {
    if (position + 8 <= end) {
      std::uint64_t v = 0;
      for (int i = 0; i < 7; ++i) v = (v << 8) | data[position + i];
      value = (value << 56) | v;
      position += 7;
      bits += 56;
    } else if (position < end) {
      value = (value << 8) | data[position++];
      bits += 8;
    } else if (!eof) {
      value <<= 8;
      bits += 8;
      eof = true;
    } else {
      bits = 0;
    }
  }
  bool read_bool(std::uint32_t probability) {
    if (bits < 0) load();
    const std::uint32_t split = (range_minus_one * probability) >> 8;
    // Compared on 32 bits, as the reference decoder compares: the two differ only once a corrupt
    // partition has driven the value past the range, a state no encoder makes.
    const bool bit = static_cast<std::uint32_t>(value >> bits) > split;
    std::uint32_t range;
    if (bit) {
      value -= std::uint64_t(split + 1) << bits;
      range = range_minus_one - split;
    } else {
      range = split + 1;
    }
    const int shift = 7 ^ (31 - __builtin_clz(range));
    range_minus_one = (range << shift) - 1;
    bits -= shift;
    return bit;
  }
  // A coefficient's sign: an even split that always moves on by one bit, as the reference decoder
  // reads it. For a well-formed partition this is `read_bool(128)`; a corrupt one can reach states
  // where the two part, and there the pixels still follow the reference.
  bool read_sign() {
    if (bits < 0) load();
    const std::uint32_t split = range_minus_one >> 1;
    const auto v = static_cast<std::uint32_t>(value >> bits);
    const bool bit = static_cast<std::int32_t>(split - v) < 0;
    if (bit) {
      value -= std::uint64_t(split + 1) << bits;
      range_minus_one = (range_minus_one - 1) | 1;
    } else {
      range_minus_one |= 1;
    }
    bits -= 1;
    return bit;
  }
  bool read_flag() { return read_bool(128); }
  std::uint32_t read_literal(int n) {
    std::uint32_t v = 0;
    while (n-- > 0) v |= std::uint32_t(read_flag()) << n;
    return v;
  }
  std::int32_t read_signed(int n) {
    const auto magnitude = static_cast<std::int32_t>(read_literal(n));
    return read_flag() ? -magnitude : magnitude;
  }
};

// One partition: the state plus its share of the input.
struct BoolDecoder : BoolState {
  base::SharedBytes input;
  void init(base::SharedBytes in, std::uint64_t start, std::uint64_t stop);
};

struct SegmentDequant {
  std::int32_t y1_dc, y1_ac, y2_dc, y2_ac, uv_dc, uv_ac;
};

struct FilterStrength {
  std::int32_t limit = 0;
  std::int32_t interior_limit = 0;
  std::int32_t hev_threshold = 0;
  bool inner = false;
};

// A plane whose growth leaves the new bytes unset; every byte is written before it is read.
template <typename T>
struct PlaneAllocator : std::allocator<T> {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = PlaneAllocator<U>;
  };
  PlaneAllocator() = default;
  template <typename U>
  PlaneAllocator(const PlaneAllocator<U>&) {}
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Plane = std::vector<std::uint8_t, PlaneAllocator<std::uint8_t>>;

struct Vp8Decoder {
  BoolDecoder mode_partition;
  std::vector<BoolDecoder> token_partitions;
  std::uint64_t width = 0, height = 0;
  std::uint64_t mb_width = 0, mb_height = 0;
  std::uint64_t luma_stride = 0, chroma_stride = 0;
  bool update_segment_map = false;
  std::uint8_t segment_probs[3] = {255, 255, 255};
  bool has_skip_prob = false;
  std::uint8_t skip_prob = 0;
  std::uint8_t filter_type = 0;
  SegmentDequant dequant[4] = {};
  FilterStrength filter_strengths[4][2] = {};
  std::uint8_t token_probs[4][8][3][11] = {};
  std::vector<std::uint8_t> top_modes;
  std::uint8_t left_modes[4] = {};
  std::vector<std::uint8_t> top_nonzero;
  std::uint8_t left_nonzero[9] = {};
  Plane luma, chroma_u, chroma_v;
  std::vector<std::uint8_t> top_rows[3], next_top_rows[3];
  std::vector<FilterStrength> row_filter_info;
  std::uint8_t workspace[832] = {};
  std::int16_t coefficients[384] = {};
  std::uint64_t mb_x = 0, mb_y = 0;
  std::uint8_t phase = 0;  // 0 decoding a row, 1 filtering it, 2 finished
};

// Reads the frame header of the VP8 payload [start, end) and reserves every plane and row buffer,
// charged to `budget`.
std::expected<std::unique_ptr<Vp8Decoder>, WebpError> parse_vp8_header(base::SharedBytes input, std::uint64_t start,
                                                                       std::uint64_t end, WorkBudget& budget);

// Decodes (and filters) macroblocks until the frame is complete (true) or the units run out.
std::expected<bool, WebpError> decode_vp8_macroblocks(Vp8Decoder& d, std::uint64_t& units);

// Converts one output row (and, when `bottom_y` is given, the row below it) from luma and the two
// chroma rows that enclose them. The alpha bytes are not touched.
void yuv420_to_rgba(const std::uint8_t* top_y, const std::uint8_t* top_u, const std::uint8_t* top_v,
                    const std::uint8_t* cur_u, const std::uint8_t* cur_v, std::uint8_t* top_out,
                    const std::uint8_t* bottom_y, std::uint8_t* bottom_out, std::uint64_t width);

namespace detail {
// Adds the inverse DCT of `in` (16 coefficients, raster order) to the 4 x 4 block at `dst`, whose
// rows are 32 bytes apart, clamping to 0..255. With `wrap16` the intermediate values are reduced
// to 16 bits as the vectorised form does; `inverse_dct_wrapped` is that form.
void inverse_dct(const std::int16_t* in, std::uint8_t* dst, bool wrap16);
void inverse_dct_wrapped(const std::int16_t* in, std::uint8_t* dst);

extern const std::uint8_t kSubblockModeProbs[10][10][9];
extern const std::uint8_t kDefaultTokenProbs[4][8][3][11];
extern const std::uint8_t kTokenUpdateProbs[4][8][3][11];
extern const std::int32_t kDcQuant[128];
extern const std::int32_t kAcQuant[128];
}  // namespace detail

}  // namespace moltravine::webp
