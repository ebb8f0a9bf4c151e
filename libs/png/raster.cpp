#include "png/internal/raster.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sys/large_pages.hpp"

namespace moltravine::png {

std::expected<std::vector<PngPass>, PngError> adam7_passes(uint64_t channels, uint64_t width, uint64_t height,
                                                           uint8_t bit_depth, uint8_t interlace) {
  static constexpr PngPass kWhole{0, 0, 0, 0, 0, 1, 1};
  static constexpr PngPass kAdam7[] = {{0, 0, 0, 0, 0, 8, 8}, {0, 0, 0, 4, 0, 8, 8}, {0, 0, 0, 0, 4, 4, 8},
                                       {0, 0, 0, 2, 0, 4, 4}, {0, 0, 0, 0, 2, 2, 4}, {0, 0, 0, 1, 0, 2, 2},
                                       {0, 0, 0, 0, 1, 1, 2}};
  std::vector<PngPass> passes;
  auto add = [&](PngPass p) -> std::expected<void, PngError> {
    p.columns = width > p.x0 ? (width - p.x0 + p.dx - 1) / p.dx : 0;
    p.rows = height > p.y0 ? (height - p.y0 + p.dy - 1) / p.dy : 0;
    if (p.columns == 0 || p.rows == 0) return {};
    uint64_t samples, bits;
    if (__builtin_mul_overflow(p.columns, channels, &samples) || __builtin_mul_overflow(samples, uint64_t{bit_depth}, &bits))
      return std::unexpected(PngError::budget_exceeded("scanlines"));
    p.row_bytes = bits / 8 + (bits % 8 != 0);
    passes.push_back(p);
    return {};
  };
  if (interlace == 0) {
    if (auto r = add(kWhole); !r) return std::unexpected(r.error());
  } else {
    for (const auto& p : kAdam7)
      if (auto r = add(p); !r) return std::unexpected(r.error());
  }
  return passes;
}

namespace detail {

Raster::Raster(RasterInput input) : in_(std::move(input)) {
  uint64_t samples = uint64_t{in_.width} * in_.height * 4;
  // Without interlace the pixels arrive in output order, so the output grows as they are written
  // instead of being zero-filled first.
  sequential_ = in_.passes.size() == 1;
  // 8-bit RGBA rows already are output pixels: each row is moved down over the filter bytes
  // before it, and the scanline buffer becomes the image, so no second buffer is touched.
  in_place_ = sequential_ && in_.colour_type == 6 && in_.bit_depth == 8;
  unsigned bits = unsigned{in_.bit_depth} * in_.channels;
  bpp_ = bits < 8 ? 1 : bits / 8;
  if (in_.bit_depth == 16) output_ = std::vector<uint16_t>();
  if (!in_place_)
    std::visit(
        [&](auto& out) {
          out.reserve(samples);
          sys::advise_large_pages(out.data(), out.capacity() * sizeof(out[0]));
          if (!sequential_) out.assign(samples, 0);
        },
        output_);
  for (size_t e = 0; e < in_.palette.size() && e < palette_rgba_.size(); ++e)
    palette_rgba_[e] = {in_.palette[e][0], in_.palette[e][1], in_.palette[e][2],
                        e < in_.alpha.size() ? in_.alpha[e] : uint8_t{255}};
}

namespace {

// The filters over bytes [from, to) of a row, with the byte distance `Bpp` known at compile time
// so the loops unroll and (for Up, and Sub/Average past the dependency) vectorise. `prev` is null
// on a pass's first row, where the row above counts as zeros.
template <unsigned Bpp>
void unfilter_sub(uint8_t* row, uint64_t from, uint64_t to) {
  for (uint64_t i = std::max<uint64_t>(from, Bpp); i < to; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - Bpp]);
}

void unfilter_up(uint8_t* row, const uint8_t* prev, uint64_t from, uint64_t to) {
  if (!prev) return;
  for (uint64_t i = from; i < to; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
}

template <unsigned Bpp>
void unfilter_average(uint8_t* row, const uint8_t* prev, uint64_t from, uint64_t to) {
  uint64_t i = from;
  for (; i < to && i < Bpp; ++i) row[i] = static_cast<uint8_t>(row[i] + ((prev ? prev[i] : 0) >> 1));
  if (prev) {
    for (; i < to; ++i) row[i] = static_cast<uint8_t>(row[i] + ((unsigned{row[i - Bpp]} + prev[i]) >> 1));
  } else {
    for (; i < to; ++i) row[i] = static_cast<uint8_t>(row[i] + (row[i - Bpp] >> 1));
  }
}

inline uint8_t paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<uint8_t>((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
}

template <unsigned Bpp>
void unfilter_paeth(uint8_t* row, const uint8_t* prev, uint64_t from, uint64_t to) {
  uint64_t i = from;
  // Left of the first pixel a and c are zero, so the predictor is b.
  for (; i < to && i < Bpp; ++i) row[i] = static_cast<uint8_t>(row[i] + (prev ? prev[i] : 0));
  if (!prev) {
    // With no row above, b and c are zero and the predictor is a.
    for (; i < to; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - Bpp]);
    return;
  }
  for (; i < to; ++i) row[i] = static_cast<uint8_t>(row[i] + paeth(row[i - Bpp], prev[i], prev[i - Bpp]));
}

template <unsigned Bpp>
void unfilter_portable(uint8_t filter, uint8_t* row, const uint8_t* prev, uint64_t from, uint64_t to) {
  switch (filter) {
    case 0: break;
    case 1: unfilter_sub<Bpp>(row, from, to); break;
    case 2: unfilter_up(row, prev, from, to); break;
    case 3: unfilter_average<Bpp>(row, prev, from, to); break;
    default: unfilter_paeth<Bpp>(row, prev, from, to); break;
  }
}

#if defined(__SSE2__)
// Four-byte pixels (8-bit RGBA, 16-bit grey with alpha), one pixel per step in the low bytes of a
// register. Sub, Average and Paeth chain each pixel to the one before it, so the length of that
// chain sets the speed; in a register it is a few instructions per pixel instead of per byte.
// Each takes whole pixels from `from` (a pixel boundary past the first pixel) and returns where
// it stopped.
__m128i load_pixel(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

void store_pixel(uint8_t* p, __m128i v) {
  const int32_t x = _mm_cvtsi128_si32(v);
  std::memcpy(p, &x, 4);
}

uint64_t unfilter_sub_pixels4(uint8_t* row, uint64_t from, uint64_t to) {
  __m128i a = load_pixel(row + from - 4);
  for (; from + 4 <= to; from += 4) {
    a = _mm_add_epi8(load_pixel(row + from), a);
    store_pixel(row + from, a);
  }
  return from;
}

uint64_t unfilter_average_pixels4(uint8_t* row, const uint8_t* prev, uint64_t from, uint64_t to) {
  const __m128i ones = _mm_set1_epi8(1);
  __m128i a = load_pixel(row + from - 4);
  for (; from + 4 <= to; from += 4) {
    const __m128i b = load_pixel(prev + from);
    // floor((a + b) / 2) is the rounded-up mean less the bit an odd sum loses.
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), ones));
    a = _mm_add_epi8(load_pixel(row + from), mean);
    store_pixel(row + from, a);
  }
  return from;
}

uint64_t unfilter_paeth_pixels4(uint8_t* row, const uint8_t* prev, uint64_t from, uint64_t to) {
  const __m128i zero = _mm_setzero_si128();
  const auto magnitude = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  // a, b and c widened to 16 bits, where p - a, p - b and p - c cannot overflow.
  __m128i a = _mm_unpacklo_epi8(load_pixel(row + from - 4), zero);
  __m128i c = _mm_unpacklo_epi8(load_pixel(prev + from - 4), zero);
  for (; from + 4 <= to; from += 4) {
    const __m128i b = _mm_unpacklo_epi8(load_pixel(prev + from), zero);
    const __m128i pa = magnitude(_mm_sub_epi16(b, c));
    const __m128i pb = magnitude(_mm_sub_epi16(a, c));
    const __m128i pc = magnitude(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
    const __m128i least = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
    // a wins ties with b and c, b wins ties with c.
    const __m128i take_a = _mm_cmpeq_epi16(pa, least);
    const __m128i take_b = _mm_cmpeq_epi16(pb, least);
    __m128i predictor = _mm_or_si128(_mm_and_si128(take_b, b), _mm_andnot_si128(take_b, c));
    predictor = _mm_or_si128(_mm_and_si128(take_a, a), _mm_andnot_si128(take_a, predictor));
    const __m128i x = _mm_add_epi8(load_pixel(row + from), _mm_packus_epi16(predictor, predictor));
    store_pixel(row + from, x);
    a = _mm_unpacklo_epi8(x, zero);
    c = b;
  }
  return from;
}
#endif

template <unsigned Bpp>
void unfilter_with(uint8_t filter, uint8_t* row, const uint8_t* prev, uint64_t from, uint64_t to) {
#if defined(__SSE2__)
  if constexpr (Bpp == 4) {
    if (filter == 1 || (prev && (filter == 3 || filter == 4))) {
      // The first pixel (whose left neighbours are zeros) and any bytes before a pixel boundary
      // take the portable path, and so does a partial pixel at the end.
      const uint64_t start = std::min(to, std::max<uint64_t>(4, (from + 3) & ~uint64_t{3}));
      unfilter_portable<4>(filter, row, prev, from, start);
      if (start == to) return;
      const uint64_t done = filter == 1   ? unfilter_sub_pixels4(row, start, to)
                            : filter == 3 ? unfilter_average_pixels4(row, prev, start, to)
                                          : unfilter_paeth_pixels4(row, prev, start, to);
      unfilter_portable<4>(filter, row, prev, done, to);
      return;
    }
  }
#endif
  unfilter_portable<Bpp>(filter, row, prev, from, to);
}

}  // namespace

void Raster::unfilter(uint64_t from, uint64_t to) {
  const PngPass& pass = in_.passes[pass_];
  uint8_t* row = in_.scanlines.data() + data_start_;
  const uint8_t* prev = row_ == 0 ? nullptr
                       : in_place_ ? in_.scanlines.data() + (row_ - 1) * pass.row_bytes
                                   : row - (pass.row_bytes + 1);
  switch (bpp_) {
    case 1: unfilter_with<1>(filter_, row, prev, from, to); break;
    case 2: unfilter_with<2>(filter_, row, prev, from, to); break;
    case 3: unfilter_with<3>(filter_, row, prev, from, to); break;
    case 4: unfilter_with<4>(filter_, row, prev, from, to); break;
    case 6: unfilter_with<6>(filter_, row, prev, from, to); break;
    default: unfilter_with<8>(filter_, row, prev, from, to); break;
  }
}

uint32_t Raster::sample(const uint8_t* row, uint64_t column, unsigned index) const {
  const unsigned depth = in_.bit_depth;
  uint64_t bit = (column * in_.channels + index) * depth;
  if (depth == 8) return row[bit / 8];
  if (depth == 16) return (uint32_t{row[bit / 8]} << 8) | row[bit / 8 + 1];
  unsigned shift = 8 - depth - static_cast<unsigned>(bit % 8);
  return (row[bit / 8] >> shift) & ((1u << depth) - 1);
}

// Whole runs of 8-bit pixels: the common files, written without per-sample bit arithmetic.
// Gives the same bytes as the general path below.
bool Raster::write_pixels_8bit(uint64_t from, uint64_t to) {
  if (in_.bit_depth != 8) return false;
  const PngPass& pass = in_.passes[pass_];
  const uint8_t* row = in_.scanlines.data() + data_start_;
  const uint64_t y = pass.y0 + pass.dy * row_;
  const uint64_t step = pass.dx * 4;
  uint8_t* out = std::get<std::vector<uint8_t>>(output_).data() + (y * in_.width + pass.x0 + pass.dx * from) * 4;
  const uint64_t count = to - from;
  switch (in_.colour_type) {
    case 6: {
      const uint8_t* src = row + from * 4;
      if (pass.dx == 1) {
        std::memcpy(out, src, count * 4);
      } else {
        for (uint64_t i = 0; i < count; ++i, out += step, src += 4) std::memcpy(out, src, 4);
      }
      return true;
    }
    case 2: {
      const uint8_t* src = row + from * 3;
      const bool keyed = in_.has_key;
      const uint16_t k0 = in_.key[0], k1 = in_.key[1], k2 = in_.key[2];
      for (uint64_t i = 0; i < count; ++i, out += step, src += 3) {
        out[0] = src[0];
        out[1] = src[1];
        out[2] = src[2];
        out[3] = (keyed && src[0] == k0 && src[1] == k1 && src[2] == k2) ? 0 : 255;
      }
      return true;
    }
    case 0: {
      const uint8_t* src = row + from;
      const bool keyed = in_.has_key;
      const uint16_t k0 = in_.key[0];
      for (uint64_t i = 0; i < count; ++i, out += step, ++src) {
        out[0] = out[1] = out[2] = src[0];
        out[3] = (keyed && src[0] == k0) ? 0 : 255;
      }
      return true;
    }
    case 4: {
      const uint8_t* src = row + from * 2;
      for (uint64_t i = 0; i < count; ++i, out += step, src += 2) {
        out[0] = out[1] = out[2] = src[0];
        out[3] = src[1];
      }
      return true;
    }
    default: {
      // A palette entry as four bytes; an index past the palette is left to the general path,
      // which reports it after writing the pixels before it.
      const uint8_t* src = row + from;
      const size_t entries = in_.palette.size();
      for (uint64_t i = 0; i < count; ++i)
        if (src[i] >= entries) return false;
      for (uint64_t i = 0; i < count; ++i, out += step) std::memcpy(out, palette_rgba_[src[i]].data(), 4);
      return true;
    }
  }
}

std::expected<void, PngError> Raster::write_pixels(uint64_t from, uint64_t to) {
  if (in_place_) {
    // The destination lies before the source (by row + 1 filter bytes), and the next row's
    // filter byte after both.
    uint8_t* base = in_.scanlines.data();
    std::memmove(base + row_ * in_.passes[0].row_bytes + from * 4, base + data_start_ + from * 4, (to - from) * 4);
    return {};
  }
  if (sequential_) std::visit([&](auto& out) { out.resize(out.size() + (to - from) * 4); }, output_);
  if (write_pixels_8bit(from, to)) return {};
  const PngPass& pass = in_.passes[pass_];
  const uint8_t* row = in_.scanlines.data() + data_start_;
  const unsigned depth = in_.bit_depth;
  const uint32_t max = depth == 16 ? 65535 : (1u << depth) - 1;
  const uint32_t divisor = in_.colour_type == 3 ? 255 : max;
  const uint64_t y = pass.y0 + pass.dy * row_;
  auto* out8 = std::get_if<std::vector<uint8_t>>(&output_);
  auto* out16 = std::get_if<std::vector<uint16_t>>(&output_);
  for (uint64_t column = from; column < to; ++column) {
    uint32_t r, g, b, a;
    switch (in_.colour_type) {
      case 0: {
        uint32_t v = sample(row, column, 0);
        r = g = b = v;
        a = (in_.has_key && in_.key[0] == v) ? 0 : max;
        break;
      }
      case 2:
        r = sample(row, column, 0);
        g = sample(row, column, 1);
        b = sample(row, column, 2);
        a = (in_.has_key && in_.key[0] == r && in_.key[1] == g && in_.key[2] == b) ? 0 : max;
        break;
      case 3: {
        uint32_t index = sample(row, column, 0);
        if (index >= in_.palette.size()) return std::unexpected(PngError::of(PngErrorKind::PaletteIndex));
        r = in_.palette[index][0];
        g = in_.palette[index][1];
        b = in_.palette[index][2];
        a = index < in_.alpha.size() ? in_.alpha[index] : 255;
        break;
      }
      case 4:
        r = g = b = sample(row, column, 0);
        a = sample(row, column, 1);
        break;
      default:
        r = sample(row, column, 0);
        g = sample(row, column, 1);
        b = sample(row, column, 2);
        a = sample(row, column, 3);
        break;
    }
    uint64_t at = (y * in_.width + pass.x0 + pass.dx * column) * 4;
    if (out16) {
      (*out16)[at] = static_cast<uint16_t>(r);
      (*out16)[at + 1] = static_cast<uint16_t>(g);
      (*out16)[at + 2] = static_cast<uint16_t>(b);
      (*out16)[at + 3] = static_cast<uint16_t>(a);
    } else if (divisor == 255) {
      (*out8)[at] = static_cast<uint8_t>(r);
      (*out8)[at + 1] = static_cast<uint8_t>(g);
      (*out8)[at + 2] = static_cast<uint8_t>(b);
      (*out8)[at + 3] = static_cast<uint8_t>(a);
    } else {
      (*out8)[at] = static_cast<uint8_t>(r * 255 / divisor);
      (*out8)[at + 1] = static_cast<uint8_t>(g * 255 / divisor);
      (*out8)[at + 2] = static_cast<uint8_t>(b * 255 / divisor);
      (*out8)[at + 3] = static_cast<uint8_t>(a * 255 / divisor);
    }
  }
  return {};
}

std::expected<RasterProgress, PngError> Raster::advance(uint64_t units) {
  RasterProgress progress;
  while (progress.units_used < units) {
    if (row_phase_ == 3) {
      progress.finished = true;
      return progress;
    }
    if (pass_ == in_.passes.size()) {
      if (filter_offset_ != in_.scanlines.size()) return std::unexpected(PngError::of(PngErrorKind::PixelLength));
      row_phase_ = 3;
      if (in_place_) {
        in_.scanlines.resize(uint64_t{in_.width} * in_.height * 4);
        output_ = std::move(in_.scanlines);
      }
      progress.finished = true;
      return progress;
    }
    const PngPass& pass = in_.passes[pass_];
    uint64_t budget = units - progress.units_used;
    switch (row_phase_) {
      case 0:
        if (filter_offset_ >= in_.scanlines.size() || in_.scanlines.size() - filter_offset_ < pass.row_bytes + 1)
          return std::unexpected(PngError::of(PngErrorKind::PixelLength));
        filter_ = in_.scanlines[filter_offset_];
        if (filter_ > 4) return std::unexpected(PngError::of(PngErrorKind::Filter));
        data_start_ = filter_offset_ + 1;
        position_ = 0;
        row_phase_ = 1;
        progress.units_used += 1;
        break;
      case 1: {
        uint64_t n = std::min(budget, pass.row_bytes - position_);
        unfilter(position_, position_ + n);
        position_ += n;
        progress.units_used += n;
        if (position_ == pass.row_bytes) {
          position_ = 0;
          row_phase_ = 2;
        }
        break;
      }
      default: {
        uint64_t n = std::min(budget, pass.columns - position_);
        if (auto r = write_pixels(position_, position_ + n); !r) return std::unexpected(r.error());
        position_ += n;
        progress.units_used += n;
        if (position_ == pass.columns) {
          filter_offset_ = data_start_ + pass.row_bytes;
          row_phase_ = 0;
          if (++row_ == pass.rows) {
            ++pass_;
            row_ = 0;
          }
        }
        break;
      }
    }
  }
  return progress;
}

}  // namespace detail
}  // namespace moltravine::png
