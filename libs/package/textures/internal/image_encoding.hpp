#pragma once
// The one way an image of a game becomes a KTX2 texture, shared by the texture pipeline (package
// image files, texture arrays) and the model rewrite (images inside glTF and GLB models): which
// format its bytes are read in, which texture mode the `engine.textures.*` settings give it, and
// the encoding of its whole mip chain.
//
// Format: a package file is read by its name, as the runtime picks its decoder (WebP exactly
// when the path ends with ".webp", ASCII case ignored; PNG otherwise), so a file whose bytes are
// of the other format fails with that format's error. An image inside a model has no name of its
// own: its bytes are read by their signature, and bytes of neither format are not an image.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bc/mips.hpp"
#include "package/files/source.hpp"
#include "package/manifest/manifest.hpp"

namespace moltravine::package {

using bc::TextureMode;

// ---- Format -------------------------------------------------------------------------------------

enum class ImageFormat : uint8_t { Png, Webp };

// A package image file's format, from its path.
ImageFormat image_format_of_file(std::string_view path);

// An embedded image's format, from its first bytes ("RIFF", four bytes, "WEBP"; or the PNG
// signature); none for anything else.
std::optional<ImageFormat> image_format_of_bytes(std::span<const uint8_t> bytes);

// ---- Texture mode -------------------------------------------------------------------------------

// What the settings make of one image.
enum class TextureSelection : uint8_t {
  Compress,   // into a KTX2 file in `mode`
  Exact,      // engine.textures.exact keeps it as it is
  NotListed,  // engine.textures.files is set and names none of its names
};

struct TextureChoice {
  TextureSelection selection = TextureSelection::Compress;
  TextureMode mode = TextureMode::Colour;
  float cutoff = 0.5f;  // the alpha test of `Cutout`; carried unchanged in the other modes
};

// The choice for an image known by any of `names` (a package path, or "{model}#{index}" and
// "{model}#{name}"), in this order: exact, then files, then normals (BC5 where the runtimes
// rebuild z, else BC7), then cutouts (with `settings.alpha_test`); an image none of those name
// keeps `fallback`'s mode and cutoff.
TextureChoice choose_texture(const TextureSettings& settings, const std::vector<std::string>& names,
                             TextureChoice fallback);

// ---- Encoding -----------------------------------------------------------------------------------

inline constexpr uint32_t kMaxCompressedSide = 4096;

// A KTX2 file, or none when the image is valid but its size cannot be block-compressed (a side
// above 4096 or not a multiple of 4); the error is the decoder's or mip chain's text, which
// begins with `name`.
using ImageCompression = std::expected<std::optional<Bytes>, std::string>;

// True when block compression takes a `width`×`height` image: whole 4×4 blocks, up to 4096 a side.
bool is_whole_blocks(uint32_t width, uint32_t height);

// The block format and colour space of a texture mode: BC5 linear for `NormalBc5`, BC7 linear
// for `NormalBc7`, BC7 sRGB otherwise.
bc::BlockFormat block_format_of(TextureMode mode);
bool is_srgb(TextureMode mode);

// Decodes the PNG (or WebP when `is_webp`) bytes and writes the whole mip chain as a KTX2 file
// in the block format and colour space of `mode`.
ImageCompression compress_image(std::string_view name, bool is_webp, std::span<const uint8_t> bytes, TextureMode mode,
                                 float cutoff);

// `compress_image` of a package file, in the format its path gives.
ImageCompression compress_image_file(std::string_view path, std::span<const uint8_t> bytes, TextureMode mode,
                                     float cutoff);

}  // namespace moltravine::package
