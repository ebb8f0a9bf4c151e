// The rules every image of a game goes through before it is encoded: its format and the texture
// mode the settings give it, the same for package files and for images inside models.
#include "package/textures/internal/image_encoding.hpp"

#include <gtest/gtest.h>

namespace moltravine::package {
namespace {

std::vector<PathPattern> patterns(std::initializer_list<std::string_view> texts) {
  std::vector<PathPattern> out;
  for (auto text : texts) out.push_back(parse_path_pattern(text).value());
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(ImageFormat, FilesByNameEmbeddedImagesBySignature) {
  struct NameCase {
    std::string_view path;
    ImageFormat format;
  };
  constexpr NameCase kNames[] = {
      {"a.webp", ImageFormat::Webp}, {"d/B.WebP", ImageFormat::Webp}, {".webp", ImageFormat::Webp},
      {"a.png", ImageFormat::Png},   {"a.webp.png", ImageFormat::Png}, {"webp", ImageFormat::Png},
      {"a.jpg", ImageFormat::Png},
  };
  for (const auto& c : kNames) EXPECT_EQ(image_format_of_file(c.path), c.format) << c.path;

  struct BytesCase {
    std::string_view bytes;
    std::optional<ImageFormat> format;
  };
  const BytesCase kBytes[] = {
      {std::string_view("\x89PNG\r\n\x1a\n", 8), ImageFormat::Png},
      {std::string_view("\x89PNG\r\n\x1a\nIHDR", 12), ImageFormat::Png},
      {std::string_view("RIFF\x10\0\0\0WEBPVP8L", 16), ImageFormat::Webp},
      {std::string_view("RIFF\x10\0\0\0WEBP", 12), ImageFormat::Webp},
      {std::string_view("RIFF\x10\0\0\0WEB", 11), std::nullopt},  // too short for the form type
      {std::string_view("RIFF\x10\0\0\0WAVE", 12), std::nullopt},
      {std::string_view("\x89PNG\r\n\x1a", 7), std::nullopt},
      {"\xff\xd8\xff\xe0 JFIF", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kBytes) EXPECT_EQ(image_format_of_bytes(bytes_of(c.bytes)), c.format) << c.bytes;
}

TEST(ChooseTexture, ExactThenFilesThenNormalsThenCutouts) {
  TextureSettings settings;
  settings.exact = patterns({"keep/*"});
  settings.files = patterns({"keep/*", "tex/*", "m.glb#*"});
  settings.normals = patterns({"tex/*_n.png", "m.glb#hull_n"});
  settings.cutouts = patterns({"tex/*_n.png", "tex/leaf*", "m.glb#3"});
  settings.alpha_test = 0.25f;
  const TextureChoice colour{TextureSelection::Compress, TextureMode::Colour, 0.5f};
  const TextureChoice material_cutout{TextureSelection::Compress, TextureMode::Cutout, 0.75f};
  struct Case {
    std::vector<std::string> names;
    TextureChoice fallback;
    TextureSelection selection;
    TextureMode mode;
    float cutoff;
  };
  const Case cases[] = {
      {{"keep/a.png"}, colour, TextureSelection::Exact, TextureMode::Colour, 0.5f},
      {{"other/a.png"}, colour, TextureSelection::NotListed, TextureMode::Colour, 0.5f},
      {{"tex/wall.png"}, colour, TextureSelection::Compress, TextureMode::Colour, 0.5f},
      // Normals win over cutouts and keep the cutoff they were given.
      {{"tex/wall_n.png"}, material_cutout, TextureSelection::Compress, TextureMode::NormalBc5, 0.75f},
      {{"tex/leaf.png"}, colour, TextureSelection::Compress, TextureMode::Cutout, 0.25f},
      {{"tex/leaf.png"}, material_cutout, TextureSelection::Compress, TextureMode::Cutout, 0.25f},
      // A model's image matches through any of its names; unnamed by the settings, it keeps the
      // mode its materials gave it.
      {{"m.glb#0", "m.glb#hull_n"}, colour, TextureSelection::Compress, TextureMode::NormalBc5, 0.5f},
      {{"m.glb#3", "m.glb#trim"}, colour, TextureSelection::Compress, TextureMode::Cutout, 0.25f},
      {{"m.glb#4"}, material_cutout, TextureSelection::Compress, TextureMode::Cutout, 0.75f},
  };
  for (const auto& c : cases) {
    const TextureChoice got = choose_texture(settings, c.names, c.fallback);
    EXPECT_EQ(got.selection, c.selection) << c.names[0];
    EXPECT_EQ(got.mode, c.mode) << c.names[0];
    EXPECT_EQ(got.cutoff, c.cutoff) << c.names[0];
  }
  // Runtimes that read z from blue get BC7 normals; without a files list every image is listed.
  settings.bc5_allowed = false;
  settings.files.reset();
  const TextureChoice bc7 = choose_texture(settings, {"tex/wall_n.png"}, colour);
  EXPECT_EQ(bc7.mode, TextureMode::NormalBc7);
  EXPECT_EQ(choose_texture(settings, {"other/a.png"}, colour).selection, TextureSelection::Compress);
}

}  // namespace
}  // namespace moltravine::package
