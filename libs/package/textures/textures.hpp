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
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bc/mips.hpp"
#include "package/access/package.hpp"
#include "package/files/errors.hpp"

namespace moltravine::package {

// Package path to the bytes of a generated file, ordered by the bytes of the path.
using GeneratedFiles = std::map<std::string, Bytes, std::less<>>;

// Why the texture pipeline stopped: a refused output path, a file that could not be read, or a
// message of the pipeline, a decoder or the mip chain.
struct TextureError {
  std::variant<PathError, PackageError, std::string> value;
  std::string message() const;
};
std::string to_display_text(const TextureError& error);

// ---- Texture arrays -----------------------------------------------------------------------------

inline constexpr size_t kMaxArrayLayers = 256;
inline constexpr uint64_t kMaxArrayBlockBytes = 268435456;

// "{path} is not UTF-8 text".
std::string not_utf8_text_error(std::string_view path);

// The KTX2 array named by the layer list file at `path` (`text` its bytes): one layer per PNG or
// WebP reference line, relative to the list's folder, all of one size in whole 4×4 blocks up to
// 4096 a side, every layer in `mode`.
std::expected<Bytes, TextureError> build_texture_array(const Package& package, std::string_view path,
                                                       std::span<const uint8_t> text, bc::TextureMode mode, float cutoff);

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

// ---- The pipeline -------------------------------------------------------------------------------

// The generated files of the package, or the first error. Nothing is read when the manifest does
// not set engine.textures.compress. Models are rewritten only from engine.minor=43 on. Warnings
// are appended to `warnings`, also when an error follows.
std::expected<GeneratedFiles, TextureError> compress_textures(const Package& package,
                                                              std::vector<std::string>& warnings);

}  // namespace moltravine::package
