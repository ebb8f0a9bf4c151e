// engine.textures.*: which images the package commands compress into KTX2 textures, and how.
#include <charconv>
#include <cmath>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/display.hpp"
#include "base/format.hpp"
#include "base/unicode_tables.hpp"
#include "package/manifest/internal/split.hpp"
#include "package/manifest/manifest.hpp"

namespace moltravine::package {

using base::display_name;
using base::ends_with_ascii_nocase;
using base::quote_text;

namespace {

// The text read as a 32-bit float, rounded once from the decimal value.
std::optional<float> parse_float32(std::string_view text) {
  if (!base::is_decimal_text(text)) return std::nullopt;
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  float value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Past the float range: an overflow is infinite and an underflow rounds to a tiny value or
    // zero; the double reading tells which side.
    double wide = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), wide);
    return static_cast<float>(wide);
  }
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::vector<PathPattern>, TextureKeyError> parse_pattern_list(std::string_view key,
                                                                            std::string_view text) {
  std::vector<PathPattern> patterns;
  for (std::string_view piece : list_entries(text)) {
    auto pattern = parse_path_pattern(piece);
    if (!pattern) return std::unexpected(TextureKeyError{std::string(key), std::move(pattern.error())});
    patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

std::expected<std::optional<TextureSettings>, TextureKeyError> parse_texture_keys(
    std::optional<std::string_view> compress, std::optional<std::string_view> files,
    std::optional<std::string_view> normals, std::optional<std::string_view> cutouts,
    std::optional<std::string_view> alpha_test, std::optional<std::string_view> exact) {
  if (!compress) {
    const std::pair<std::string_view, const std::optional<std::string_view>*> others[] = {
        {"engine.textures.files", &files},
        {"engine.textures.normals", &normals},
        {"engine.textures.cutouts", &cutouts},
        {"engine.textures.alpha_test", &alpha_test},
        {"engine.textures.exact", &exact},
    };
    for (const auto& [key, value] : others) {
      if (*value) {
        return std::unexpected(
            TextureKeyError{std::string(key), "takes effect only with engine.textures.compress=bc"});
      }
    }
    return std::optional<TextureSettings>();
  }
  if (*compress != "bc") {
    return std::unexpected(TextureKeyError{
        "engine.textures.compress",
        base::format("is bc (BC7 and BC5 blocks in KTX2 files), not {}", quote_text(display_name(*compress)))});
  }
  TextureSettings settings;
  if (alpha_test) {
    auto value = parse_float32(*alpha_test);
    if (!value || !(*value > 0.0f && *value < 1.0f)) {
      return std::unexpected(TextureKeyError{"engine.textures.alpha_test", "takes an alpha test between 0 and 1"});
    }
    settings.alpha_test = *value;
  }
  if (files) {
    auto list = parse_pattern_list("engine.textures.files", *files);
    if (!list) return std::unexpected(std::move(list.error()));
    settings.files = std::move(*list);
  }
  const std::pair<std::string_view, std::pair<const std::optional<std::string_view>*, std::vector<PathPattern>*>>
      lists[] = {
          {"engine.textures.normals", {&normals, &settings.normals}},
          {"engine.textures.cutouts", {&cutouts, &settings.cutouts}},
          {"engine.textures.exact", {&exact, &settings.exact}},
      };
  for (const auto& [key, slots] : lists) {
    auto list = parse_pattern_list(key, slots.first->value_or(std::string_view()));
    if (!list) return std::unexpected(std::move(list.error()));
    *slots.second = std::move(*list);
  }
  settings.bc5_allowed = true;
  return std::optional<TextureSettings>(std::move(settings));
}

bool is_layers_folder(std::string_view path) { return path.size() > 7 && ends_with_ascii_nocase(path, ".layers"); }

bool is_texture_source(std::string_view path) {
  return ends_with_ascii_nocase(path, ".png") || ends_with_ascii_nocase(path, ".webp") || is_layers_folder(path);
}

}  // namespace moltravine::package
