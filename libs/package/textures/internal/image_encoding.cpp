#include "package/textures/internal/image_encoding.hpp"

#include <algorithm>
#include <cstring>

#include "base/ascii.hpp"
#include "base/display.hpp"
#include "bc/ktx2.hpp"
#include "package/files/patterns.hpp"
#include "package/textures/internal/image_decode.hpp"

namespace moltravine::package {

using base::display_name;

namespace {

bool begins_with(std::span<const uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

bool any_name_matches(const std::vector<PathPattern>& patterns, const std::vector<std::string>& names) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const PathPattern& pattern) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return matches_path_patterns(pattern, name); });
  });
}

}  // namespace

ImageFormat image_format_of_file(std::string_view path) {
  return base::ends_with_ascii_nocase(path, ".webp") ? ImageFormat::Webp : ImageFormat::Png;
}

std::optional<ImageFormat> image_format_of_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() >= 12 && begins_with(bytes, "RIFF") && begins_with(bytes.subspan(8), "WEBP")) return ImageFormat::Webp;
  if (begins_with(bytes, "\x89PNG\r\n\x1a\n")) return ImageFormat::Png;
  return std::nullopt;
}

TextureChoice choose_texture(const TextureSettings& settings, const std::vector<std::string>& names,
                             TextureChoice fallback) {
  if (any_name_matches(settings.exact, names)) return {TextureSelection::Exact, fallback.mode, fallback.cutoff};
  if (settings.files && !any_name_matches(*settings.files, names))
    return {TextureSelection::NotListed, fallback.mode, fallback.cutoff};
  if (any_name_matches(settings.normals, names)) {
    return {TextureSelection::Compress, settings.bc5_allowed ? TextureMode::NormalBc5 : TextureMode::NormalBc7,
            fallback.cutoff};
  }
  if (any_name_matches(settings.cutouts, names)) return {TextureSelection::Compress, TextureMode::Cutout, settings.alpha_test};
  return {TextureSelection::Compress, fallback.mode, fallback.cutoff};
}

bool is_whole_blocks(uint32_t width, uint32_t height) {
  return width <= kMaxCompressedSide && height <= kMaxCompressedSide && width % 4 == 0 && height % 4 == 0;
}

bc::BlockFormat block_format_of(TextureMode mode) {
  return mode == TextureMode::NormalBc5 ? bc::BlockFormat::BC5 : bc::BlockFormat::BC7;
}

bool is_srgb(TextureMode mode) { return mode != TextureMode::NormalBc5 && mode != TextureMode::NormalBc7; }

ImageCompression compress_image(std::string_view name, bool is_webp, std::span<const uint8_t> bytes, TextureMode mode,
                                 float cutoff) {
  auto image = decode_image(name, is_webp, bytes);
  if (!image) return std::unexpected(image.error());
  const uint32_t w = image->width, h = image->height;
  if (!is_whole_blocks(w, h)) return std::optional<Bytes>{};
  auto blocks = bc::encode_mip_chain(display_name(name), w, h, image->pixels, mode, cutoff);
  if (!blocks) return std::unexpected(blocks.error().message());
  image->pixels = {};
  bc::KtxImage ktx{std::move(*blocks), w, h, bc::mip_level_count(w, h), 0, is_srgb(mode), block_format_of(mode)};
  return std::optional<Bytes>(bc::write_ktx2(ktx));
}

ImageCompression compress_image_file(std::string_view path, std::span<const uint8_t> bytes, TextureMode mode,
                                     float cutoff) {
  return compress_image(path, image_format_of_file(path) == ImageFormat::Webp, bytes, mode, cutoff);
}

}  // namespace moltravine::package
