#pragma once
// The texture pipeline of the package commands: KTX2 files for the package's PNG and WebP images
// and texture arrays (`.layers` lists), and rewritten copies of its glTF and GLB models.
//
// Nothing in the package is changed: every result is a new file named after its source with a
// suffix (wall.png → wall.png.ktx2, ground.layers → ground.layers.ktx2, ship.glb →
// ship.glb.ktx2.glb), returned in one map ordered by path for the package commands to place.
//
// Refusals that end the whole pipeline: an output name that is no package path, a file that
// cannot be read, an image or texture array that cannot be decoded or compressed, a stale output
// that the runtime would load in place of its source. An image whose sides are not whole 4×4
// blocks up to 4096 is not an error: it stays uncompressed and a warning names it. A model the
// rewrite cannot handle costs a warning and stays as it is.
//
// Limits: image files over 16 MiB are refused from their indexed size, before they are read; a
// texture array holds at most 256 layers and 256 MiB of blocks.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bc/mips.hpp"
#include "package/access/errors.hpp"
#include "package/access/package.hpp"

namespace moltravine::package {

using bc::TextureMode;

// Package path to the bytes of a generated file, ordered by the bytes of the path.
using GeneratedFiles = std::map<std::string, Bytes, std::less<>>;

// Why the texture pipeline stopped: a refused output path, a file that could not be read, or a
// message of the pipeline, a decoder or the mip chain.
struct TextureError {
  std::variant<PathError, PackageError, std::string> value;
  std::string message() const;
};
std::string to_display_text(const TextureError& error);

// ---- Single images ------------------------------------------------------------------------------

// A KTX2 file, or none when the image is valid but its size cannot be block-compressed (a side
// above 4096 or not a multiple of 4); the error is the decoder's or mip chain's text, which
// begins with `name`.
using ImageCompression = std::expected<std::optional<Bytes>, std::string>;

// Decodes the PNG (or WebP when `is_webp`) bytes and writes the whole mip chain as a KTX2 file:
// BC5 linear for `NormalBc5`, BC7 linear for `NormalBc7`, BC7 sRGB otherwise.
ImageCompression compress_image(std::string_view name, bool is_webp, std::span<const uint8_t> bytes, TextureMode mode,
                                 float cutoff);

// `compress_image` of a package file: WebP exactly when the path ends with ".webp" (ASCII case
// ignored), PNG otherwise.
ImageCompression compress_image_file(std::string_view path, std::span<const uint8_t> bytes, TextureMode mode,
                                     float cutoff);

// ---- Texture arrays -----------------------------------------------------------------------------

inline constexpr size_t kMaxArrayLayers = 256;
inline constexpr uint64_t kMaxArrayBlockBytes = 268435456;
inline constexpr uint32_t kMaxCompressedSide = 4096;

// "{path} is not UTF-8 text".
std::string not_utf8_text_error(std::string_view path);

// The KTX2 array named by the layer list file at `path` (`text` its bytes): one layer per PNG or
// WebP reference line, relative to the list's folder, all of one size in whole 4×4 blocks up to
// 4096 a side, every layer in `mode`.
std::expected<Bytes, TextureError> build_texture_array(const Package& package, std::string_view path,
                                                       std::span<const uint8_t> text, TextureMode mode, float cutoff);

// ---- Warnings -----------------------------------------------------------------------------------

inline constexpr uint64_t kKtx2CapBefore44 = 16777216;
inline constexpr uint64_t kKtx2CapFrom44 = 23418224;

// From `position` on, the next generated file whose path ends with ".ktx2" (ASCII case ignored)
// and whose size is above `cap`, as "{path} {size:.1} MiB"; `position` is left after it.
std::optional<std::string> next_oversized_ktx2(const GeneratedFiles& files, GeneratedFiles::const_iterator& position,
                                               uint64_t cap);

// Appends, each only when it has something to say: oversized KTX2 files, normal maps stored as
// BC7, images left uncompressed.
void append_texture_warnings(const GeneratedFiles& files, const std::vector<std::string>& uncompressed,
                             const std::vector<std::string>& bc7_normals, const Manifest& manifest,
                             std::vector<std::string>& warnings);

// ---- Models -------------------------------------------------------------------------------------

// What the glTF rewrite gives for one model: the rewritten model (absent when it compressed none
// of its images) and the names of the images it had to leave uncompressed.
struct GltfRewrite {
  std::optional<Bytes> model;
  std::vector<std::string> left_uncompressed;
};

// The model pass's access to the glTF and GLB handling. `named_images` gives the package paths
// that the "images" entries of a model name by URI (nothing when the container cannot be read);
// `rewrite` makes the rewritten model or says, as a text, why the model stays as it is.
struct ModelTextureHooks {
  std::function<std::vector<std::string>(std::string_view model_path, std::span<const uint8_t> bytes)> named_images;
  std::function<std::expected<GltfRewrite, std::string>(std::string_view model_path, std::span<const uint8_t> bytes,
                                                        const TextureSettings& settings, const Package& package)>
      rewrite;
};

// The glTF and GLB rewrite of package/gltf_textures.hpp.
ModelTextureHooks default_model_texture_hooks();

// ---- The pipeline -------------------------------------------------------------------------------

// The generated files of the package, or the first error. Nothing is read when the manifest does
// not set engine.textures.compress. Models are rewritten only from engine.minor=43 on. Warnings
// are appended to `warnings`, also when an error follows.
std::expected<GeneratedFiles, TextureError> compress_textures(const Package& package,
                                                              std::vector<std::string>& warnings);
std::expected<GeneratedFiles, TextureError> compress_textures(const Package& package,
                                                              std::vector<std::string>& warnings,
                                                              const ModelTextureHooks& models);

}  // namespace moltravine::package
