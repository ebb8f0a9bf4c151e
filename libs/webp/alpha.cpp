/*
 * Decodes an alpha plane, stored either raw or as a lossless image whose pixels carry the alpha,
 * and undoes its row filter. alpha_decoder_new checks the header byte and reserves the plane
 * against the work budget. alpha_decoder_step then runs in slices: it first finishes the lossless
 * decode, then unfilters one row per pass. The row index is kept in the decoder between calls.
 */
#include "webp/internal/alpha.hpp"

#include <cstring>

#include "base/bytes.hpp"
#include "webp/internal/decoder_helpers.hpp"

namespace moltravine::webp {

using detail::fail;
using detail::mul_sat;

std::expected<std::unique_ptr<AlphaDecoder>, WebpError> alpha_decoder_new(base::SharedBytes input, std::uint64_t start,
                                                                          std::uint64_t end, std::uint64_t width,
                                                                          std::uint64_t height, WorkBudget& budget) {
  const std::uint64_t length = end - start;
  if (length < 2) return fail(WebpErrorKind::Alpha, "empty");
  const std::uint8_t h = (*input)[start];
  const std::uint8_t compression = h & 3;
  // Compression must be 0 (raw) or 1 (lossless), and a header with any of its top three bits set
  // is refused; bits 2–3 give the filter method.
  if (compression >= 2 || h >= 0x20) return fail(WebpErrorKind::Alpha, "header");
  auto a = std::make_unique<AlphaDecoder>();
  a->width = width;
  a->height = height;
  a->raw_start = start + 1;
  if (compression == 0) {
    // A raw plane needs width × height bytes after the header byte; mul_sat saturates, so an
    // overflowing area is refused as truncated.
    if (length - 1 < mul_sat(width, height)) return fail(WebpErrorKind::Alpha, "truncated");
  } else {
    auto lossless = vp8l_decoder_new(input, start + 1, length - 1, true, width, height);
    if (!lossless) return std::unexpected(lossless.error());
    a->lossless = std::move(*lossless);
    if (auto r = detail::zeroed_charged(a->row_buffer, width, width, budget); !r) return std::unexpected(r.error());
  }
  const std::uint64_t plane = mul_sat(width, height);
  if (auto r = detail::reserve_charged(a->plane, plane, plane, budget); !r) return std::unexpected(r.error());
  a->filtering = (h >> 2) & 3;
  // input is moved only now because the lossless decoder above was created from it.
  a->input = std::move(input);
  return a;
}

namespace {

void unfilter_row(AlphaDecoder& a, const std::uint8_t* in, std::uint64_t r) {
  const std::uint64_t w = a.width;
  std::uint8_t* out = a.plane.data() + r * w;
  const std::uint8_t* above = r ? out - w : nullptr;
  unsigned method = a.filtering;
  if (method == 0) {
    std::memcpy(out, in, w);
    return;
  }
  // Row 0 always uses horizontal prediction, whatever the method, seeded with 0; method 1 on later
  // rows seeds from the pixel above the first.
  if (!above || method == 1) {
    std::uint8_t pred = above ? above[0] : 0;
    for (std::uint64_t x = 0; x < w; ++x) {
      out[x] = static_cast<std::uint8_t>(in[x] + pred);
      pred = out[x];
    }
    return;
  }
  if (method == 2) {
    for (std::uint64_t x = 0; x < w; ++x) out[x] = static_cast<std::uint8_t>(in[x] + above[x]);
    return;
  }
  out[0] = static_cast<std::uint8_t>(in[0] + above[0]);
  for (std::uint64_t x = 1; x < w; ++x) {
    // Gradient: left + above - above-left, clamped to 0–255; for example 200 + 100 - 20 = 280
    // becomes 255.
    int pred = out[x - 1] + above[x] - above[x - 1];
    pred = pred < 0 ? 0 : pred > 255 ? 255 : pred;
    out[x] = static_cast<std::uint8_t>(in[x] + pred);
  }
}

}  // namespace

std::expected<bool, WebpError> alpha_decoder_step(AlphaDecoder& a, std::uint64_t& units, WorkBudget& budget) {
  if (a.lossless && !a.lossless_finished) {
    auto r = decode_vp8l(*a.lossless, units, budget);
    if (!r) return r;
    // Out of units: false tells the caller to call again, and the lossless decoder keeps its
    // place.
    if (!*r) return false;
    a.lossless_finished = true;
  }
  for (; a.row < a.height; ++a.row) {
    if (units == 0) return false;
    detail::spend(units, a.width);
    const std::uint8_t* source;
    if (a.lossless) {
      const std::uint32_t* argb = a.lossless->pixels.data() + a.row * a.width;
      // Alpha comes from bits 8–15 of each decoded ARGB pixel.
      for (std::uint64_t x = 0; x < a.width; ++x) a.row_buffer[x] = static_cast<std::uint8_t>(argb[x] >> 8);
      source = a.row_buffer.data();
    } else {
      source = a.input->data() + a.raw_start + a.row * a.width;
    }
    // Growing the plane one row at a time keeps the finished row above in place for unfilter_row.
    a.plane.resize((a.row + 1) * a.width, 0);
    unfilter_row(a, source, a.row);
  }
  if (a.lossless) {
    // Returns the 4 bytes per pixel charged for the lossless pixels once they are no longer
    // needed.
    budget.refund(4 * a.lossless->pixels.capacity());
    a.lossless.reset();
  }
  return true;
}

}  // namespace moltravine::webp
