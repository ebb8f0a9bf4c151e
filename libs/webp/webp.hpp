#pragma once
// WebP decoding: still lossy (VP8) and lossless (VP8L) images, lossy images with an ALPH plane,
// and animated files, of which only the first frame is decoded and placed on its canvas.
//
// The decoder is resumable: `webp_decoder_new` checks the container and every size limit,
// `webp_decode_step` advances by at most about `units` work units (one unit is roughly one pixel
// of work), and `webp_decoder_finish` hands over the RGBA image. How the work is split into steps
// never changes the result. Every large buffer is charged to a working-memory counter first, so a
// file never makes the decoder hold more than `WebpLimits::working` bytes of those buffers.
//
// Refuses: input longer than `limits.input`; frames or canvases wider or taller than
// `limits.dimensions` or with more pixels than `limits.pixels`; animations whose frames add up to
// more than `limits.animation` pixels; more than `limits.chunks` chunks in an extended file; VP8
// interframes and invisible frames; and every malformed container, bitstream or alpha chunk,
// each with its own `WebpError`.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace moltravine::webp {

struct WebpLimits {
  std::uint64_t input;       // bytes of the whole file
  std::uint64_t chunks;      // chunks visited in an extended file
  std::uint64_t dimensions;  // width and height of every frame and of the canvas
  std::uint64_t pixels;      // width x height of every frame and of the canvas
  std::uint64_t animation;   // sum of width x height over the frames of an animation
  std::uint64_t working;     // bytes of working memory (the WorkBudget limit)
};

// The limits used for package textures.
WebpLimits texture_webp_limits();

enum class WebpErrorKind : std::uint8_t {
  InvalidBudget = 0,
  Budget = 1,
  Allocation = 2,
  NotWebp = 3,
  Truncated = 4,
  Container = 5,
  Unsupported = 6,
  Lossy = 7,
  Lossless = 8,
  Alpha = 9,
  Animation = 10,
  NotFinished = 11,
};

// One error kind with its static reason (or budget name); empty for kinds without one.
struct WebpError {
  WebpErrorKind kind;
  std::string_view reason;
  friend bool operator==(const WebpError&, const WebpError&) = default;
};

// "WebP {} budget exceeded", "invalid lossless WebP data: {}", ...
std::string webp_error_display(const WebpError& error);
inline std::string to_display_text(const WebpError& error) { return webp_error_display(error); }

// Working memory of one file. `charge` fails with Budget("working") once `used` is above
// `limit`; the raised count stays. `refund` saturates at 0.
struct WorkBudget {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  std::expected<void, WebpError> charge(std::uint64_t bytes);
  void refund(std::uint64_t bytes);
};

struct WebpImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width x height x 4 bytes, rows top to bottom, R G B A
};

class WebpDecoderState;

class WebpDecoder {
 public:
  WebpDecoder(WebpDecoder&&) noexcept;
  WebpDecoder& operator=(WebpDecoder&&) noexcept;
  ~WebpDecoder();

  std::uint32_t width() const;   // of the result (the canvas for an animation)
  std::uint32_t height() const;

 private:
  explicit WebpDecoder(std::unique_ptr<WebpDecoderState> state);
  std::unique_ptr<WebpDecoderState> state_;
  friend std::expected<WebpDecoder, WebpError> webp_decoder_new(base::SharedBytes input, const WebpLimits& limits);
  friend std::expected<bool, WebpError> webp_decode_step(WebpDecoder& decoder, std::uint64_t units);
  friend std::expected<WebpImage, WebpError> webp_decoder_finish(WebpDecoder&& decoder);
};

// Checks the container and the limits and prepares the first frame's decoder. `input` is the whole
// file, shared between the decoder and its parts and never written.
std::expected<WebpDecoder, WebpError> webp_decoder_new(base::SharedBytes input, const WebpLimits& limits);

// Advances by about `units` work units; true once the image is complete. Zero units is
// `InvalidBudget`. An error is kept and returned again by every later step.
std::expected<bool, WebpError> webp_decode_step(WebpDecoder& decoder, std::uint64_t units);

// The image, the stored error, or `NotFinished`.
std::expected<WebpImage, WebpError> webp_decoder_finish(WebpDecoder&& decoder);

// Convenience: the whole decode with steps of `units_per_step`.
std::expected<WebpImage, WebpError> decode_webp(base::SharedBytes input, const WebpLimits& limits,
                                                std::uint64_t units_per_step = 65536);

}  // namespace moltravine::webp
