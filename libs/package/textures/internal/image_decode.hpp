#pragma once
// Decoding a PNG or WebP image of the package into 8-bit RGBA for the texture pipeline.
//
// The caller says which format the bytes are in (image_encoding.hpp holds that rule); the decoder
// sniffs nothing, so a PNG handed over as WebP (or the reverse) fails with the other format's
// error. Colour metadata is never applied: RGB values come out exactly as stored, 16-bit samples
// reduced to their high byte.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace moltravine::package {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width × height × 4 bytes: R, G, B, A, rows top to bottom
};

// The largest image file either decoder accepts. Callers that know a file's size from the
// package's file map check it with `check_image_size` before reading the file at all.
inline constexpr uint64_t kMaxImageInputBytes = 16777216;

// Fails with the same text `decode_image` gives for an oversized input ("name: PNG input budget
// exceeded" or "name: WebP input budget exceeded") when `size` is over the limit.
std::expected<void, std::string> check_image_size(std::string_view name, bool is_webp, uint64_t size);

// Decodes `bytes` as WebP when `is_webp`, else as PNG. Failures are "{name}: {decoder's text}",
// e.g. "textures/wall.png: PNG pixels budget exceeded".
std::expected<RgbaImage, std::string> decode_image(std::string_view name, bool is_webp, std::span<const uint8_t> bytes);

}  // namespace moltravine::package
