#pragma once
// glTF 2.0 models in a game package: the `.gltf` and `.glb` containers, the bytes of their
// images and buffers, and the rewrite that gives a model KTX2 textures.
//
// `rewrite_gltf_textures` makes a copy of one model whose embedded PNG and WebP images (data:
// URIs and bufferViews) are KTX2 files of `compress_image`, named through KHR_texture_basisu.
// Images that name a separate package file are left to the texture pipeline, which compresses
// that file on its own. Each image's `TextureMode` comes from the materials that use it (the
// base colour of MASK materials that agree on one cutoff makes it `Cutout`) and then from the
// `engine.textures.*` patterns, matched against "{model}#{index}" and "{model}#{name}".
//
// Each distinct image source is converted once: entries that name the same view or data: URI, or
// whose bytes are equal, share one KTX2 result when they ask for the same mode and cutoff, and
// images in equal views of the model's own buffers all name the first of those views.
//
// Buffers that hold a converted image in the model itself (the GLB binary chunk or a data: URI)
// are laid out again, view by view at multiples of 16 bytes, dropping bytes no view covers;
// when a view carries extensions or the model uses a meshopt extension, the old bytes stay
// where they are and the KTX2 bytes are appended. An image in a buffer read from a package file
// becomes a data: URI instead and the file is never changed.
//
// Limits: a model's JSON text at most 64 MiB when read; JSON read and written under 128 MiB of
// text, depth 64, 4,000,000 values and 128 MiB per string (data: URIs of converted images are
// refused before they are built when they alone would pass that text); a written GLB below 4 GiB.
// Every refusal is a short text; reader texts do not name the model, the rewrite's do.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "package/access/package.hpp"
#include "package/textures/internal/image_encoding.hpp"
#include "package/textures/textures.hpp"

namespace moltravine::package {

// ---- Container ----------------------------------------------------------------------------------

inline constexpr uint32_t kGlbMagic = 0x46546C67;      // "glTF"
inline constexpr uint32_t kGlbJsonChunk = 0x4E4F534A;  // "JSON"
inline constexpr uint32_t kGlbBinChunk = 0x004E4942;   // "BIN\0"
inline constexpr uint64_t kMaxModelJsonTextBytes = 67108864;
inline constexpr json::JsonLimits kModelJsonLimits{134217728, 64, 4000000, 134217728};

// A model as read: its JSON root and, for a GLB with a second chunk, that BIN chunk's data (a
// view into the bytes given to `read_gltf_container`, which must outlive it).
struct GltfDocument {
  json::JsonValue root;
  std::optional<std::span<const uint8_t>> bin;
};

// Reads a GLB (bytes that begin with "glTF") or, for anything else, the whole bytes as glTF
// JSON text. A GLB must be version 2 with a length field equal to the file length; its chunks
// must lie within the file, the first being JSON and a second, when there is one, BIN; chunks
// after the second are ignored. Refuses a JSON text above 64 MiB, one that is not UTF-8 and one
// that `parse_json` refuses under `kModelJsonLimits`.
std::expected<GltfDocument, std::string> read_gltf_container(std::span<const uint8_t> bytes);

// The length of a GLB whose JSON chunk holds `padded_json_bytes` and with a BIN chunk of
// `bin_bytes` when present; none when it would not fit the 32-bit length field.
std::optional<uint64_t> glb_length(uint64_t padded_json_bytes, std::optional<uint64_t> bin_bytes);

// A GLB of `json_text` (padded with spaces to a multiple of 4) and, when given, a BIN chunk of
// exactly `bin` (no padding added). Refuses, with "{model_path}: past 4 GiB", a file that would
// pass 4,294,967,295 bytes.
std::expected<Bytes, std::string> write_glb(std::string_view model_path, std::string_view json_text,
                                           std::optional<std::span<const uint8_t>> bin);

// The elements of the root's "buffers" array; empty when there is no such array.
std::span<const json::JsonValue> gltf_buffers(const json::JsonValue& root);

// ---- Image and buffer sources -------------------------------------------------------------------

// The bytes of one element of "buffers" as the rewrite knows them. `embedded` slots are those
// filled from the model itself (the GLB binary chunk, a data: URI); slots read from a package
// file are not, and the rewrite never lays those out again.
struct BufferSlot {
  std::optional<Bytes> bytes;
  bool embedded = true;
};

// One slot per element of "buffers": a data: URI decoded (absent when it does not decode), the
// binary chunk for buffer 0 without a uri in a GLB that has one, nothing else read yet.
std::vector<BufferSlot> make_buffer_slots(const json::JsonValue& root, bool is_glb,
                                          std::optional<std::span<const uint8_t>> bin);

// A copy of bufferView `view`'s bytes, reading its buffer's package file (once) when the slot is
// still empty. Refuses a view or buffer that is not there, a view without a buffer index, a
// buffer without data or whose uri names no package file, an unreadable file (its
// `PackageError` message alone) and a range past the buffer's end.
std::expected<Bytes, std::string> read_view_bytes(std::string_view model_path, uint64_t view,
                                                  std::span<const json::JsonValue> views,
                                                  std::vector<BufferSlot>& slots, const json::JsonValue& root,
                                                  const Package& package);

// The bytes of a base64 data: URI ("data:" and a header ending in ";base64", then the text).
// Lenient with the text: standard and URL-safe symbols, tab, line feed, carriage return and space
// skipped, the first "=" ends the data, trailing bits are dropped. Nothing for any other form.
std::optional<Bytes> decode_data_uri(std::string_view uri);

// The package path that a relative URI in the model at `model_path` names: percent-decoded,
// UTF-8, resolved against the model's folder within the package. Nothing for a URI with a ":"
// (a scheme or a drive), one that climbs above the package root or one whose path is refused.
std::optional<std::string> resolve_image_uri(std::string_view model_path, std::string_view uri);

// ---- The model pass's view -----------------------------------------------------------------------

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

// ---- Texture rewrite ----------------------------------------------------------------------------

// The images a texture shows, at most two: its EXT_texture_webp "source", then its own "source".
std::vector<uint64_t> texture_image_sources(const json::JsonValue& texture);

// Rewrites the root's extension list `key`: drops every "EXT_texture_webp" when `drop_webp`,
// appends "KHR_texture_basisu" (once) when `add_basisu`, and leaves the member out when the list
// ends empty. A member that is not an array starts an empty list.
void update_extension_list(json::JsonObject& root, std::string_view key, bool add_basisu, bool drop_webp);

// The model at `model_path` with its embedded images compressed, or why it stays as it is. No
// model when no image was converted; `left_uncompressed` names images whose size block
// compression does not take.
std::expected<GltfRewrite, std::string> rewrite_gltf_textures(std::string_view model_path,
                                                              std::span<const uint8_t> bytes,
                                                              const TextureSettings& settings,
                                                              const Package& package);

// The package paths that the model's "images" name by relative URI; nothing when the model cannot
// be read.
std::vector<std::string> gltf_named_images(std::string_view model_path, std::span<const uint8_t> bytes);

// The model hooks of the texture pipeline backed by the functions above.
ModelTextureHooks gltf_model_texture_hooks();

// `compress_textures` of textures.hpp with its model pass going through `models` in place of
// `gltf_model_texture_hooks()`.
std::expected<GeneratedFiles, TextureError> compress_textures(const Package& package,
                                                              std::vector<std::string>& warnings,
                                                              const ModelTextureHooks& models);

}  // namespace moltravine::package
