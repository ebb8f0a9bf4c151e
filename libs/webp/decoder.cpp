#include <cstring>
#include <optional>

#include "base/bytes.hpp"
#include "base/endian.hpp"
#include "webp/internal/alpha.hpp"
#include "webp/internal/container.hpp"
#include "webp/internal/decoder_helpers.hpp"
#include "webp/internal/lossless.hpp"
#include "webp/internal/lossy.hpp"
#include "webp/webp.hpp"

namespace moltravine::webp {

using detail::fail;
using detail::mul_sat;

class WebpDecoderState {
 public:
  std::optional<WebpError> error;
  std::vector<std::uint8_t> frame;
  std::unique_ptr<Vp8Decoder> vp8;
  std::unique_ptr<AlphaDecoder> alpha;
  bool macroblocks_done = false;
  std::unique_ptr<Vp8lDecoder> vp8l;
  std::uint64_t frame_width = 0, frame_height = 0;
  std::uint64_t rows_emitted = 0;
  bool pixels_ready = false;
  std::vector<std::uint8_t> canvas;
  bool canvas_started = false;
  std::optional<WebpImage> result;
  std::uint32_t canvas_width = 0, canvas_height = 0;
  base::SharedBytes input;
  WorkBudget budget;
  bool animated = false;
  std::uint32_t frame_x = 0, frame_y = 0;
};

WebpDecoder::WebpDecoder(std::unique_ptr<WebpDecoderState> state) : state_(std::move(state)) {}
WebpDecoder::WebpDecoder(WebpDecoder&&) noexcept = default;
WebpDecoder& WebpDecoder::operator=(WebpDecoder&&) noexcept = default;
WebpDecoder::~WebpDecoder() = default;
std::uint32_t WebpDecoder::width() const { return state_->canvas_width; }
std::uint32_t WebpDecoder::height() const { return state_->canvas_height; }

namespace {

std::expected<void, WebpError> check_size(std::uint64_t w, std::uint64_t h, const WebpLimits& limits) {
  if (w > limits.dimensions || h > limits.dimensions) return detail::budget_error("dimensions");
  if (w * h > limits.pixels) return detail::budget_error("pixels");
  return {};
}

}  // namespace

std::expected<WebpDecoder, WebpError> webp_decoder_new(base::SharedBytes input, const WebpLimits& limits) {
  const std::vector<std::uint8_t>& in = *input;
  const std::uint64_t n = in.size();
  if (n > limits.input) return detail::budget_error("input");
  if (n <= 11) return fail(WebpErrorKind::Truncated);
  if (std::memcmp(in.data(), "RIFF", 4) != 0 || std::memcmp(in.data() + 8, "WEBP", 4) != 0) {
    return fail(WebpErrorKind::NotWebp);
  }
  if (n < 20) return fail(WebpErrorKind::Truncated);
  const std::uint32_t riff_size = base::load_le32(in.data() + 4);
  if (riff_size < 8 || riff_size > 0xFFFFFFF6u) return detail::container_error("RIFF size");
  if (n < std::uint64_t(riff_size) + 8 || riff_size <= 11) return fail(WebpErrorKind::Truncated);
  const std::uint64_t end = std::uint64_t(riff_size) + 8;

  WebpLayout layout;
  if (std::memcmp(in.data() + 12, "VP8 ", 4) == 0 || std::memcmp(in.data() + 12, "VP8L", 4) == 0) {
    auto scan = check_image_chunk(in, end, 12, 0);
    if (!scan) return std::unexpected(scan.error());
    WebpFrame f;
    f.image_start = scan->image_start;
    f.image_end = scan->image_end;
    f.width = scan->width;
    f.height = scan->height;
    f.lossless = scan->lossless;
    layout.frames.push_back(f);
    layout.canvas_width = f.width;
    layout.canvas_height = f.height;
  } else if (std::memcmp(in.data() + 12, "VP8X", 4) == 0) {
    auto parsed = parse_webp_container(in, end, limits.chunks);
    if (!parsed) return std::unexpected(parsed.error());
    layout = std::move(*parsed);
  } else {
    return detail::container_error("expected a VP8, VP8L or VP8X chunk");
  }

  if (layout.animated) {
    std::uint64_t sum = 0;
    for (const auto& f : layout.frames) {
      if (auto r = check_size(f.width, f.height, limits); !r) return std::unexpected(r.error());
      sum += std::uint64_t(f.width) * f.height;
    }
    if (sum > limits.animation) return detail::budget_error("animation");
  }
  if (auto r = check_size(layout.canvas_width, layout.canvas_height, limits); !r) return std::unexpected(r.error());

  auto state = std::make_unique<WebpDecoderState>();
  state->budget = WorkBudget{0, limits.working};
  const WebpFrame& f = layout.frames[0];
  state->frame_width = f.width;
  state->frame_height = f.height;
  if (f.lossless) {
    auto d = vp8l_decoder_new(input, f.image_start, f.image_end - f.image_start, false);
    if (!d) return std::unexpected(d.error());
    state->vp8l = std::move(*d);
  } else {
    auto d = parse_vp8_header(input, f.image_start, f.image_end, state->budget);
    if (!d) return std::unexpected(d.error());
    state->vp8 = std::move(*d);
    if (f.kind == 1) {
      auto a = alpha_decoder_new(input, f.alpha_start, f.alpha_end, f.width, f.height, state->budget);
      if (!a) return std::unexpected(a.error());
      state->alpha = std::move(*a);
    }
  }
  state->canvas_width = layout.canvas_width;
  state->canvas_height = layout.canvas_height;
  state->animated = layout.animated;
  state->frame_x = f.x;
  state->frame_y = f.y;
  state->input = std::move(input);
  return WebpDecoder(std::move(state));
}

namespace {

using State = WebpDecoderState;

// Emits rows of the finished frame until all are out (true) or the units run out.
bool emit_rows(State& s, std::uint64_t& units) {
  const std::uint64_t w = s.frame_width, h = s.frame_height;
  while (s.rows_emitted < h) {
    if (units == 0) return false;
    const std::uint64_t r = s.rows_emitted;
    if (s.vp8l) {
      detail::spend(units, w);
      const std::uint32_t* argb = s.vp8l->pixels.data() + r * w;
      s.frame.resize((r + 1) * w * 4);
      std::uint8_t* out = s.frame.data() + r * w * 4;
      for (std::uint64_t x = 0; x < w; ++x) {
        const std::uint32_t v = argb[x];
        out[4 * x] = static_cast<std::uint8_t>(v >> 16);
        out[4 * x + 1] = static_cast<std::uint8_t>(v >> 8);
        out[4 * x + 2] = static_cast<std::uint8_t>(v);
        out[4 * x + 3] = static_cast<std::uint8_t>(v >> 24);
      }
      s.rows_emitted = r + 1;
      continue;
    }
    const Vp8Decoder& d = *s.vp8;
    const std::uint8_t* y = d.luma.data();
    const std::uint8_t* u = d.chroma_u.data();
    const std::uint8_t* v = d.chroma_v.data();
    const std::uint64_t ys = d.luma_stride, cs = d.chroma_stride;
    std::uint64_t count;
    if (r == 0) {
      count = 1;
      s.frame.resize(w * 4);
      yuv420_to_rgba(y, u, v, u, v, s.frame.data(), nullptr, nullptr, w);
    } else if (r + 1 < h) {
      count = 2;
      s.frame.resize((r + 2) * w * 4);
      const std::uint64_t k = (r + 1) / 2;
      yuv420_to_rgba(y + r * ys, u + (k - 1) * cs, v + (k - 1) * cs, u + k * cs, v + k * cs,
                     s.frame.data() + r * w * 4, y + (r + 1) * ys, s.frame.data() + (r + 1) * w * 4, w);
    } else {
      count = 1;
      s.frame.resize((r + 1) * w * 4);
      const std::uint64_t k = r / 2;
      yuv420_to_rgba(y + r * ys, u + k * cs, v + k * cs, u + k * cs, v + k * cs, s.frame.data() + r * w * 4,
                     nullptr, nullptr, w);
    }
    detail::spend(units, count * w);
    for (std::uint64_t row = r; row < r + count; ++row) {
      std::uint8_t* out = s.frame.data() + row * w * 4;
      const std::uint8_t* alpha = s.alpha ? s.alpha->plane.data() + row * w : nullptr;
      for (std::uint64_t x = 0; x < w; ++x) out[4 * x + 3] = alpha ? alpha[x] : 255;
    }
    s.rows_emitted = r + count;
  }
  return true;
}

std::expected<bool, WebpError> build_canvas(State& s, std::uint64_t& units) {
  const std::uint64_t cw = s.canvas_width, ch = s.canvas_height;
  const std::uint64_t row_bytes = cw * 4;
  if (!s.canvas_started) {
    if (auto r = detail::reserve_charged(s.canvas, ch * row_bytes, ch * row_bytes, s.budget); !r) {
      return std::unexpected(r.error());
    }
    s.canvas_started = true;
  }
  while (s.canvas.size() < ch * row_bytes) {
    if (units == 0) return false;
    detail::spend(units, cw);
    const std::uint64_t y = s.canvas.size() / row_bytes;
    if (y < s.frame_y || y >= s.frame_y + s.frame_height) {
      s.canvas.resize(s.canvas.size() + row_bytes, 0);
      continue;
    }
    s.canvas.resize(s.canvas.size() + std::uint64_t(s.frame_x) * 4, 0);
    const std::uint8_t* src = s.frame.data() + (y - s.frame_y) * s.frame_width * 4;
    s.canvas.insert(s.canvas.end(), src, src + s.frame_width * 4);
    s.canvas.resize((y + 1) * row_bytes, 0);
  }
  s.result = WebpImage{s.canvas_width, s.canvas_height, std::move(s.canvas)};
  s.canvas = {};
  return true;
}

std::expected<bool, WebpError> step(State& s, std::uint64_t& units) {
  for (;;) {
    if (!s.vp8l && !s.vp8) {
      if (!s.animated) {
        s.result = WebpImage{static_cast<std::uint32_t>(s.frame_width), static_cast<std::uint32_t>(s.frame_height),
                             std::move(s.frame)};
        s.frame = {};
        return true;
      }
      return build_canvas(s, units);
    }
    if (s.pixels_ready) {
      if (!emit_rows(s, units)) return false;
      if (s.vp8l) {
        s.budget.refund(4 * s.vp8l->pixels.capacity());
        s.vp8l.reset();
      } else {
        s.budget.refund(s.vp8->luma.capacity() + s.vp8->chroma_u.capacity() + s.vp8->chroma_v.capacity());
        if (s.alpha) s.budget.refund(s.alpha->plane.capacity());
        s.vp8.reset();
        s.alpha.reset();
      }
      continue;
    }
    if (s.vp8l) {
      auto r = decode_vp8l(*s.vp8l, units, s.budget);
      if (!r) return r;
      if (!*r) return false;
    } else {
      if (!s.macroblocks_done) {
        auto r = decode_vp8_macroblocks(*s.vp8, units);
        if (!r) return r;
        if (!*r) return false;
        s.macroblocks_done = true;
      }
      if (s.alpha) {
        auto r = alpha_decoder_step(*s.alpha, units, s.budget);
        if (!r) return r;
        if (!*r) return false;
      }
    }
    const std::uint64_t bytes = mul_sat(s.frame_width * 4, s.frame_height);
    if (auto r = detail::reserve_charged(s.frame, bytes, bytes, s.budget); !r) return std::unexpected(r.error());
    s.pixels_ready = true;
  }
}

}  // namespace

std::expected<bool, WebpError> webp_decode_step(WebpDecoder& decoder, std::uint64_t units) {
  State& s = *decoder.state_;
  if (s.error) return std::unexpected(*s.error);
  if (s.result) return true;
  if (units == 0) {
    s.error = WebpError{WebpErrorKind::InvalidBudget, {}};
    return std::unexpected(*s.error);
  }
  auto r = step(s, units);
  if (!r) s.error = r.error();
  return r;
}

std::expected<WebpImage, WebpError> webp_decoder_finish(WebpDecoder&& decoder) {
  WebpDecoder owned = std::move(decoder);
  State& s = *owned.state_;
  if (s.error) return std::unexpected(*s.error);
  if (!s.result) return fail(WebpErrorKind::NotFinished);
  return std::move(*s.result);
}

std::expected<WebpImage, WebpError> decode_webp(base::SharedBytes input, const WebpLimits& limits,
                                                std::uint64_t units_per_step) {
  auto decoder = webp_decoder_new(std::move(input), limits);
  if (!decoder) return std::unexpected(decoder.error());
  for (;;) {
    auto r = webp_decode_step(*decoder, units_per_step);
    if (!r) return std::unexpected(r.error());
    if (*r) break;
  }
  return webp_decoder_finish(std::move(*decoder));
}

}  // namespace moltravine::webp
