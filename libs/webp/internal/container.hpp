#pragma once
// The RIFF chunk walk of a WebP file: what still frame or animation frames it holds, each image
// chunk's header read far enough to know its size and kind. No pixel data is read here.

#include <cstdint>
#include <expected>
#include <vector>

#include "webp/webp.hpp"

namespace moltravine::webp {

struct WebpFrame {
  std::uint8_t kind = 0;  // 1: lossy image with an ALPH chunk
  std::uint64_t alpha_start = 0, alpha_end = 0;
  std::uint64_t image_start = 0, image_end = 0;  // payload start; position of the next chunk
  std::uint32_t width = 0, height = 0;
  bool lossless = false;
  std::uint32_t x = 0, y = 0;
};

struct ImageScan {
  bool alpha_present = false;
  std::uint64_t alpha_position = 0;
  std::uint64_t alpha_start = 0, alpha_end = 0;
  std::uint64_t image_position = 0;
  bool image_found = false;
  std::uint64_t image_start = 0, image_end = 0;
  std::uint32_t width = 0, height = 0;
  bool lossless = false;
  std::uint64_t stop = 0;
};

struct WebpLayout {
  bool animated = false;
  std::vector<WebpFrame> frames;  // one for a still file
  std::uint32_t canvas_width = 0, canvas_height = 0;
};

std::expected<ImageScan, WebpError> check_image_chunk(const std::vector<std::uint8_t>& input, std::uint64_t end,
                                                      std::uint64_t start, std::uint64_t minimum);
std::expected<WebpFrame, WebpError> still_image_frame(const ImageScan& scan, bool alpha_flag);
// For a file whose first chunk is VP8X; `end` is the RIFF end.
std::expected<WebpLayout, WebpError> parse_webp_container(const std::vector<std::uint8_t>& input, std::uint64_t end,
                                                          std::uint64_t max_chunks);

}  // namespace moltravine::webp
