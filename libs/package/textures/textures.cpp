// The texture pipeline: which package files become which textures, texture arrays, and the
// warnings about what the generated files will not do for every runtime.

#include "base/bytes.hpp"
#include "base/unicode_tables.hpp"
#include "package/textures/textures.hpp"

#include <algorithm>
#include <bit>
#include <set>

#include "base/ascii.hpp"
#include "base/display.hpp"
#include "base/format.hpp"
#include "base/utf8.hpp"
#include "bc/ktx2.hpp"
#include "package/files/paths.hpp"
#include "package/files/patterns.hpp"
#include "package/textures/internal/gltf_textures.hpp"
#include "package/textures/internal/image_decode.hpp"
#include "package/textures/internal/image_encoding.hpp"

namespace moltravine::package {

using base::display_name;
using base::ends_with_ascii_nocase;
using base::is_utf8;
using base::quote_text;

namespace {

// Picks the decoder by name, through the same rule as image files, so the size check and the
// decode of a layer agree: a layer "b.webp" goes to the WebP decoder whatever its bytes are.
bool is_webp_path(std::string_view path) { return image_format_of_file(path) == ImageFormat::Webp; }

// True when any one pattern matches the path; an empty pattern list matches nothing.
bool any_matches(const std::vector<PathPattern>& patterns, std::string_view path) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const PathPattern& p) { return matches_path_patterns(p, path); });
}

// Remote only when the manifest has a remote section, one of its file patterns matches, and the
// path is not a reserved root name. The image pass skips such files unless a model named them.
bool is_remote_file(const Manifest& manifest, std::string_view path) {
  return manifest.remote && any_matches(manifest.remote->files, path) && !is_reserved_root_name(path);
}

// Bytes of one layer's blocks over its whole chain.
uint64_t chain_block_bytes(uint32_t width, uint32_t height) {
  uint64_t total = 0;
  // Each level halves both sides, never below 1, and rounds each up to whole 4×4 blocks of 16
  // bytes. For example, 8×8 has four levels: 4 blocks (64 bytes), then 1, 1 and 1 block (16 bytes
  // each), so the total is 112.
  for (uint32_t l = 0; l < bc::mip_level_count(width, height); ++l) {
    const uint64_t w = std::max<uint32_t>(width >> l, 1), h = std::max<uint32_t>(height >> l, 1);
    total += ((w + 3) / 4) * ((h + 3) / 4) * 16;
  }
  return total;
}

std::string too_many_blocks(std::string_view path, uint64_t total) {
  // The MiB figures are whole numbers cut down, so the limit reads as 256 and a total just over it
  // also reads as 256.
  return base::format("{}: its {} MiB of blocks are past the {} MiB a KTX2 file holds", display_name(path), total / 1048576,
                      kMaxArrayBlockBytes / 1048576);
}

// One decimal place: 16777217 bytes shows as "16.0", and the from-44 cap shows as "22.3".
std::string mib(uint64_t bytes) { return base::format("{:.1}", static_cast<double>(bytes) / 1048576.0); }

// Joins the items with ", "; no items give an empty string.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

// Package paths, each shown as an untrusted name.
std::string join_names(const std::vector<std::string>& items) {
  std::vector<std::string> shown;
  shown.reserve(items.size());
  // Each path goes through display_name before joining, as paths are shown in every other message.
  for (const std::string& item : items) shown.push_back(display_name(item));
  return join(shown);
}

// Lines of a layer list: cut at line feeds (a carriage return before one belongs to the line
// end); a line end at the very end starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Example: "a\r\nb\n" gives {"a", "b"}; "a\n\nb" gives {"a", "", "b"}; empty text gives no
  // lines. Only a carriage return directly before a line feed is dropped.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = lf;
    // The `end > start` test keeps an empty line ("\n" alone) from looking at the byte before the
    // line's start.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

}  // namespace

// A string alternative is already the message; PathError and PackageError give their own.
std::string TextureError::message() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          return v.message();
        }
      },
      value);
}

std::string to_display_text(const TextureError& error) { return error.message(); }

std::string not_utf8_text_error(std::string_view path) { return base::format("{} is not UTF-8 text", display_name(path)); }

std::expected<Bytes, TextureError> build_texture_array(const Package& package, std::string_view path,
                                                       std::span<const uint8_t> text, TextureMode mode, float cutoff) {
  // Pipeline messages go into the string alternative; path and package errors are passed on in
  // their own alternatives.
  auto fail = [](std::string message) { return std::unexpected(TextureError{std::move(message)}); };
  const std::string shown = display_name(path);
  const std::string_view content = base::as_text(text);
  // The UTF-8 check comes before any trimming or suffix test, so those only ever see valid text.
  if (!is_utf8(content)) return fail(not_utf8_text_error(path));

  // Resolving the list's own path from the package root gives the normalised path whose folder the
  // layer references are relative to.
  auto self = resolve_reference({}, path, path);
  if (!self) return std::unexpected(TextureError{self.error()});
  std::vector<std::string> base;
  // The list's folder is its path names without the last one: "terrain/ground.layers" gives
  // {"terrain"}, so "../img/b.png" resolves to "img/b.png".
  for (std::string_view name : split_path_names(*self)) base.emplace_back(name);
  if (!base.empty()) base.pop_back();

  std::vector<std::string> layers;
  const std::vector<std::string_view> lines = split_lines(content);
  // `n` counts from 1 so messages carry the line number a person sees, such as "t/a.layers:4:".
  for (size_t n = 1; n <= lines.size(); ++n) {
    // Unicode white space is trimmed from both ends, so " a.png " and "\ta.png" are layers. Blank
    // lines, and lines starting with '#' after trimming, are skipped.
    const std::string_view line = base::trim_unicode_white_space(lines[n - 1]);
    if (line.empty() || line.front() == '#') continue;
    // Only the suffix is checked here, ASCII case ignored; whether the bytes really are PNG or
    // WebP is found out by the decoder later.
    if (!ends_with_ascii_nocase(line, ".png") && !ends_with_ascii_nocase(line, ".webp")) {
      return fail(base::format("{}:{}: a layer is a PNG or WebP image, not {}", shown, n, quote_text(display_name(line))));
    }
    auto layer = resolve_reference(base, line, line);
    if (!layer) return fail(base::format("{}:{}: {}", shown, n, layer.error().message()));
    // The count is checked before each push, so 256 layers pass and the 257th reference fails. It
    // fails even when it names a missing file, because existence is checked only in the next loop.
    if (layers.size() == kMaxArrayLayers) {
      return fail(base::format("{}: a texture array has at most {} layers", shown, kMaxArrayLayers));
    }
    layers.push_back(std::move(*layer));
  }
  if (layers.empty()) return fail(base::format("{} names no layer images", shown));

  std::vector<Bytes> files;
  files.reserve(layers.size());
  // Every layer is path-checked, looked up, size-checked and read before any decoding starts. A
  // layer listed twice is read twice, once for each place it holds.
  for (const std::string& layer : layers) {
    auto checked = check_package_path(layer);
    if (!checked) return std::unexpected(TextureError{checked.error()});
    const auto entry = package.files.find(layer);
    if (entry == package.files.end()) {
      return fail(base::format("{} names {}, which the package does not hold", shown, display_name(layer)));
    }
    // An image over the decoders' input budget is refused before its bytes are read.
    if (auto size_ok = check_image_size(layer, is_webp_path(layer), entry->second); !size_ok) {
      return fail(size_ok.error());
    }
    auto bytes = read_package_file(package, layer);
    if (!bytes) return std::unexpected(TextureError{bytes.error()});
    files.push_back(std::move(*bytes));
  }
  // The output name is checked before the costly decoding, so a list whose output is no package
  // path fails early.
  const std::string output = std::string(path) + ".ktx2";
  if (auto checked = check_package_path(output); !checked) return std::unexpected(TextureError{checked.error()});

  // Both sides stay 0 until layer 0 is decoded; every later layer is compared with them.
  uint32_t width = 0, height = 0;
  std::vector<std::vector<uint8_t>> chains;
  chains.reserve(layers.size());
  for (size_t k = 0; k < layers.size(); ++k) {
    const std::string& layer = layers[k];
    auto image = decode_image(layer, is_webp_path(layer), files[k]);
    if (!image) return fail(image.error());
    if (k > 0 && (image->width != width || image->height != height)) {
      return fail(base::format("{}: {} is {}×{}, not {}×{} as the first layer is: a texture array's layers are of one size",
                               shown, display_name(layer), image->width, image->height, width, height));
    }
    // Each layer must fit block compression, up to kMaxCompressedSide. Since later layers must
    // match layer 0, in practice the first layer decides this.
    if (!is_whole_blocks(image->width, image->height)) {
      return fail(base::format("{}: {} is {}×{}: a compressed array's layers are whole 4×4 blocks, up to 4096 a side", shown,
                               display_name(layer), image->width, image->height));
    }
    if (k == 0) {
      width = image->width;
      height = image->height;
      // Every layer has the first one's size, so the array's total is known before any encoding.
      const uint64_t total = chain_block_bytes(width, height) * layers.size();
      if (total > kMaxArrayBlockBytes) return fail(too_many_blocks(path, total));
    }
    // Each layer is encoded as its own full chain, with its levels one after another from level 0
    // down.
    auto chain = bc::encode_mip_chain(display_name(layer), image->width, image->height, image->pixels, mode, cutoff);
    if (!chain) return fail(chain.error().message());
    chains.push_back(std::move(*chain));
    // Layer k's source bytes are dropped once its chain exists, so peak memory is the chains plus
    // the source files not yet decoded.
    files[k] = {};
  }

  const uint32_t levels = bc::mip_level_count(width, height);
  uint64_t total = 0;
  for (const auto& chain : chains) total += chain.size();
  if (total > kMaxArrayBlockBytes) return fail(too_many_blocks(path, total));
  std::vector<uint8_t> blocks;
  blocks.reserve(total);
  uint64_t level_start = 0;
  // KTX2 stores each level with all its layers together, so level l's slice is copied out of every
  // chain in list order. For 8×8 layers a, b, a, level 0 is 64 bytes per layer: a's first 64
  // bytes, then b's, then a's again.
  for (uint32_t l = 0; l < levels; ++l) {
    const uint64_t w = std::max<uint32_t>(width >> l, 1), h = std::max<uint32_t>(height >> l, 1);
    const uint64_t level_bytes = ((w + 3) / 4) * ((h + 3) / 4) * 16;
    for (const auto& chain : chains) {
      blocks.insert(blocks.end(), chain.begin() + static_cast<ptrdiff_t>(level_start),
                    chain.begin() + static_cast<ptrdiff_t>(level_start + level_bytes));
    }
    // `level_start` is the same for every chain, because all layers have one size and so one level
    // layout.
    level_start += level_bytes;
  }
  // The chains are freed before the KTX2 file is written, since `blocks` already holds a copy of
  // every byte.
  chains.clear();
  // The layer count is at most kMaxArrayLayers, so the cast to uint32_t holds it.
  bc::KtxImage ktx{std::move(blocks), width, height, levels, static_cast<uint32_t>(layers.size()), is_srgb(mode),
                   block_format_of(mode)};
  return bc::write_ktx2(ktx);
}

std::optional<std::string> next_oversized_ktx2(const GeneratedFiles& files, GeneratedFiles::const_iterator& position,
                                               uint64_t cap) {
  // `position` moves past every entry it looks at, including the one reported, so repeated calls
  // walk the map once and report each oversized file a single time.
  while (position != files.end()) {
    const auto& [path, bytes] = *position;
    ++position;
    // Only names ending in ".ktx2" are measured, so model outputs ending in ".ktx2.glb" or
    // ".ktx2.gltf" never are. A size exactly at the cap passes, and the length test keeps a bare
    // ".ktx2" out.
    if (path.size() >= 6 && ends_with_ascii_nocase(path, ".ktx2") && bytes.size() > cap) {
      return base::format("{} {} MiB", display_name(path), mib(bytes.size()));
    }
  }
  return std::nullopt;
}

void append_texture_warnings(const GeneratedFiles& files, const std::vector<std::string>& uncompressed,
                             const std::vector<std::string>& bc7_normals, const Manifest& manifest,
                             std::vector<std::string>& warnings) {
  // A manifest without engine.minor counts as minor 0, so the smaller before-44 cap applies.
  const uint32_t minor = manifest.minor.value_or(0);
  const uint64_t cap = minor >= 44 ? kKtx2CapFrom44 : kKtx2CapBefore44;
  std::vector<std::string> oversized;
  auto position = files.begin();
  while (auto entry = next_oversized_ktx2(files, position, cap)) oversized.push_back(std::move(*entry));
  if (!oversized.empty()) {
    const bool one = oversized.size() == 1;
    // Below minor 44 the way out is a newer minor with its larger cap. From 44 on the cap is
    // already the larger one, so the only hint is a smaller array.
    const std::string hint =
        minor < 44 ? base::format("declare engine.minor={} or later, whose runtimes read KTX2 files of up to {} MiB (a "
                                  "4096² BC7 image with its mips)",
                                  44, mib(kKtx2CapFrom44))
                   : std::string("give the texture array fewer or smaller layers");
    // `one` picks singular or plural forms for the whole sentence. The file list uses plain join,
    // because each entry is already "{display name} {size} MiB".
    warnings.push_back(base::format(
        "engine.textures.compress made {} past the {} MiB a KTX2 file may hold at engine.minor={}, so runtimes load {} "
        "uncompressed in {} place ({}): {}",
        one ? "a KTX2 file" : "KTX2 files", mib(cap), minor, one ? "its image" : "their images", one ? "its" : "their",
        join(oversized), hint));
  }
  // The warnings come in a fixed order: oversized files, then BC7 normals, then uncompressed
  // images. Each appears only when its list is non-empty.
  if (!bc7_normals.empty()) {
    warnings.push_back(base::format(
        "engine.textures.normals made BC7 (red, green and blue kept) rather than BC5 of {0}: runtimes before host API "
        "1.{1} read a normal map's z from blue, which BC5 does not hold, so its normals would point into the surface; "
        "declare engine.minor={1} or later for BC5 (sharper x and y at the same byte a texel), whose z the runtime "
        "rebuilds ({2})",
        bc7_normals.size() == 1 ? "an image" : "images", 43, join_names(bc7_normals)));
  }
  if (!uncompressed.empty()) {
    warnings.push_back(base::format(
        "engine.textures.compress left {} uncompressed: block compression takes images whose sides are whole 4×4 "
        "blocks, up to 4096 ({})",
        uncompressed.size() == 1 ? "an image" : "images", join_names(uncompressed)));
  }
}

std::expected<GeneratedFiles, TextureError> compress_textures(const Package& package,
                                                              std::vector<std::string>& warnings) {
  // The public entry uses the real glTF hooks; tests pass their own through the three-argument
  // overload.
  return compress_textures(package, warnings, gltf_model_texture_hooks());
}

std::expected<GeneratedFiles, TextureError> compress_textures(const Package& package,
                                                              std::vector<std::string>& warnings,
                                                              const ModelTextureHooks& models) {
  const Manifest& manifest = package.manifest;
  // Without texture settings no file is read and `warnings` is left as it came.
  if (!manifest.textures) return GeneratedFiles{};
  const TextureSettings& settings = *manifest.textures;
  GeneratedFiles generated;
  // Remote images that some model names; the image pass compresses these even though other remote
  // files are skipped.
  std::set<std::string, std::less<>> remote_images_of_models;
  std::vector<std::string> uncompressed;
  std::vector<std::string> bc7_normals;
  // A later entry for the same path replaces an earlier one.
  auto enter = [&generated](std::string path, Bytes bytes) { generated[std::move(path)] = std::move(bytes); };

  // Model pass.
  if (manifest.minor && *manifest.minor >= 43) {
    for (const auto& [path, size] : package.files) {
      (void)size;
      // Earlier outputs are neither read nor rewritten, ASCII case ignored, so "x.KTX2.GLB" is
      // skipped.
      if (ends_with_ascii_nocase(path, ".ktx2.glb") || ends_with_ascii_nocase(path, ".ktx2.gltf")) continue;
      std::string output;
      if (ends_with_ascii_nocase(path, ".glb")) {
        output = path + ".ktx2.glb";
      } else if (ends_with_ascii_nocase(path, ".gltf")) {
        output = path + ".ktx2.gltf";
      } else {
        continue;
      }
      // The output name is checked before the model is read, and a refusal ends the pipeline.
      auto checked = check_package_path(output);
      if (!checked) return std::unexpected(TextureError{checked.error()});
      auto bytes = read_package_file(package, path);
      if (!bytes) return std::unexpected(TextureError{bytes.error()});
      // Each image name is turned into a package path; a name that is none (such as "bad path/..")
      // is dropped, and only remote ones are kept.
      for (const std::string& image : models.named_images(path, *bytes)) {
        auto image_path = check_package_path(image);
        if (image_path && is_remote_file(manifest, *image_path)) remote_images_of_models.insert(*image_path);
      }
      // A model the rewrite refuses costs a warning and keeps its source; the pass goes on with
      // the next model.
      auto rewrite = models.rewrite(path, *bytes, settings, package);
      if (!rewrite) {
        warnings.push_back(
            base::format("engine.textures.compress left {} as it is: {}", display_name(path), rewrite.error()));
        continue;
      }
      uncompressed.insert(uncompressed.end(), rewrite->left_uncompressed.begin(), rewrite->left_uncompressed.end());
      // A rewritten model becomes an output. With no rewrite, an output file already beside the
      // model ends the pipeline, because the runtime would load it instead of the model; with no
      // such file, nothing is entered.
      if (rewrite->model) {
        enter(*checked, std::move(*rewrite->model));
      } else if (package.files.contains(*checked)) {
        return std::unexpected(TextureError{base::format(
            "{} is beside {} but engine.textures.compress compresses none of its images now, and the runtime would load "
            "it in its place: delete {0}",
            display_name(*checked), display_name(path))});
      }
    }
  }

  // Image pass.
  for (const auto& [path, size] : package.files) {
    // Remote files stay as they are unless the model pass found a model naming them.
    if (is_remote_file(manifest, path) && !remote_images_of_models.contains(path)) continue;
    if (!is_texture_source(path)) continue;
    // The fallback is colour mode with the manifest's alpha_test, so an image named only by the
    // cutouts patterns gets its cutoff there too.
    const TextureChoice choice = choose_texture(settings, {path}, {TextureSelection::Compress, TextureMode::Colour,
                                                                   settings.alpha_test});
    // Exact is handled before NotListed. An exact image produces nothing, yet a KTX2 file beside
    // it is refused even when engine.textures.files does not list the image.
    if (choice.selection == TextureSelection::Exact) {
      const std::string name = path + ".ktx2";
      auto checked = check_package_path(name);
      if (!checked) return std::unexpected(TextureError{checked.error()});
      if (package.files.contains(*checked)) {
        return std::unexpected(TextureError{base::format(
            "engine.textures.exact names {} but {} is beside it, and the runtime would load that in its place: delete {1}",
            display_name(path), display_name(*checked))});
      }
      continue;
    }
    if (choice.selection == TextureSelection::NotListed) continue;
    const TextureMode mode = choice.mode;
    if (mode == TextureMode::NormalBc7) bc7_normals.push_back(path);
    // Layer lists are text, not images, so they skip the image size check; build_texture_array
    // checks each of their layers instead.
    const bool layers = is_layers_file(path);
    if (!layers) {
      // Images over the decoders' input budget are refused from their indexed size, unread.
      if (auto size_ok = check_image_size(path, is_webp_path(path), size); !size_ok) {
        return std::unexpected(TextureError{size_ok.error()});
      }
    }
    auto bytes = read_package_file(package, path);
    if (!bytes) return std::unexpected(TextureError{bytes.error()});
    if (layers) {
      auto array = build_texture_array(package, path, *bytes, mode, choice.cutoff);
      if (!array) return std::unexpected(array.error());
      // build_texture_array has already checked the name `path` + ".ktx2", so it is entered
      // without a second check.
      enter(path + ".ktx2", std::move(*array));
      continue;
    }
    auto image = compress_image_file(path, *bytes, mode, choice.cutoff);
    if (!image) return std::unexpected(TextureError{image.error()});
    // A value holding no file means the image decoded but its sides cannot be block-compressed: it
    // is listed for the warning, and no output is made.
    if (!*image) {
      uncompressed.push_back(path);
      continue;
    }
    const std::string name = path + ".ktx2";
    auto checked = check_package_path(name);
    if (!checked) return std::unexpected(TextureError{checked.error()});
    enter(*checked, std::move(**image));
  }

  // The summary warnings are added only when the pipeline finishes; an earlier return keeps just
  // the model warnings pushed before it.
  append_texture_warnings(generated, uncompressed, bc7_normals, manifest, warnings);
  return generated;
}

}  // namespace moltravine::package
