#include "package/textures/internal/image_decode.hpp"

#include <algorithm>

#include "base/bytes.hpp"
#include "base/display.hpp"
#include "base/format.hpp"
#include "png/png.hpp"
#include "webp/webp.hpp"

namespace moltravine::package {

using base::display_name;

namespace {

constexpr uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

std::expected<RgbaImage, png::PngError> decode_png(std::span<const uint8_t> bytes) {
  auto input = base::make_shared_bytes(bytes);
  if (input->size() > kMaxImageInputBytes) return std::unexpected(png::PngError::budget_exceeded("input"));
  if (input->size() < 8 || !std::equal(kPngSignature, kPngSignature + 8, input->begin()))
    return std::unexpected(png::PngError::of(png::PngErrorKind::Signature));
  auto decoder = png::png_decoder_new(std::move(input), png::PngBudgets{});
  for (;;) {
    auto step = png::png_decode_step(decoder);
    if (step.error) return std::unexpected(*step.error);
    if (step.finished) break;
  }
  auto image = png::png_decoder_finish(std::move(decoder));
  if (!image) return std::unexpected(image.error());
  RgbaImage out{image->width, image->height, {}};
  if (auto* narrow = std::get_if<std::vector<uint8_t>>(&image->pixels)) {
    out.pixels = std::move(*narrow);
  } else {
    const auto& wide = std::get<std::vector<uint16_t>>(image->pixels);
    out.pixels.resize(wide.size());
    std::transform(wide.begin(), wide.end(), out.pixels.begin(), [](uint16_t v) { return static_cast<uint8_t>(v >> 8); });
  }
  return out;
}

webp::WebpLimits texture_limits() {
  return webp::WebpLimits{kMaxImageInputBytes, 65536, 16384, 16777216, uint64_t{1} << 33, 201326592};
}

}  // namespace

std::expected<void, std::string> check_image_size(std::string_view name, bool is_webp, uint64_t size) {
  if (size <= kMaxImageInputBytes) return {};
  return std::unexpected(base::format("{}: {} input budget exceeded", display_name(name), is_webp ? "WebP" : "PNG"));
}

std::expected<RgbaImage, std::string> decode_image(std::string_view name, bool is_webp, std::span<const uint8_t> bytes) {
  if (!is_webp) {
    auto image = decode_png(bytes);
    if (!image) return std::unexpected(base::format("{}: {}", display_name(name), png::png_error_display(image.error())));
    return std::move(*image);
  }
  if (bytes.size() > kMaxImageInputBytes)
    return std::unexpected(
        base::format("{}: {}", display_name(name), webp::webp_error_display({webp::WebpErrorKind::Budget, "input"})));
  auto image = webp::decode_webp(base::make_shared_bytes(bytes), texture_limits(), 65536);
  if (!image) return std::unexpected(base::format("{}: {}", display_name(name), webp::webp_error_display(image.error())));
  return RgbaImage{image->width, image->height, std::move(image->rgba)};
}

}  // namespace moltravine::package
