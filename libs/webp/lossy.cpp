/*
 * Decodes a VP8 lossy frame into padded Y, U and V planes and converts them to RGBA rows.
 * parse_vp8_header reads the frame header from the first partition, sets up the token partitions,
 * per-segment dequantisation factors and loop-filter strengths, and sizes the per-frame buffers
 * against a work budget. decode_vp8_macroblocks then drives a resumable state machine over the
 * returned Vp8Decoder. In phase 0 each macroblock's modes and coefficients are read, predicted and
 * reconstructed in a small workspace and copied into the planes. When a row is complete and
 * filtering is on, phase 1 filters that row in place, and phase 2 marks the end. yuv420_to_rgba
 * turns one or two luma rows into pixels, blending chroma from the two nearest chroma rows.
 */
#include "webp/internal/lossy.hpp"

#include <algorithm>
#include <cstring>

#include <emmintrin.h>

#include "base/bytes.hpp"
#include "base/endian.hpp"
#include "webp/internal/decoder_helpers.hpp"

namespace moltravine::webp {

using detail::fail;
using detail::lossy_error;

// ---------------------------------------------------------------------------------------------
// Boolean decoder

void BoolDecoder::init(base::SharedBytes in, std::uint64_t start, std::uint64_t stop) {
  // Keeps the shared buffer in the decoder and reads through a raw pointer taken from it. position
  // and end are absolute byte offsets, so a partition is the window [start, stop) of the whole
  // input. The register fields are reset before load() pulls in the first bytes.
  input = std::move(in);
  data = input->data();
  position = start;
  end = stop;
  value = 0;
  bits = -8;
  range_minus_one = 254;
  eof = false;
  load();
}

// ---------------------------------------------------------------------------------------------
// Frame header

namespace {

// Clamps v into [0, high]. It is used both for table indices (high 127 or 117) and for filter
// levels (high 63).
int clip_index(int v, int high) { return v < 0 ? 0 : v > high ? high : v; }

}  // namespace

// Parses the header in input[start, end) and returns a decoder ready for decode_vp8_macroblocks,
// or an error for truncated or inconsistent data. Every buffer is sized through budget, and a
// failure there is returned unchanged.
std::expected<std::unique_ptr<Vp8Decoder>, WebpError> parse_vp8_header(base::SharedBytes input, std::uint64_t start,
                                                                       std::uint64_t end, WorkBudget& budget) {
  const std::uint64_t length = end - start;
  // The tag and the two size fields fill the first ten bytes, so 9 bytes or fewer cannot hold
  // them.
  if (length <= 9) return fail(WebpErrorKind::Truncated);
  const std::uint8_t* p = input->data() + start;
  // The first partition size is the top 19 bits of the little-endian 24-bit tag. For example, tag
  // bytes 0x50 0x02 0x00 give 0x250 >> 5 = 18.
  const std::uint32_t first_size = base::load_le24(p) >> 5;
  // length is at least 10 here, so length - 10 cannot wrap.
  if (first_size > length - 10) return lossy_error("first partition is truncated");
  auto dp = std::make_unique<Vp8Decoder>();
  Vp8Decoder& d = *dp;
  // Only the low 14 bits are the dimension. For example, width 100 gives mb_width 7 and a luma
  // stride of 112, so planes are padded to whole macroblocks.
  d.width = base::load_le16(p + 6) & 0x3FFF;
  d.height = base::load_le16(p + 8) & 0x3FFF;
  d.mb_width = (d.width + 15) / 16;
  d.mb_height = (d.height + 15) / 16;
  d.luma_stride = 16 * d.mb_width;
  d.chroma_stride = 8 * d.mb_width;
  BoolDecoder& br = d.mode_partition;
  // The mode partition starts right after the ten header bytes. All remaining header fields and
  // every macroblock's modes are read from it.
  br.init(input, start + 10, start + 10 + first_size);

  br.read_flag();  // colour space
  br.read_flag();  // clamping type: reconstruction always clamps
  bool use_segments = false, absolute = true;
  std::int32_t seg_quant[4] = {}, seg_filter[4] = {};
  // Segment header: when present, four quantiser values and four filter values are read per frame.
  // Each is an optional signed field that defaults to 0.
  if (br.read_flag()) {
    use_segments = true;
    d.update_segment_map = br.read_flag();
    if (br.read_flag()) {
      // absolute decides whether a segment value replaces the frame-level value or is added to it.
      // This applies below to both quantiser and filter level.
      absolute = br.read_flag();
      for (auto& q : seg_quant) q = br.read_flag() ? br.read_signed(7) : 0;
      for (auto& f : seg_filter) f = br.read_flag() ? br.read_signed(6) : 0;
    }
    if (d.update_segment_map) {
      // Segment-tree probabilities; an absent entry becomes 255.
      for (auto& prob : d.segment_probs) prob = br.read_flag() ? static_cast<std::uint8_t>(br.read_literal(8)) : 255;
    }
  }
  // eof is sampled once per header group, so a truncated group is reported here rather than at the
  // failing read.
  if (br.eof) return lossy_error("segment header is truncated");

  const bool simple = br.read_flag();
  // Filter level 0..63 and sharpness 0..7, from 6-bit and 3-bit fields.
  const int level = static_cast<int>(br.read_literal(6));
  const int sharpness = static_cast<int>(br.read_literal(3));
  const bool use_deltas = br.read_flag();
  std::int32_t ref_delta[4] = {}, mode_delta[4] = {};
  // The deltas are read only when an update flag follows use_deltas; otherwise they stay 0 even
  // with use_deltas set.
  if (use_deltas && br.read_flag()) {
    for (auto& v : ref_delta) v = br.read_flag() ? br.read_signed(6) : 0;
    for (auto& v : mode_delta) v = br.read_flag() ? br.read_signed(6) : 0;
  }
  if (br.eof) return lossy_error("filter header is truncated");
  // filter_type 0 disables filtering, 1 selects the simple filter and 2 the normal one. Level 0
  // overrides the simple flag.
  d.filter_type = level == 0 ? 0 : simple ? 1 : 2;

  // The frame has 1, 2, 4 or 8 token partitions. Being a power of two lets decode_macroblock pick
  // one with a mask.
  const std::uint32_t count = 1u << br.read_literal(2);
  const std::uint64_t sizes = start + 10 + first_size;
  // count - 1 three-byte sizes follow the first partition, and the last partition takes whatever
  // remains. first_size was checked above, so sizes <= end and the subtraction does not wrap.
  if (end - sizes < 3 * std::uint64_t(count - 1)) return lossy_error("partition sizes are truncated");
  std::uint64_t part = sizes + 3 * std::uint64_t(count - 1);
  d.token_partitions.resize(count);
  for (std::uint32_t i = 0; i + 1 < count; ++i) {
    // Each stated size is capped to what is left, so part never passes end. For example, a stated
    // 5000 bytes with 300 left gives a 300-byte partition and leaves the last one empty, which is
    // rejected below.
    const std::uint64_t size = std::min<std::uint64_t>(base::load_le24(input->data() + sizes + 3 * i), end - part);
    d.token_partitions[i].init(input, part, part + size);
    part += size;
  }
  if (part >= end) return lossy_error("last partition is empty");
  d.token_partitions[count - 1].init(input, part, end);

  // Base quantiser index 0..127 is followed by five optional signed deltas, in this order: Y1 DC,
  // Y2 DC, Y2 AC, UV DC and UV AC.
  const int base_q = static_cast<int>(br.read_literal(7));
  int deltas[5];
  for (auto& v : deltas) v = br.read_flag() ? br.read_signed(4) : 0;
  const int dy1_dc = deltas[0], dy2_dc = deltas[1], dy2_ac = deltas[2], duv_dc = deltas[3], duv_ac = deltas[4];
  for (int s = 0; s < 4; ++s) {
    int q = base_q;
    // Example: base_q 40 with segment value -10 gives q 30 in delta mode, and -10 (clipped to
    // index 0) in absolute mode.
    if (use_segments) q = seg_quant[s] + (absolute ? 0 : base_q);
    SegmentDequant& m = d.dequant[s];
    m.y1_dc = detail::kDcQuant[clip_index(q + dy1_dc, 127)];
    m.y1_ac = detail::kAcQuant[clip_index(q, 127)];
    // Y2 factors come from the same tables: DC is doubled, and AC is multiplied by 101581 / 65536
    // with a floor of 8. For example, a table value of 100 gives 155, and 4 gives 6, which is
    // raised to 8.
    m.y2_dc = 2 * detail::kDcQuant[clip_index(q + dy2_dc, 127)];
    m.y2_ac = std::max(8, (detail::kAcQuant[clip_index(q + dy2_ac, 127)] * 101581) >> 16);
    // The UV DC index is clipped at 117 rather than 127.
    m.uv_dc = detail::kDcQuant[clip_index(q + duv_dc, 117)];
    m.uv_ac = detail::kAcQuant[clip_index(q + duv_ac, 127)];
  }
  br.read_flag();  // refresh entropy probabilities

  // Token probabilities start from the defaults on every parse. Each of the 4 x 8 x 3 x 11 entries
  // is replaced by an 8-bit literal when its update bit, read with its own probability, is set.
  std::memcpy(d.token_probs, detail::kDefaultTokenProbs, sizeof d.token_probs);
  for (int t = 0; t < 4; ++t) {
    for (int b = 0; b < 8; ++b) {
      for (int c = 0; c < 3; ++c) {
        for (int n = 0; n < 11; ++n) {
          if (br.read_bool(detail::kTokenUpdateProbs[t][b][c][n])) {
            d.token_probs[t][b][c][n] = static_cast<std::uint8_t>(br.read_literal(8));
          }
        }
      }
    }
  }
  // Without a skip probability, decode_macroblock never treats a macroblock as skipped.
  if (br.read_flag()) {
    d.has_skip_prob = true;
    d.skip_prob = static_cast<std::uint8_t>(br.read_literal(8));
  }

  // Precomputes one strength per segment and per prediction kind: k = 0 for whole-block luma
  // prediction and k = 1 for sub-block prediction, matching the bpred index used in
  // decode_macroblock.
  if (level != 0) {
    for (int s = 0; s < 4; ++s) {
      int base = level;
      if (use_segments) base = seg_filter[s] + (absolute ? 0 : level);
      for (int k = 0; k < 2; ++k) {
        int l = base;
        // Only the first reference delta and the first mode delta are used, the latter only for k
        // = 1.
        if (use_deltas) {
          l += ref_delta[0];
          if (k == 1) l += mode_delta[0];
        }
        l = clip_index(l, 63);
        FilterStrength& f = d.filter_strengths[s][k];
        // A level that clips to 0 leaves the entry untouched; filter_macroblock returns early for
        // any entry whose limit is 0.
        if (l == 0) continue;
        int interior = l;
        // Sharpness shrinks the interior limit. For example, level 20 with sharpness 5 gives 20 >>
        // 2 = 5, capped at 9 - 5 = 4, so limit = 44, interior_limit = 4 and hev_threshold = 1.
        if (sharpness > 0) {
          interior >>= sharpness > 4 ? 2 : 1;
          interior = std::min(interior, 9 - sharpness);
        }
        interior = std::max(interior, 1);
        f.limit = 2 * l + interior;
        f.interior_limit = interior;
        f.hev_threshold = l >= 40 ? 2 : l >= 15 ? 1 : 0;
        // Sub-block-predicted macroblocks always filter their inner edges; decode_macroblock also
        // sets this for any macroblock that has coefficients.
        f.inner = k == 1;
      }
    }
  }

  const std::uint64_t mbw = d.mb_width, mbh = d.mb_height;
  // Per-column context rows hold 4 sub-block modes and 9 non-zero flags per macroblock column.
  // They are zeroed so the first row starts from mode 0 and empty contexts.
  if (auto r = detail::zeroed_charged(d.top_modes, 4 * mbw, 4 * mbw, budget); !r) return std::unexpected(r.error());
  if (auto r = detail::zeroed_charged(d.top_nonzero, 9 * mbw, 9 * mbw, budget); !r) return std::unexpected(r.error());
  // Planes are only reserved to their full padded size here. decode_macroblock grows them one
  // macroblock row at a time within that capacity, so their storage does not move while decoding.
  if (auto r = detail::reserve_charged(d.luma, 256 * mbw * mbh, 256 * mbw * mbh, budget); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = detail::reserve_charged(d.chroma_u, 64 * mbw * mbh, 64 * mbw * mbh, budget); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = detail::reserve_charged(d.chroma_v, 64 * mbw * mbh, 64 * mbw * mbh, budget); !r) {
    return std::unexpected(r.error());
  }
  // Each plane gets two sets of saved bottom lines. top_rows feeds prediction for the current row
  // while next_top_rows collects this row's last lines, and the two are swapped at each row end.
  for (auto* rows : {d.top_rows, d.next_top_rows}) {
    for (int plane = 0; plane < 3; ++plane) {
      const std::uint64_t n = (plane == 0 ? 16 : 8) * mbw;
      if (auto r = detail::zeroed_charged(rows[plane], n, n, budget); !r) return std::unexpected(r.error());
    }
  }
  if (auto r = detail::zeroed_charged(d.row_filter_info, mbw, 16 * mbw, budget); !r) return std::unexpected(r.error());
  return dp;
}

// ---------------------------------------------------------------------------------------------
// Prediction and inverse transforms

namespace {

// The workspace uses a 32-byte stride. Luma sits at row 1, column 8, and the two 8x8 chroma blocks
// sit side by side at row 18, columns 8 and 24. The row above and the column to the left of each
// block hold its prediction neighbours, written by fill_neighbours.
constexpr int kBps = 32;
constexpr int kYOffset = 1 * kBps + 8;
constexpr int kUOffset = 18 * kBps + 8;
constexpr int kVOffset = 18 * kBps + 24;

inline std::uint8_t clip8(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }
// This is a 1:2:1 weighted average with rounding. For example, avg3(10, 20, 40) = (10 + 40 + 40 +
// 2) >> 2 = 23.
inline std::uint8_t avg3(int a, int b, int c) { return static_cast<std::uint8_t>((a + 2 * b + c + 2) >> 2); }
inline std::uint8_t avg2(int a, int b) { return static_cast<std::uint8_t>((a + b + 1) >> 1); }

// Whole-block prediction for a 16x16 luma or 8x8 chroma block at offset. Mode 0 is DC, 1 copies
// the row above, 2 repeats each left sample, and any other mode adds left + above - corner per
// sample. It reads only the workspace border, so fill_neighbours must run first.
void predict_intra(std::uint8_t* ws, int offset, int size, int mode, bool has_above, bool has_left) {
  std::uint8_t* dst = ws + offset;
  const std::uint8_t* top = dst - kBps;
  const int log2 = size == 16 ? 4 : 3;
  switch (mode) {
    case 0: {
      int value;
      int sum_top = 0, sum_left = 0;
      for (int i = 0; i < size; ++i) {
        sum_top += top[i];
        sum_left += dst[i * kBps - 1];
      }
      // The sums always include the border, but only the available sides count. A 16x16 block with
      // both sides uses (sum_top + sum_left + 16) >> 5, with only the top (sum_top + 8) >> 4, and
      // with neither the constant 128.
      if (has_above && has_left) {
        value = (sum_top + sum_left + size) >> (log2 + 1);
      } else if (has_above) {
        value = (sum_top + size / 2) >> log2;
      } else if (has_left) {
        value = (sum_left + size / 2) >> log2;
      } else {
        value = 128;
      }
      for (int y = 0; y < size; ++y) std::memset(dst + y * kBps, value, size);
      break;
    }
    case 1:
      for (int y = 0; y < size; ++y) std::memcpy(dst + y * kBps, top, size);
      break;
    case 2:
      for (int y = 0; y < size; ++y) std::memset(dst + y * kBps, dst[y * kBps - 1], size);
      break;
    default: {
      const int corner = top[-1];
      for (int y = 0; y < size; ++y) {
        const int left = dst[y * kBps - 1];
        // clip8 keeps the gradient in range. Left 200, top 100 and corner 50 give 250; left 250,
        // top 200 and corner 100 give 350, which clips to 255.
        for (int x = 0; x < size; ++x) dst[y * kBps + x] = clip8(left + top[x] - corner);
      }
      break;
    }
  }
}

// Sub-block modes numbered 0 B_DC .. 9 B_HU.
void predict_subblock(std::uint8_t* dst, int mode) {
  // Each sub-block needs eight samples above (four of them above-right), four to the left, and the
  // corner at top[-1]. For sub-blocks on the right edge, the above-right samples come from the
  // copies fill_neighbours places at column 16.
  const std::uint8_t* top = dst - kBps;
  const int a = top[0], b = top[1], c = top[2], dd = top[3], e = top[4], f = top[5], g = top[6], h = top[7];
  const int x = top[-1];
  const int i = dst[-1], j = dst[kBps - 1], k = dst[2 * kBps - 1], l = dst[3 * kBps - 1];
  auto put = [dst](int col, int row, int v) { dst[row * kBps + col] = static_cast<std::uint8_t>(v); };
  switch (mode) {
    case 0: {
      // DC is the rounded mean of the four samples above and the four to the left. There is no
      // fallback for a missing side: at frame edges the fillers written by fill_neighbours are
      // averaged in.
      int dc = 4;
      for (int n = 0; n < 4; ++n) dc += top[n] + dst[n * kBps - 1];
      dc >>= 3;
      for (int row = 0; row < 4; ++row) std::memset(dst + row * kBps, dc, 4);
      break;
    }
    case 1:
      for (int row = 0; row < 4; ++row) {
        const int left = dst[row * kBps - 1];
        for (int col = 0; col < 4; ++col) put(col, row, clip8(left + top[col] - x));
      }
      break;
    case 2: {
      // Vertical with smoothing: each column takes a 1:2:1 average of its above sample and that
      // sample's two neighbours, starting from the corner.
      const std::uint8_t v[4] = {avg3(x, a, b), avg3(a, b, c), avg3(b, c, dd), avg3(c, dd, e)};
      for (int row = 0; row < 4; ++row) std::memcpy(dst + row * kBps, v, 4);
      break;
    }
    case 3: {
      // Horizontal with smoothing; the last row uses l as its own lower neighbour.
      const int v[4] = {avg3(x, i, j), avg3(i, j, k), avg3(j, k, l), avg3(k, l, l)};
      for (int row = 0; row < 4; ++row) std::memset(dst + row * kBps, v[row], 4);
      break;
    }
    case 4:  // LD
      // Each anti-diagonal receives one value here; put takes (col, row).
      put(0, 0, avg3(a, b, c));
      put(1, 0, avg3(b, c, dd)); put(0, 1, avg3(b, c, dd));
      put(2, 0, avg3(c, dd, e)); put(1, 1, avg3(c, dd, e)); put(0, 2, avg3(c, dd, e));
      put(3, 0, avg3(dd, e, f)); put(2, 1, avg3(dd, e, f)); put(1, 2, avg3(dd, e, f)); put(0, 3, avg3(dd, e, f));
      put(3, 1, avg3(e, f, g)); put(2, 2, avg3(e, f, g)); put(1, 3, avg3(e, f, g));
      put(3, 2, avg3(f, g, h)); put(2, 3, avg3(f, g, h));
      put(3, 3, avg3(g, h, h));
      break;
    case 5:  // RD
      put(0, 3, avg3(j, k, l));
      put(1, 3, avg3(i, j, k)); put(0, 2, avg3(i, j, k));
      put(2, 3, avg3(x, i, j)); put(1, 2, avg3(x, i, j)); put(0, 1, avg3(x, i, j));
      put(3, 3, avg3(a, x, i)); put(2, 2, avg3(a, x, i)); put(1, 1, avg3(a, x, i)); put(0, 0, avg3(a, x, i));
      put(3, 2, avg3(b, a, x)); put(2, 1, avg3(b, a, x)); put(1, 0, avg3(b, a, x));
      put(3, 1, avg3(c, b, a)); put(2, 0, avg3(c, b, a));
      put(3, 0, avg3(dd, c, b));
      break;
    case 6:  // VR
      put(0, 0, avg2(x, a)); put(1, 2, avg2(x, a));
      put(1, 0, avg2(a, b)); put(2, 2, avg2(a, b));
      put(2, 0, avg2(b, c)); put(3, 2, avg2(b, c));
      put(3, 0, avg2(c, dd));
      put(0, 3, avg3(k, j, i));
      put(0, 2, avg3(j, i, x));
      put(0, 1, avg3(i, x, a)); put(1, 3, avg3(i, x, a));
      put(1, 1, avg3(x, a, b)); put(2, 3, avg3(x, a, b));
      put(2, 1, avg3(a, b, c)); put(3, 3, avg3(a, b, c));
      put(3, 1, avg3(b, c, dd));
      break;
    case 7:  // VL
      put(0, 0, avg2(a, b));
      put(1, 0, avg2(b, c)); put(0, 2, avg2(b, c));
      put(2, 0, avg2(c, dd)); put(1, 2, avg2(c, dd));
      put(3, 0, avg2(dd, e)); put(2, 2, avg2(dd, e));
      put(0, 1, avg3(a, b, c));
      put(1, 1, avg3(b, c, dd)); put(0, 3, avg3(b, c, dd));
      put(2, 1, avg3(c, dd, e)); put(1, 3, avg3(c, dd, e));
      put(3, 1, avg3(dd, e, f)); put(2, 3, avg3(dd, e, f));
      put(3, 2, avg3(e, f, g));
      put(3, 3, avg3(f, g, h));
      break;
    case 8:  // HD
      put(0, 0, avg2(i, x)); put(2, 1, avg2(i, x));
      put(0, 1, avg2(j, i)); put(2, 2, avg2(j, i));
      put(0, 2, avg2(k, j)); put(2, 3, avg2(k, j));
      put(0, 3, avg2(l, k));
      put(3, 0, avg3(a, b, c));
      put(2, 0, avg3(x, a, b));
      put(1, 0, avg3(i, x, a)); put(3, 1, avg3(i, x, a));
      put(1, 1, avg3(j, i, x)); put(3, 2, avg3(j, i, x));
      put(1, 2, avg3(k, j, i)); put(3, 3, avg3(k, j, i));
      put(1, 3, avg3(l, k, j));
      break;
    default:  // HU
      put(0, 0, avg2(i, j));
      put(2, 0, avg2(j, k)); put(0, 1, avg2(j, k));
      put(2, 1, avg2(k, l)); put(0, 2, avg2(k, l));
      put(1, 0, avg3(i, j, k));
      put(3, 0, avg3(j, k, l)); put(1, 1, avg3(j, k, l));
      put(3, 1, avg3(k, l, l)); put(1, 2, avg3(k, l, l));
      // The lower-right part of HU has no further left samples, so it repeats l.
      put(3, 2, l); put(2, 2, l); put(0, 3, l); put(1, 3, l); put(2, 3, l); put(3, 3, l);
      break;
  }
}

}  // namespace

namespace detail {

// Fixed-point multiplies on plain ints: mul1 is by 20091 / 65536 + 1 and mul2 by 35468 / 65536.
// For example, mul1(100) = 30 + 100 = 130 and mul2(100) = 54.
inline int mul1(int v) { return ((v * 20091) >> 16) + v; }
inline int mul2(int v) { return (v * 35468) >> 16; }
// Truncates to a signed 16-bit value (for example, 40000 becomes -25536), reproducing the lane
// arithmetic of inverse_dct_wrapped.
inline int wrap16(int v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }

// Inverse transform of one 4x4 block of row-major coefficients, added onto a 4x4 area of dst with
// kBps stride. The first pass combines rows 0..3 within each column and the second combines
// columns within each row. With wrap set, every intermediate and output value is truncated to 16
// bits.
void inverse_dct(const std::int16_t* in, std::uint8_t* dst, bool wrap) {
  int tmp[16];
  for (int i = 0; i < 4; ++i) {
    const int a = in[i] + in[8 + i];
    const int b = in[i] - in[8 + i];
    const int c = mul2(in[4 + i]) - mul1(in[12 + i]);
    const int d = mul1(in[4 + i]) + mul2(in[12 + i]);
    tmp[4 * i + 0] = a + d;
    tmp[4 * i + 1] = b + c;
    tmp[4 * i + 2] = b - c;
    tmp[4 * i + 3] = a - d;
  }
  if (wrap) {
    for (int& t : tmp) t = wrap16(t);
  }
  // tmp holds column i's outputs at 4i..4i+3 (rows 0..3); the second pass works along each row.
  for (int row = 0; row < 4; ++row) {
    // The rounding term is added once to each row's DC input, so it reaches all four outputs
    // before the >> 3.
    const int dc = tmp[row] + 4;
    const int a = dc + tmp[8 + row];
    const int b = dc - tmp[8 + row];
    const int c = mul2(tmp[4 + row]) - mul1(tmp[12 + row]);
    const int d = mul1(tmp[4 + row]) + mul2(tmp[12 + row]);
    int out[4] = {a + d, b + c, b - c, a - d};
    std::uint8_t* line = dst + row * kBps;
    for (int col = 0; col < 4; ++col) {
      const int v = wrap ? wrap16(out[col]) : out[col];
      // The shift is arithmetic and the sum is then clipped to 0..255. For example, a residue of
      // -20 >> 3 = -3 on a pixel of 2 gives 0.
      line[col] = clip8(line[col] + (v >> 3));
    }
  }
}

// The same transform with every value in 16-bit lanes, which is what the wrapping variant asks
// for: sums wrap, (x * 20091) >> 16 is a high multiply, and (x * 35468) >> 16 is the high multiply
// by 35468 - 65536 plus x.
void inverse_dct_wrapped(const std::int16_t* in, std::uint8_t* dst) {
  const __m128i k1 = _mm_set1_epi16(20091);
  const __m128i k2 = _mm_set1_epi16(-30068);
  auto m1 = [&](__m128i x) { return _mm_add_epi16(_mm_mulhi_epi16(x, k1), x); };
  auto m2 = [&](__m128i x) { return _mm_add_epi16(_mm_mulhi_epi16(x, k2), x); };
  // Rows 0..3 of the block, four values each, two rows per register.
  const __m128i in01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i in23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
  // r1 and r3 move rows 1 and 3 into the low four lanes. The upper lanes carry duplicates that
  // only feed results that are never stored.
  const __m128i r0 = in01, r1 = _mm_unpackhi_epi64(in01, in01), r2 = in23, r3 = _mm_unpackhi_epi64(in23, in23);
  // Vertical pass on the four columns at once (low four lanes).
  const __m128i a = _mm_add_epi16(r0, r2), b = _mm_sub_epi16(r0, r2);
  const __m128i c = _mm_sub_epi16(m2(r1), m1(r3)), d = _mm_add_epi16(m1(r1), m2(r3));
  // Outputs by row: t0 = a + d (row 0), t1 = b + c, t2 = b - c, t3 = a - d; each holds columns 0..3.
  const __m128i t0 = _mm_add_epi16(a, d), t1 = _mm_add_epi16(b, c), t2 = _mm_sub_epi16(b, c), t3 = _mm_sub_epi16(a, d);
  // Transpose the 4 x 4 so that each register holds one column position across the four rows.
  const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpacklo_epi16(t2, t3);
  // After these unpacks, col01 holds columns 0 and 1 across rows 0..3, and col23 holds columns 2
  // and 3.
  const __m128i col01 = _mm_unpacklo_epi32(u0, u1), col23 = _mm_unpackhi_epi32(u0, u1);
  const __m128i x0 = col01, x1 = _mm_unpackhi_epi64(col01, col01), x2 = col23, x3 = _mm_unpackhi_epi64(col23, col23);
  // Horizontal pass: lane r works on output row r.
  const __m128i dc = _mm_add_epi16(x0, _mm_set1_epi16(4));
  const __m128i ha = _mm_add_epi16(dc, x2), hb = _mm_sub_epi16(dc, x2);
  const __m128i hc = _mm_sub_epi16(m2(x1), m1(x3)), hd = _mm_add_epi16(m1(x1), m2(x3));
  // The final >> 3 is arithmetic on the 16-bit sums, which matches inverse_dct with wrap set.
  const __m128i o0 = _mm_srai_epi16(_mm_add_epi16(ha, hd), 3), o1 = _mm_srai_epi16(_mm_add_epi16(hb, hc), 3);
  const __m128i o2 = _mm_srai_epi16(_mm_sub_epi16(hb, hc), 3), o3 = _mm_srai_epi16(_mm_sub_epi16(ha, hd), 3);
  // o_k lane r is output (row r, column k); transpose back to rows.
  const __m128i w0 = _mm_unpacklo_epi16(o0, o1), w1 = _mm_unpacklo_epi16(o2, o3);
  const __m128i rows01 = _mm_unpacklo_epi32(w0, w1), rows23 = _mm_unpackhi_epi32(w0, w1);
  const __m128i zero = _mm_setzero_si128();
  // Widens four pixels to 16 bits, adds the residue, and packs back with unsigned saturation,
  // which clamps to 0..255 like clip8. memcpy moves the 4 bytes without a misaligned 32-bit
  // access.
  auto add_row = [&](std::uint8_t* line, __m128i residue) {
    std::int32_t pixels;
    std::memcpy(&pixels, line, 4);
    const __m128i p = _mm_unpacklo_epi8(_mm_cvtsi32_si128(pixels), zero);
    const __m128i sum = _mm_packus_epi16(_mm_add_epi16(p, residue), zero);
    pixels = _mm_cvtsi128_si32(sum);
    std::memcpy(line, &pixels, 4);
  };
  add_row(dst, rows01);
  add_row(dst + kBps, _mm_unpackhi_epi64(rows01, rows01));
  add_row(dst + 2 * kBps, rows23);
  add_row(dst + 3 * kBps, _mm_unpackhi_epi64(rows23, rows23));
}

}  // namespace detail

namespace {

using detail::inverse_dct;
using detail::inverse_dct_wrapped;

// DC-only residue: one rounded value is added to all 16 pixels. For example, in[0] = 20 gives (20
// + 4) >> 3 = 3.
void add_dc(const std::int16_t* in, std::uint8_t* dst) {
  const int dc = (in[0] + 4) >> 3;
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) dst[row * kBps + col] = clip8(dst[row * kBps + col] + dc);
  }
}

// Inverse Walsh-Hadamard transform of the 16 Y2 values. Each result becomes element 0, the DC, of
// one of the 16 luma blocks; the blocks are stored 16 coefficients apart in raster order.
void inverse_wht(const std::int16_t* in, std::int16_t* coefficients) {
  int tmp[16];
  for (int i = 0; i < 4; ++i) {
    const int a1 = in[i] + in[12 + i];
    const int b1 = in[4 + i] + in[8 + i];
    const int c1 = in[4 + i] - in[8 + i];
    const int d1 = in[i] - in[12 + i];
    tmp[i] = a1 + b1;
    tmp[4 + i] = c1 + d1;
    tmp[8 + i] = a1 - b1;
    tmp[12 + i] = d1 - c1;
  }
  for (int i = 0; i < 4; ++i) {
    const int a1 = tmp[4 * i] + tmp[4 * i + 3];
    const int b1 = tmp[4 * i + 1] + tmp[4 * i + 2];
    const int c1 = tmp[4 * i + 1] - tmp[4 * i + 2];
    const int d1 = tmp[4 * i] - tmp[4 * i + 3];
    // +3 >> 3 rounds the result. With only a DC input, every output equals (dc + 3) >> 3, which is
    // the shortcut decode_macroblock takes when count <= 1.
    coefficients[16 * (4 * i + 0)] = static_cast<std::int16_t>((a1 + b1 + 3) >> 3);
    coefficients[16 * (4 * i + 1)] = static_cast<std::int16_t>((c1 + d1 + 3) >> 3);
    coefficients[16 * (4 * i + 2)] = static_cast<std::int16_t>((a1 - b1 + 3) >> 3);
    coefficients[16 * (4 * i + 3)] = static_cast<std::int16_t>((d1 - c1 + 3) >> 3);
  }
}

// ---------------------------------------------------------------------------------------------
// Coefficients and macroblocks

constexpr std::uint8_t kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// Probability band for each coefficient position. The 17th entry lets decode_coefficients form the
// next pointer after position 15 without reading past the table.
constexpr std::uint8_t kBands[17] = {0, 1, 2, 3, 6, 4, 5, 6, 6, 6, 6, 6, 6, 6, 6, 7, 0};
// Extra-bit probabilities for the four large-value categories, each list ending at 0. The number
// of entries is the number of extra bits: 3, 4, 5 and 11.
constexpr std::uint8_t kCat3[] = {173, 148, 140, 0};
constexpr std::uint8_t kCat4[] = {176, 155, 140, 135, 0};
constexpr std::uint8_t kCat5[] = {180, 157, 141, 134, 130, 0};
constexpr std::uint8_t kCat6[] = {254, 254, 243, 230, 196, 177, 153, 140, 133, 130, 129, 0};
// Indexed by the category 0..3 built from two bits in decode_coefficients.
constexpr const std::uint8_t* kCategories[4] = {kCat3, kCat4, kCat5, kCat6};

// Sub-block mode tree: positive entries point to the next node pair, others are negated leaves.
constexpr std::int8_t kSubblockModeTree[18] = {0, 2, -1, 4, -2, 6, 8, 12, -3, 10, -5, -6, -4, 14, -7, 16, -8, -9};

}  // namespace

// Reads one block's tokens starting at position n (0, or 1 for luma blocks whose DC comes from Y2)
// and stores dequantised values at their zigzag positions in out. It returns the position after
// the last coded coefficient, or n itself when the first token is end-of-block. out must be zeroed
// beforehand, since uncoded positions are not written.
int decode_coefficients(BoolState& partition, const std::uint8_t (*probs)[3][11], int context, int dc_factor,
                        int ac_factor, int n, std::int16_t* out) {
  // A local copy keeps the decoder's state in registers; the output stores cannot alias it.
  BoolState br = partition;
  // The destructor copies the local state back into partition on every return path.
  struct WriteBack {
    BoolState& to;
    BoolState& from;
    ~WriteBack() { to = from; }
  } write_back{partition, br};
  // probs is indexed by band, then by context 0..2, then by tree node. The context is the
  // neighbour count for the first token and the size of the previous value afterwards.
  const std::uint8_t* p = probs[kBands[n]][context];
  while (n < 16) {
    if (!br.read_bool(p[0])) return n;
    // A run of zeros advances n with context 0 and no further end-of-block check; reaching 16 ends
    // the block.
    while (!br.read_bool(p[1])) {
      ++n;
      if (n == 16) return 16;
      p = probs[kBands[n]][0];
    }
    int value;
    int next_context;
    if (!br.read_bool(p[2])) {
      value = 1;
      next_context = 1;
    } else {
      if (!br.read_bool(p[3])) {
        // Value ranges by branch are 2, 3..4, 5..6 and 7..10. The probabilities 159, 165 and 145
        // are fixed rather than read from the header.
        value = !br.read_bool(p[4]) ? 2 : 3 + br.read_bool(p[5]);
      } else if (!br.read_bool(p[6])) {
        value = !br.read_bool(p[7]) ? 5 + br.read_bool(159) : 7 + 2 * br.read_bool(165) + br.read_bool(145);
      } else {
        const int bit1 = br.read_bool(p[8]);
        const int bit0 = br.read_bool(p[9 + bit1]);
        const int category = 2 * bit1 + bit0;
        int extra = 0;
        for (const std::uint8_t* t = kCategories[category]; *t; ++t) extra = 2 * extra + br.read_bool(*t);
        // Large values are 3 + (8 << category) plus the extra bits. Category 0 spans 11..18, 1
        // spans 19..34, 2 spans 35..66, and 3 spans 67..2114.
        value = extra + 3 + (8 << category);
      }
      next_context = 2;
    }
    const int sign = br.read_sign();
    // Position 0 uses the DC factor and every other position the AC factor. For example, value 3
    // with the sign set and ac_factor 20 stores -60.
    const int v = (sign ? -value : value) * (n == 0 ? dc_factor : ac_factor);
    // Going through uint16 truncates the product to 16 bits without an out-of-range signed
    // conversion.
    out[kZigzag[n]] = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
    ++n;
    p = probs[kBands[n]][next_context];
  }
  return 16;
}

namespace {

// Chooses the residue path: 3 for four or more coded positions (SIMD transform), 2 for two or
// three (scalar), 1 when only a non-zero DC is present, and 0 for nothing. For luma blocks under
// Y2, count can be 1 with no tokens, and block[0] then holds the Y2-derived DC.
inline std::uint8_t block_kind(int count, const std::int16_t* block) {
  return count >= 4 ? 3 : count >= 2 ? 2 : block[0] != 0 ? 1 : 0;
}

// Fills the workspace border for the macroblock at (mb_x, mb_y). Above samples come from top_rows
// and left samples from the reconstructed macroblock to the left in the planes. At frame edges
// fixed fillers are used: 127 above the first row, and 129 left of the first column and at the
// corner of later rows.
void fill_neighbours(Vp8Decoder& d, bool bpred) {
  std::uint8_t* ws = d.workspace;
  const std::uint64_t mx = d.mb_x, my = d.mb_y;
  if (my == 0) {
    std::memset(ws + kYOffset - kBps - 1, 127, 21);
    std::memset(ws + kUOffset - kBps - 1, 127, 9);
    std::memset(ws + kVOffset - kBps - 1, 127, 9);
  } else {
    const std::uint8_t* ty = d.top_rows[0].data() + 16 * mx;
    const std::uint8_t* tu = d.top_rows[1].data() + 8 * mx;
    const std::uint8_t* tv = d.top_rows[2].data() + 8 * mx;
    std::memcpy(ws + kYOffset - kBps, ty, 16);
    std::memcpy(ws + kUOffset - kBps, tu, 8);
    std::memcpy(ws + kVOffset - kBps, tv, 8);
    // The four above-right luma samples come from the next column's saved row; in the last column
    // they repeat the last above sample.
    if (mx + 1 < d.mb_width) {
      std::memcpy(ws + kYOffset - kBps + 16, ty + 16, 4);
    } else {
      std::memset(ws + kYOffset - kBps + 16, ty[15], 4);
    }
    if (mx == 0) {
      ws[kYOffset - kBps - 1] = ws[kUOffset - kBps - 1] = ws[kVOffset - kBps - 1] = 129;
    } else {
      ws[kYOffset - kBps - 1] = ty[-1];
      ws[kUOffset - kBps - 1] = tu[-1];
      ws[kVOffset - kBps - 1] = tv[-1];
    }
  }
  if (mx == 0) {
    for (int r = 0; r < 16; ++r) ws[kYOffset + r * kBps - 1] = 129;
    for (int r = 0; r < 8; ++r) ws[kUOffset + r * kBps - 1] = ws[kVOffset + r * kBps - 1] = 129;
  } else {
    const std::uint8_t* ly = d.luma.data() + 16 * my * d.luma_stride + 16 * mx - 1;
    for (int r = 0; r < 16; ++r) ws[kYOffset + r * kBps - 1] = ly[r * d.luma_stride];
    const std::uint8_t* lu = d.chroma_u.data() + 8 * my * d.chroma_stride + 8 * mx - 1;
    const std::uint8_t* lv = d.chroma_v.data() + 8 * my * d.chroma_stride + 8 * mx - 1;
    for (int r = 0; r < 8; ++r) {
      ws[kUOffset + r * kBps - 1] = lu[r * d.chroma_stride];
      ws[kVOffset + r * kBps - 1] = lv[r * d.chroma_stride];
    }
  }
  if (bpred) {
    // Sub-blocks in the right column of rows 1..3 read above-right samples from column 16 of the
    // row above them. The macroblock's own above-right samples are copied there for rows 4, 8 and
    // 12.
    for (int r = 4; r <= 12; r += 4) std::memcpy(ws + kYOffset + (r - 1) * kBps + 16, ws + kYOffset - kBps + 16, 4);
  }
}

// Reads one macroblock's modes from the mode partition and its coefficients from its row's token
// partition, and records its filter strength. It then reconstructs the macroblock in the workspace
// and writes it to the planes and next_top_rows. Mode and non-zero contexts carry across calls, so
// macroblocks must be decoded in raster order.
std::expected<void, WebpError> decode_macroblock(Vp8Decoder& d) {
  BoolDecoder& br = d.mode_partition;
  const std::uint64_t mx = d.mb_x, my = d.mb_y;
  if (mx == 0) {
    // Every byte of the new rows is written by this row's macroblocks before anything reads it.
    d.luma.resize(16 * (my + 1) * d.luma_stride);
    d.chroma_u.resize(8 * (my + 1) * d.chroma_stride);
    d.chroma_v.resize(8 * (my + 1) * d.chroma_stride);
  }
  int segment = 0;
  if (d.update_segment_map) {
    // Segment tree: the first bit picks the pair 0..1 or 2..3, and a second bit with its own
    // probability picks within that pair.
    segment = !br.read_bool(d.segment_probs[0]) ? br.read_bool(d.segment_probs[1])
                                                 : 2 + br.read_bool(d.segment_probs[2]);
  }
  const bool skip = d.has_skip_prob ? br.read_bool(d.skip_prob) : false;
  std::uint8_t* top_modes = d.top_modes.data() + 4 * mx;
  std::uint8_t sub_modes[16];
  int luma_mode = 0;
  // A 0 bit selects per-sub-block prediction and a 1 bit whole-block luma prediction.
  const bool bpred = !br.read_bool(145);
  if (bpred) {
    for (int y = 0; y < 4; ++y) {
      int left = d.left_modes[y];
      for (int x = 0; x < 4; ++x) {
        // Each mode's probabilities depend on the modes above and to the left, so top_modes[x] and
        // left are updated as soon as each mode is decoded.
        const std::uint8_t* prob = detail::kSubblockModeProbs[top_modes[x]][left];
        // Walking the tree: a first bit 0 reads entry 0, which is 0, giving mode 0. Bits 1 then 0
        // read entry 1 (2) and then entry 2 (-1), giving mode 1.
        int i = kSubblockModeTree[br.read_bool(prob[0])];
        while (i > 0) i = kSubblockModeTree[i + br.read_bool(prob[i >> 1])];
        const int mode = -i;
        top_modes[x] = static_cast<std::uint8_t>(mode);
        sub_modes[4 * y + x] = static_cast<std::uint8_t>(mode);
        left = mode;
      }
      d.left_modes[y] = static_cast<std::uint8_t>(left);
    }
  } else {
    if (!br.read_bool(156)) {
      luma_mode = br.read_bool(163) ? 1 : 0;
    } else {
      luma_mode = br.read_bool(128) ? 3 : 2;
    }
    // Whole-block luma modes are stored as the matching sub-block modes so that a later
    // sub-block-predicted neighbour still has a context.
    static constexpr std::uint8_t kAsSubblock[4] = {0, 2, 3, 1};
    std::memset(top_modes, kAsSubblock[luma_mode], 4);
    std::memset(d.left_modes, kAsSubblock[luma_mode], 4);
  }
  int chroma_mode;
  if (!br.read_bool(142)) {
    chroma_mode = 0;
  } else if (!br.read_bool(114)) {
    chroma_mode = 1;
  } else {
    chroma_mode = br.read_bool(183) ? 3 : 2;
  }

  // Rows go to token partitions in turn; with 4 partitions, row 6 uses partition 2.
  BoolDecoder& tokens = d.token_partitions[my & (d.token_partitions.size() - 1)];
  std::uint8_t kinds[24] = {};
  // Context layout, 9 flags per column and the same on the left: 0..3 luma, 4..5 U, 6..7 V, 8 Y2.
  std::uint8_t* top_nz = d.top_nonzero.data() + 9 * mx;
  std::uint8_t* left_nz = d.left_nonzero;
  bool has_coefficients = false;
  if (skip) {
    std::memset(top_nz, 0, 8);
    std::memset(left_nz, 0, 8);
    // The Y2 context is cleared only when this macroblock would have had a Y2 block. A
    // sub-block-predicted skip leaves it for the next whole-block macroblock.
    if (!bpred) top_nz[8] = left_nz[8] = 0;
  } else {
    std::int16_t* coeffs = d.coefficients;
    // decode_coefficients writes only coded positions, so the whole buffer is cleared first.
    std::memset(coeffs, 0, sizeof d.coefficients);
    const SegmentDequant& q = d.dequant[segment];
    int first = 0;
    int luma_type = 3;
    if (!bpred) {
      std::int16_t dc[16] = {};
      const int count = decode_coefficients(tokens, d.token_probs[1], top_nz[8] + left_nz[8], q.y2_dc, q.y2_ac, 0, dc);
      top_nz[8] = left_nz[8] = count > 0;
      // With at most one coded Y2 value, the full transform reduces to spreading (dc[0] + 3) >> 3
      // into every luma DC.
      if (count > 1) {
        inverse_wht(dc, coeffs);
      } else {
        const auto v = static_cast<std::int16_t>((dc[0] + 3) >> 3);
        for (int b = 0; b < 16; ++b) coeffs[16 * b] = v;
      }
      // Luma blocks then start at position 1 and use table 0 instead of table 3.
      first = 1;
      luma_type = 0;
    }
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        std::int16_t* block = coeffs + 16 * (4 * y + x);
        const int count = decode_coefficients(tokens, d.token_probs[luma_type], left_nz[y] + top_nz[x], q.y1_dc,
                                              q.y1_ac, first, block);
        // A flag is set when any token was coded past the start position; it feeds the context of
        // the next blocks.
        left_nz[y] = top_nz[x] = count > first;
        kinds[4 * y + x] = block_kind(count, block);
      }
    }
    for (int plane = 0; plane < 2; ++plane) {
      for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
          // Chroma blocks follow luma: indices 16..19 for U and 20..23 for V, each a 2x2
          // arrangement.
          const int index = 16 + 4 * plane + 2 * y + x;
          std::int16_t* block = coeffs + 16 * index;
          const int context = top_nz[4 + 2 * plane + x] + left_nz[4 + 2 * plane + y];
          const int count = decode_coefficients(tokens, d.token_probs[2], context, q.uv_dc, q.uv_ac, 0, block);
          top_nz[4 + 2 * plane + x] = left_nz[4 + 2 * plane + y] = count > 0;
          kinds[index] = block_kind(count, block);
        }
      }
    }
    // Any coded block turns on inner-edge filtering below.
    for (auto k : kinds) has_coefficients = has_coefficients || k > 0;
  }
  // The token partition's end is checked once per macroblock, after all its blocks.
  if (tokens.eof) return lossy_error("token partition is truncated");
  if (d.filter_type != 0) {
    // The precomputed strength is copied so the inner flag can be set for this macroblock alone.
    // row_filter_info is then used by filter_macroblock in phase 1.
    FilterStrength f = d.filter_strengths[segment][bpred ? 1 : 0];
    f.inner = f.inner || has_coefficients;
    d.row_filter_info[mx] = f;
  }

  // Reconstruction.
  fill_neighbours(d, bpred);
  std::uint8_t* ws = d.workspace;
  const std::int16_t* coeffs = d.coefficients;
  auto residue = [&](int block, std::uint8_t* dst) {
    switch (kinds[block]) {
      case 1: add_dc(coeffs + 16 * block, dst); break;
      case 2: inverse_dct(coeffs + 16 * block, dst, false); break;
      case 3: inverse_dct_wrapped(coeffs + 16 * block, dst); break;
      default: break;
    }
  };
  if (bpred) {
    for (int b = 0; b < 16; ++b) {
      // Sub-blocks are predicted and reconstructed one at a time in raster order, since each one
      // predicts from already reconstructed neighbours.
      std::uint8_t* dst = ws + kYOffset + (b >> 2) * 4 * kBps + (b & 3) * 4;
      predict_subblock(dst, sub_modes[b]);
      residue(b, dst);
    }
  } else {
    // has_above and has_left stop DC prediction from averaging the frame-edge fillers.
    predict_intra(ws, kYOffset, 16, luma_mode, my > 0, mx > 0);
    for (int b = 0; b < 16; ++b) residue(b, ws + kYOffset + (b >> 2) * 4 * kBps + (b & 3) * 4);
  }
  for (int plane = 0; plane < 2; ++plane) {
    const int offset = plane == 0 ? kUOffset : kVOffset;
    predict_intra(ws, offset, 8, chroma_mode, my > 0, mx > 0);
    const int first = 16 + 4 * plane;
    bool full = false;
    // If any block of a plane needs a full transform, all four blocks use the SIMD transform. A
    // block with no coefficients is all zeros and adds nothing.
    for (int b = 0; b < 4; ++b) full = full || kinds[first + b] >= 2;
    for (int b = 0; b < 4; ++b) {
      std::uint8_t* dst = ws + offset + (b >> 1) * 4 * kBps + (b & 1) * 4;
      if (full) {
        inverse_dct_wrapped(coeffs + 16 * (first + b), dst);
      } else if (kinds[first + b] == 1) {
        add_dc(coeffs + 16 * (first + b), dst);
      }
    }
  }
  std::uint8_t* py = d.luma.data() + 16 * my * d.luma_stride + 16 * mx;
  for (int r = 0; r < 16; ++r) std::memcpy(py + r * d.luma_stride, ws + kYOffset + r * kBps, 16);
  std::uint8_t* pu = d.chroma_u.data() + 8 * my * d.chroma_stride + 8 * mx;
  std::uint8_t* pv = d.chroma_v.data() + 8 * my * d.chroma_stride + 8 * mx;
  for (int r = 0; r < 8; ++r) {
    std::memcpy(pu + r * d.chroma_stride, ws + kUOffset + r * kBps, 8);
    std::memcpy(pv + r * d.chroma_stride, ws + kVOffset + r * kBps, 8);
  }
  // The bottom lines are saved before filtering, so the next row predicts from unfiltered samples
  // even though phase 1 later changes the pixels above it.
  std::memcpy(d.next_top_rows[0].data() + 16 * mx, ws + kYOffset + 15 * kBps, 16);
  std::memcpy(d.next_top_rows[1].data() + 8 * mx, ws + kUOffset + 7 * kBps, 8);
  std::memcpy(d.next_top_rows[2].data() + 8 * mx, ws + kVOffset + 7 * kBps, 8);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Loop filter

inline int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Adjusts only p0 and q0 across an edge, with step s between samples.
inline void common_adjust(std::uint8_t* q, std::ptrdiff_t s) {
  const int p1 = q[-2 * s], p0 = q[-s], q0 = q[0], q1 = q[s];
  // Example: p1 = 60, p0 = 50, q0 = 70 and q1 = 80 give a = 60 - 20 = 40. Then a1 = 44 >> 3 = 5
  // and a2 = 43 >> 3 = 5, so p0 becomes 55 and q0 becomes 65.
  const int a = 3 * (q0 - p0) + clamp_int(p1 - q1, -128, 127);
  const int a1 = clamp_int((a + 4) >> 3, -16, 15);
  const int a2 = clamp_int((a + 3) >> 3, -16, 15);
  q[-s] = clip8(p0 + a2);
  q[0] = clip8(q0 - a1);
}

// The inner-edge and macroblock-edge rules for one position: what each lane of filter_lanes
// computes, kept as its plain statement.
[[maybe_unused]] inline void subblock_edge(std::uint8_t* q, std::ptrdiff_t s) {
  const int p1 = q[-2 * s], p0 = q[-s], q0 = q[0], q1 = q[s];
  const int a = 3 * (q0 - p0);
  const int a1 = clamp_int((a + 4) >> 3, -16, 15);
  const int a2 = clamp_int((a + 3) >> 3, -16, 15);
  const int a3 = (a1 + 1) >> 1;
  q[-2 * s] = clip8(p1 + a3);
  q[-s] = clip8(p0 + a2);
  q[0] = clip8(q0 - a1);
  q[s] = clip8(q1 - a3);
}

[[maybe_unused]] inline void macroblock_edge(std::uint8_t* q, std::ptrdiff_t s) {
  const int p2 = q[-3 * s], p1 = q[-2 * s], p0 = q[-s], q0 = q[0], q1 = q[s], q2 = q[2 * s];
  const int w = clamp_int(3 * (q0 - p0) + clamp_int(p1 - q1, -128, 127), -128, 127);
  const int a1 = (27 * w + 63) >> 7;
  const int a2 = (18 * w + 63) >> 7;
  const int a3 = (9 * w + 63) >> 7;
  q[-3 * s] = clip8(p2 + a3);
  q[-2 * s] = clip8(p1 + a2);
  q[-s] = clip8(p0 + a1);
  q[0] = clip8(q0 - a1);
  q[s] = clip8(q1 - a2);
  q[2 * s] = clip8(q2 - a3);
}

// Simple filter on count positions along an edge. A position changes only when 4 * |p0 - q0| + |p1
// - q1| <= 2 * e + 1.
void simple_filter_edge(std::uint8_t* q, std::ptrdiff_t across, std::ptrdiff_t along, int count, int e) {
  const int t = 2 * e + 1;
  for (int i = 0; i < count; ++i, q += along) {
    if (4 * std::abs(q[-across] - q[0]) + std::abs(q[-2 * across] - q[across]) <= t) common_adjust(q, across);
  }
}

// The normal filter on 8 positions at once, in 16-bit lanes (every intermediate value fits). `v`
// holds p3, p2, p1, p0, q0, q1, q2, q3 for the 8 positions; p2 .. q2 are replaced. The results
// are those of the per-position rules above; SSE2 is part of every x86-64 processor.
inline __m128i abs_diff(__m128i a, __m128i b) { return _mm_max_epi16(_mm_sub_epi16(a, b), _mm_sub_epi16(b, a)); }
inline __m128i clamp_lanes(__m128i v, short lo, short hi) {
  return _mm_min_epi16(_mm_max_epi16(v, _mm_set1_epi16(lo)), _mm_set1_epi16(hi));
}
// Picks per lane using a mask that is all ones or all zeros, as produced by the compare
// intrinsics.
inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// A lane is filtered only when its edge difference is within t and every interior step is within
// interior. Where the p1-p0 or q1-q0 step exceeds hev, only p0 and q0 change, by the common
// adjustment. Otherwise macroblock edges spread 27, 18 and 9 parts of w over three samples per
// side, and inner edges adjust two samples per side.
void filter_lanes(__m128i* v, int t, int interior, int hev, bool macroblock) {
  const __m128i p3 = v[0], p2 = v[1], p1 = v[2], p0 = v[3], q0 = v[4], q1 = v[5], q2 = v[6], q3 = v[7];
  const __m128i limit_i = _mm_set1_epi16(static_cast<short>(interior));
  const __m128i dp1p0 = abs_diff(p1, p0), dq1q0 = abs_diff(q1, q0);
  const __m128i edge = _mm_add_epi16(_mm_slli_epi16(abs_diff(p0, q0), 2), abs_diff(p1, q1));
  __m128i over = _mm_cmpgt_epi16(edge, _mm_set1_epi16(static_cast<short>(t)));
  __m128i inner_max = _mm_max_epi16(_mm_max_epi16(abs_diff(p3, p2), abs_diff(p2, p1)),
                                    _mm_max_epi16(_mm_max_epi16(dp1p0, abs_diff(q3, q2)),
                                                  _mm_max_epi16(abs_diff(q2, q1), dq1q0)));
  over = _mm_or_si128(over, _mm_cmpgt_epi16(inner_max, limit_i));
  // filter is the complement of over, made by xor with all ones.
  const __m128i filter = _mm_xor_si128(over, _mm_set1_epi16(-1));
  const __m128i hev_limit = _mm_set1_epi16(static_cast<short>(hev));
  const __m128i high = _mm_or_si128(_mm_cmpgt_epi16(dp1p0, hev_limit), _mm_cmpgt_epi16(dq1q0, hev_limit));

  const __m128i three_d = _mm_mullo_epi16(_mm_sub_epi16(q0, p0), _mm_set1_epi16(3));
  const __m128i ac = _mm_add_epi16(three_d, clamp_lanes(_mm_sub_epi16(p1, q1), -128, 127));
  const __m128i c1 = clamp_lanes(_mm_srai_epi16(_mm_add_epi16(ac, _mm_set1_epi16(4)), 3), -16, 15);
  const __m128i c2 = clamp_lanes(_mm_srai_epi16(_mm_add_epi16(ac, _mm_set1_epi16(3)), 3), -16, 15);
  __m128i n_p2 = p2, n_p1, n_p0, n_q0, n_q1, n_q2 = q2;
  if (macroblock) {
    const __m128i w = clamp_lanes(ac, -128, 127);
    const __m128i r63 = _mm_set1_epi16(63);
    const __m128i m1 = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(w, _mm_set1_epi16(27)), r63), 7);
    const __m128i m2 = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(w, _mm_set1_epi16(18)), r63), 7);
    const __m128i m3 = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(w, _mm_set1_epi16(9)), r63), 7);
    n_p0 = _mm_add_epi16(p0, select(high, c2, m1));
    n_q0 = _mm_sub_epi16(q0, select(high, c1, m1));
    n_p1 = _mm_add_epi16(p1, _mm_andnot_si128(high, m2));
    n_q1 = _mm_sub_epi16(q1, _mm_andnot_si128(high, m2));
    n_p2 = _mm_add_epi16(p2, _mm_andnot_si128(high, m3));
    n_q2 = _mm_sub_epi16(q2, _mm_andnot_si128(high, m3));
  } else {
    // The inner-edge path for low-variance lanes uses 3 * (q0 - p0) alone, without the p1 - q1
    // term.
    const __m128i s1 = clamp_lanes(_mm_srai_epi16(_mm_add_epi16(three_d, _mm_set1_epi16(4)), 3), -16, 15);
    const __m128i s2 = clamp_lanes(_mm_srai_epi16(_mm_add_epi16(three_d, _mm_set1_epi16(3)), 3), -16, 15);
    const __m128i s3 = _mm_srai_epi16(_mm_add_epi16(s1, _mm_set1_epi16(1)), 1);
    n_p0 = _mm_add_epi16(p0, select(high, c2, s2));
    n_q0 = _mm_sub_epi16(q0, select(high, c1, s1));
    n_p1 = _mm_add_epi16(p1, _mm_andnot_si128(high, s3));
    n_q1 = _mm_sub_epi16(q1, _mm_andnot_si128(high, s3));
  }
  const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(255);
  // Results are clamped to 0..255 before masking, and lanes that are not filtered keep their old
  // values.
  auto finish = [&](__m128i n, __m128i old) { return select(filter, _mm_min_epi16(_mm_max_epi16(n, zero), top), old); };
  v[1] = finish(n_p2, p2);
  v[2] = finish(n_p1, p1);
  v[3] = finish(n_p0, p0);
  v[4] = finish(n_q0, q0);
  v[5] = finish(n_q1, q1);
  v[6] = finish(n_q2, q2);
}

// Transposes eight rows of eight 16-bit values in place.
void transpose8(__m128i* r) {
  const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  r[0] = _mm_unpacklo_epi64(b0, b4);
  r[1] = _mm_unpackhi_epi64(b0, b4);
  r[2] = _mm_unpacklo_epi64(b1, b5);
  r[3] = _mm_unpackhi_epi64(b1, b5);
  r[4] = _mm_unpacklo_epi64(b2, b6);
  r[5] = _mm_unpackhi_epi64(b2, b6);
  r[6] = _mm_unpacklo_epi64(b3, b7);
  r[7] = _mm_unpackhi_epi64(b3, b7);
}

// Loads 8 bytes widened to 16-bit lanes; store8 packs them back with unsigned saturation.
inline __m128i load8(const std::uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
inline void store8(std::uint8_t* p, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
}

// `s` is the step across the edge and `along` the step to the next position: (stride, 1) for a
// horizontal edge, whose samples lie in rows, or (1, stride) for a vertical one, whose eight
// samples of one position lie in one row and are transposed into lanes.
void normal_filter_edge(std::uint8_t* q, std::ptrdiff_t s, std::ptrdiff_t along, int count, int e, int interior,
                        int hev, bool macroblock) {
  // count is 16 or 8, so the loop handles one or two groups of eight positions.
  const int t = 2 * e + 1;
  for (int start = 0; start < count; start += 8, q += 8 * along) {
    __m128i v[8];
    if (along == 1) {
      // For a horizontal edge, row k - 4 relative to the edge fills one register, from p3 at -4 to
      // q3 at +3. Only rows -3..+2 can change, so only those are stored.
      for (int k = 0; k < 8; ++k) v[k] = load8(q + (k - 4) * s);
      filter_lanes(v, t, interior, hev, macroblock);
      for (int k = 1; k < 7; ++k) store8(q + (k - 4) * s, v[k]);
    } else {
      // For a vertical edge, each row is loaded from 4 samples left of the edge. After the
      // transpose, register k holds sample k of all eight rows; the second transpose restores rows
      // before all 8 bytes per row are written back.
      for (int i = 0; i < 8; ++i) v[i] = load8(q + i * along - 4);
      transpose8(v);
      filter_lanes(v, t, interior, hev, macroblock);
      transpose8(v);
      for (int i = 0; i < 8; ++i) store8(q + i * along - 4, v[i]);
    }
  }
}

// Filters the macroblock at (mb_x, mb_y) in the planes, in this order: left edge, inner vertical
// edges, top edge, inner horizontal edges. Macroblocks on the frame edge skip the outer edge on
// that side. Pixels of the macroblocks above and to the left are changed, so filtering runs in
// raster order after the whole row is reconstructed.
void filter_macroblock(Vp8Decoder& d) {
  const FilterStrength& f = d.row_filter_info[d.mb_x];
  if (f.limit == 0) return;
  const std::uint64_t mx = d.mb_x, my = d.mb_y;
  const std::ptrdiff_t ys = static_cast<std::ptrdiff_t>(d.luma_stride);
  const std::ptrdiff_t cs = static_cast<std::ptrdiff_t>(d.chroma_stride);
  std::uint8_t* y = d.luma.data() + 16 * my * d.luma_stride + 16 * mx;
  std::uint8_t* u = d.chroma_u.data() + 8 * my * d.chroma_stride + 8 * mx;
  std::uint8_t* v = d.chroma_v.data() + 8 * my * d.chroma_stride + 8 * mx;
  const int limit = f.limit;
  if (d.filter_type == 1) {
    // Outer edges use a limit 4 higher than inner edges; the simple filter processes luma only.
    if (mx > 0) simple_filter_edge(y, 1, ys, 16, limit + 4);
    if (f.inner) {
      for (int x = 4; x < 16; x += 4) simple_filter_edge(y + x, 1, ys, 16, limit);
    }
    if (my > 0) simple_filter_edge(y, ys, 1, 16, limit + 4);
    if (f.inner) {
      for (int r = 4; r < 16; r += 4) simple_filter_edge(y + r * ys, ys, 1, 16, limit);
    }
    return;
  }
  const int il = f.interior_limit, hev = f.hev_threshold;
  if (mx > 0) {
    normal_filter_edge(y, 1, ys, 16, limit + 4, il, hev, true);
    normal_filter_edge(u, 1, cs, 8, limit + 4, il, hev, true);
    normal_filter_edge(v, 1, cs, 8, limit + 4, il, hev, true);
  }
  if (f.inner) {
    for (int x = 4; x < 16; x += 4) normal_filter_edge(y + x, 1, ys, 16, limit, il, hev, false);
    // Chroma has a single inner edge: column 4 here and row 4 below.
    normal_filter_edge(u + 4, 1, cs, 8, limit, il, hev, false);
    normal_filter_edge(v + 4, 1, cs, 8, limit, il, hev, false);
  }
  if (my > 0) {
    normal_filter_edge(y, ys, 1, 16, limit + 4, il, hev, true);
    normal_filter_edge(u, cs, 1, 8, limit + 4, il, hev, true);
    normal_filter_edge(v, cs, 1, 8, limit + 4, il, hev, true);
  }
  if (f.inner) {
    for (int r = 4; r < 16; r += 4) normal_filter_edge(y + r * ys, ys, 1, 16, limit, il, hev, false);
    normal_filter_edge(u + 4 * cs, cs, 1, 8, limit, il, hev, false);
    normal_filter_edge(v + 4 * cs, cs, 1, 8, limit, il, hev, false);
  }
}

// Moves to the next row and clears the left contexts so the first column starts empty. It sets
// phase 2 after the last row.
void end_row(Vp8Decoder& d) {
  d.mb_x = 0;
  ++d.mb_y;
  std::memset(d.left_modes, 0, sizeof d.left_modes);
  std::memset(d.left_nonzero, 0, sizeof d.left_nonzero);
  d.phase = d.mb_y == d.mb_height ? 2 : 0;
}

}  // namespace

// Resumable driver. It returns true once every macroblock is decoded and filtered, and false when
// units runs out; mb_x, mb_y and phase are kept so the next call continues where this one stopped.
// Each step, decode or filter, is charged 256 through detail::spend.
std::expected<bool, WebpError> decode_vp8_macroblocks(Vp8Decoder& d, std::uint64_t& units) {
  for (;;) {
    if (d.phase == 2) return true;
    if (units == 0) return false;
    detail::spend(units, 256);
    if (d.phase == 1) {
      filter_macroblock(d);
      if (++d.mb_x == d.mb_width) end_row(d);
      continue;
    }
    if (auto r = decode_macroblock(d); !r) return std::unexpected(r.error());
    if (++d.mb_x == d.mb_width) {
      // The mode partition's end is checked once per row.
      if (d.mode_partition.eof) return lossy_error("first partition is truncated");
      // This row's saved bottom lines become the top neighbours for the next row.
      for (int p = 0; p < 3; ++p) std::swap(d.top_rows[p], d.next_top_rows[p]);
      if (d.filter_type != 0) {
        // With filtering on, the same row is walked again in phase 1 before moving to the next
        // one.
        d.mb_x = 0;
        d.phase = 1;
      } else {
        end_row(d);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// YUV to RGBA

namespace {

// Takes a value with 6 fraction bits. 0..16383 maps to v >> 6, negatives to 0 and anything larger
// to 255; for example, 8000 gives 125.
inline std::uint8_t clip_yuv(int v) { return static_cast<std::uint8_t>((v & ~16383) == 0 ? v >> 6 : v < 0 ? 0 : 255); }
inline int mult_hi(int v, int k) { return (v * k) >> 8; }

// Writes the first three bytes of out from one Y, U, V sample using fixed-point products scaled by
// 256; the fourth byte is not written here.
inline void yuv_pixel(int y, int u, int v, std::uint8_t* out) {
  const int yy = mult_hi(y, 19077);
  out[0] = clip_yuv(yy + mult_hi(v, 26149) - 14234);
  out[1] = clip_yuv(yy - mult_hi(u, 6419) - mult_hi(v, 13320) + 8708);
  out[2] = clip_yuv(yy + mult_hi(u, 33050) - 17685);
}

}  // namespace

// Produces one or two output rows. top_u/top_v is the chroma row weighted more for top_y, and
// cur_u/cur_v the one weighted more for bottom_y. A null bottom_y produces only the top row.
// Interior pixels blend the four nearest chroma samples with weights 9, 3, 3 and 1.
void yuv420_to_rgba(const std::uint8_t* top_y, const std::uint8_t* top_u, const std::uint8_t* top_v,
                    const std::uint8_t* cur_u, const std::uint8_t* cur_v, std::uint8_t* top_out,
                    const std::uint8_t* bottom_y, std::uint8_t* bottom_out, std::uint64_t width) {
  // Pixel 0, and the last pixel for even widths, get only the vertical blend. The loop covers
  // pixels 1..2 * last_pair: width 4 handles pixels 1 and 2 in the loop and pixel 3 after it,
  // while width 5 handles pixels 1..4 in the loop.
  const std::uint64_t last_pair = (width - 1) / 2;
  int tl_u = top_u[0], tl_v = top_v[0], l_u = cur_u[0], l_v = cur_v[0];
  // The vertical blend is 3:1 toward the nearer chroma row. For example, 100 and 60 give (300 + 60
  // + 2) >> 2 = 90.
  yuv_pixel(top_y[0], (3 * tl_u + l_u + 2) >> 2, (3 * tl_v + l_v + 2) >> 2, top_out);
  if (bottom_y) yuv_pixel(bottom_y[0], (3 * l_u + tl_u + 2) >> 2, (3 * l_v + tl_v + 2) >> 2, bottom_out);
  for (std::uint64_t x = 1; x <= last_pair; ++x) {
    const int t_u = top_u[x], t_v = top_v[x], c_u = cur_u[x], c_v = cur_v[x];
    const int s_u = tl_u + t_u + l_u + c_u + 8, s_v = tl_v + t_v + l_v + c_v + 8;
    // d12 = (tl + 3t + 3l + c + 8) >> 3 and d03 = (3tl + t + l + 3c + 8) >> 3. Averaging one of
    // these with the nearest sample gives about (9 nearest + 3 + 3 + 1) / 16.
    const int d12_u = (s_u + 2 * (t_u + l_u)) >> 3, d03_u = (s_u + 2 * (tl_u + c_u)) >> 3;
    const int d12_v = (s_v + 2 * (t_v + l_v)) >> 3, d03_v = (s_v + 2 * (tl_v + c_v)) >> 3;
    yuv_pixel(top_y[2 * x - 1], (d12_u + tl_u) >> 1, (d12_v + tl_v) >> 1, top_out + 4 * (2 * x - 1));
    yuv_pixel(top_y[2 * x], (d03_u + t_u) >> 1, (d03_v + t_v) >> 1, top_out + 4 * (2 * x));
    if (bottom_y) {
      yuv_pixel(bottom_y[2 * x - 1], (d03_u + l_u) >> 1, (d03_v + l_v) >> 1, bottom_out + 4 * (2 * x - 1));
      yuv_pixel(bottom_y[2 * x], (d12_u + c_u) >> 1, (d12_v + c_v) >> 1, bottom_out + 4 * (2 * x));
    }
    // The current samples become the left-hand ones for the next pair.
    tl_u = t_u;
    tl_v = t_v;
    l_u = c_u;
    l_v = c_v;
  }
  if ((width & 1) == 0) {
    yuv_pixel(top_y[width - 1], (3 * tl_u + l_u + 2) >> 2, (3 * tl_v + l_v + 2) >> 2, top_out + 4 * (width - 1));
    if (bottom_y) {
      yuv_pixel(bottom_y[width - 1], (3 * l_u + tl_u + 2) >> 2, (3 * l_v + tl_v + 2) >> 2,
                bottom_out + 4 * (width - 1));
    }
  }
}

}  // namespace moltravine::webp
