// The texture pipeline over real packages on disk: which files become which KTX2 files, texture
// arrays, the refusals and the warnings, and the seam for the model pass.
#include "package/textures/textures.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "bc/ktx2.hpp"
#include "package/textures/internal/gltf_textures.hpp"
#include "package/textures/internal/image_decode.hpp"
#include "package/textures/internal/image_encoding.hpp"
#include "support/peer.hpp"

namespace moltravine::package {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Writes a PNG of `w` × `h` RGBA texels (a smooth pattern seeded by `seed`) with Pillow.
void write_png(const fs::path& path, uint32_t w, uint32_t h, int seed = 1) {
  // Parent folders are made first, because the image pass reads images in subfolders such as
  // "leaves/" and "n/".
  fs::create_directories(path.parent_path());
  // Texels depend only on x, y and the seed, so an image can be written again and give the same
  // bytes. A texel whose (x+y+seed) is a multiple of 5 has alpha 100, the rest 255.
  const std::string script =
      "import sys\nfrom PIL import Image\n"
      "w,h,s=int(sys.argv[2]),int(sys.argv[3]),int(sys.argv[4])\n"
      "im=Image.new('RGBA',(w,h))\n"
      "im.putdata([((x*9+s*40)%256,(y*7+s*13)%256,(x*y+s)%256,255 if (x+y+s)%5 else 100) for y in range(h) for x in range(w)])\n"
      "im.save(sys.argv[1])\n";
  const auto r = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(script) + " " +
                                test::shell_quote(path.string()) + " " + std::to_string(w) + " " + std::to_string(h) +
                                " " + std::to_string(seed));
  // A failed ASSERT only returns from write_png; the calling test goes on with the fatal failure
  // recorded.
  ASSERT_EQ(r.status, 0) << "Pillow could not write " << path;
}

// The manifest defaults to minor 43, the first at which the model pass runs and normal maps become
// BC5. `extra` is appended as further manifest lines.
std::string manifest(std::string_view extra, int minor = 43) {
  return "name=Demo\nengine.api=1\nengine.entry=main.js\nengine.minor=" + std::to_string(minor) + "\n" +
         std::string(extra);
}

struct Game {
  TempDir tmp;
  fs::path dir = tmp / "game";
  // Every game holds a manifest and an entry script, so open_package has a valid package before
  // the test adds its files.
  explicit Game(std::string_view manifest_text) {
    test::write_file(dir / "moltravine.txt", manifest_text);
    test::write_file(dir / "main.js", "start()");
  }
  // Each call opens the package again, so files a test writes between calls are seen.
  Package open() const {
    auto p = open_package(dir.string());
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return std::move(*p);
  }
  Bytes read(std::string_view path) const {
    const std::string s = test::read_file(dir / path);
    return Bytes(s.begin(), s.end());
  }
};

// The keys come back in the map's path order, which the expected lists follow.
std::vector<std::string> keys(const GeneratedFiles& files) {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : files) out.push_back(path);
  return out;
}

// Reads four bytes at `at` in native byte order; the tests use it to check KTX2 header fields at
// fixed offsets.
uint32_t u32(const Bytes& f, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, f.data() + at, 4);
  return v;
}

TEST(CompressTextures, NothingWithoutTheSetting) {
  Game game(manifest(""));
  write_png(game.dir / "wall.png", 8, 8);
  // A warning already in the list must still be there, and alone, when the pipeline does nothing.
  std::vector<std::string> warnings{"earlier"};
  auto out = compress_textures(game.open(), warnings);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(warnings, std::vector<std::string>{"earlier"});
}

TEST(CompressTextures, ImagesBecomeKtx2BesideTheirSources) {
  Game game(manifest("engine.textures.compress=bc\nengine.textures.cutouts=leaves/*\n"));
  write_png(game.dir / "wall.png", 8, 8, 1);
  write_png(game.dir / "B.PNG", 4, 4, 2);
  write_png(game.dir / "leaves/oak.png", 16, 8, 3);
  // 6×8 is not whole 4×4 blocks, so it yields the one warning and no output.
  write_png(game.dir / "odd.png", 6, 8, 4);
  test::write_file(game.dir / "wall.png.ktx2", "stale");  // an earlier output is replaced
  std::vector<std::string> warnings;
  auto out = compress_textures(game.open(), warnings);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(keys(*out), (std::vector<std::string>{"B.PNG.ktx2", "leaves/oak.png.ktx2", "wall.png.ktx2"}));
  // The pipeline's output equals compressing the same file directly in the same mode and cutoff,
  // so it adds nothing of its own.
  EXPECT_EQ(out->at("wall.png.ktx2"), compress_image_file("wall.png", game.read("wall.png"), TextureMode::Colour, 0.5f)->value());
  EXPECT_EQ(out->at("leaves/oak.png.ktx2"),
            compress_image_file("leaves/oak.png", game.read("leaves/oak.png"), TextureMode::Cutout, 0.5f)->value());
  EXPECT_EQ(u32(out->at("wall.png.ktx2"), 12), 146u);  // BC7 sRGB
  EXPECT_EQ(u32(out->at("wall.png.ktx2"), 40), 4u);    // 8×8: four levels
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "engine.textures.compress left an image uncompressed: block compression takes images whose "
                          "sides are whole 4×4 blocks, up to 4096 (odd.png)"});
}

TEST(CompressTextures, NormalMapsAreBc5FromMinor43) {
  // Both paths match the normals and cutouts patterns, and normals win. "b.webp.png" is read as
  // PNG, because only a final ".webp" picks the WebP decoder.
  for (int minor : {42, 43}) {
    Game game(manifest("engine.textures.compress=bc\nengine.textures.normals=n/**\nengine.textures.cutouts=n/**\n", minor));
    write_png(game.dir / "n/a.png", 8, 8, 1);
    write_png(game.dir / "n/b.webp.png", 8, 8, 2);
    std::vector<std::string> warnings;
    auto out = compress_textures(game.open(), warnings);
    ASSERT_TRUE(out) << out.error().message();
    if (minor == 43) {
      // The same format value as the NormalBc5 array checked in TextureArrays.Refusals.
      EXPECT_EQ(u32(out->at("n/a.png.ktx2"), 12), 141u);
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(u32(out->at("n/a.png.ktx2"), 12), 145u);  // BC7, linear
      EXPECT_EQ(warnings,
                std::vector<std::string>{
                    "engine.textures.normals made BC7 (red, green and blue kept) rather than BC5 of images: runtimes "
                    "before host API 1.43 read a normal map's z from blue, which BC5 does not hold, so its normals "
                    "would point into the surface; declare engine.minor=43 or later for BC5 (sharper x and y at the "
                    "same byte a texel), whose z the runtime rebuilds (n/a.png, n/b.webp.png)"});
    }
  }
}

TEST(CompressTextures, ExactAndFilesSelection) {
  // Only sel/a.png is listed by engine.textures.files. keep.png is exact, so its bytes, which are
  // not a PNG, are never decoded.
  Game game(manifest("engine.textures.compress=bc\nengine.textures.files=sel/*\nengine.textures.exact=keep.png\n"));
  write_png(game.dir / "sel/a.png", 4, 4, 1);
  write_png(game.dir / "other.png", 4, 4, 2);
  test::write_file(game.dir / "keep.png", "not even a PNG: never decoded");
  std::vector<std::string> warnings;
  auto out = compress_textures(game.open(), warnings);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(keys(*out), std::vector<std::string>{"sel/a.png.ktx2"});
  // A KTX2 file beside an exact image is refused, even though files does not select the image.
  test::write_file(game.dir / "keep.png.ktx2", "old");
  auto refused = compress_textures(game.open(), warnings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "engine.textures.exact names keep.png but keep.png.ktx2 is beside it, and the runtime would load that in "
            "its place: delete keep.png.ktx2");
}

TEST(CompressTextures, WebpImagesTakeTheWebpDecoder) {
  // A lossless WebP of the same texels as a PNG gives the same KTX2 bytes.
  Game game(manifest("engine.textures.compress=bc\n"));
  write_png(game.dir / "src.png", 12, 8, 5);
  fs::create_directories(game.dir / "tex");
  // -lossless and -exact keep every texel, including those under low alpha, so the WebP decodes to
  // the same pixels as src.png.
  const auto r = test::run_peer("cwebp -quiet -lossless -exact " + test::shell_quote((game.dir / "src.png").string()) +
                                " -o " + test::shell_quote((game.dir / "tex/a.WebP").string()));
  ASSERT_EQ(r.status, 0) << "cwebp failed";
  std::vector<std::string> warnings;
  auto out = compress_textures(game.open(), warnings);
  ASSERT_TRUE(out) << out.error().message();
  // The mixed-case ".WebP" name still takes the WebP decoder, and its output keeps the source's
  // case.
  EXPECT_EQ(keys(*out), (std::vector<std::string>{"src.png.ktx2", "tex/a.WebP.ktx2"}));
  EXPECT_EQ(out->at("tex/a.WebP.ktx2"), out->at("src.png.ktx2"));
  // PNG bytes under a .webp name go to the WebP decoder and fail there.
  auto wrong = compress_image_file("x/B.WEBP", game.read("src.png"), TextureMode::Colour, 0.5f);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "x/B.WEBP: not a WebP file");
}

TEST(CompressTextures, ImageRefusals) {
  {
    Game game(manifest("engine.textures.compress=bc\n"));
    // Bytes of another format under a ".png" name fail with the PNG decoder's error and end the
    // pipeline.
    test::write_file(game.dir / "broken.png", "GIF89a not a png");
    std::vector<std::string> warnings;
    auto out = compress_textures(game.open(), warnings);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "broken.png: PNG: Signature");
  }
  {
    // Over the input budget: refused from the indexed size, before the file is read.
    Game game(manifest("engine.textures.compress=bc\n"));
    // One byte over 16 MiB: the size check refuses it without the decoder seeing its contents.
    test::write_file(game.dir / "big.webp", std::string(16777217, '\0'));
    std::vector<std::string> warnings;
    auto out = compress_textures(game.open(), warnings);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "big.webp: WebP input budget exceeded");
  }
}

// ---- Texture arrays ----

TEST(TextureArrays, LayersInListOrder) {
  Game game(manifest("engine.textures.compress=bc\nengine.textures.files=terrain/*.layers\n"));
  write_png(game.dir / "terrain/a.png", 8, 8, 1);
  write_png(game.dir / "img/b.png", 8, 8, 2);
  // No final line feed here; the dressed list has CRLF ends, a comment, a blank line, and spaces
  // or a tab around names. Both lists must give the same file.
  test::write_file(game.dir / "terrain/ground.layers", "a.png\n../img/b.png\na.png");
  test::write_file(game.dir / "terrain/dressed.layers", "  # layers\r\n\r\n a.png \r\n../img/b.png\r\n\ta.png\r\n");
  std::vector<std::string> warnings;
  auto out = compress_textures(game.open(), warnings);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(keys(*out), (std::vector<std::string>{"terrain/dressed.layers.ktx2", "terrain/ground.layers.ktx2"}));
  const Bytes& file = out->at("terrain/ground.layers.ktx2");
  EXPECT_EQ(file, out->at("terrain/dressed.layers.ktx2"));
  EXPECT_EQ(u32(file, 12), 146u);
  EXPECT_EQ(u32(file, 32), 3u);  // layers
  EXPECT_EQ(u32(file, 40), 4u);  // levels
  // Level 0 holds layer 0, 1, 2 in list order: each layer's level-0 blocks as a single image.
  auto chain_a = bc::encode_mip_chain("a", 8, 8, decode_image("a", false, game.read("terrain/a.png"))->pixels,
                                      TextureMode::Colour, 0.5f);
  auto chain_b = bc::encode_mip_chain("b", 8, 8, decode_image("b", false, game.read("img/b.png"))->pixels,
                                      TextureMode::Colour, 0.5f);
  ASSERT_TRUE(chain_a && chain_b);
  // Level 0's byte offset in the file is read from byte 80 of the header.
  uint64_t level0 = 0;
  std::memcpy(&level0, file.data() + 80, 8);
  // 64 bytes is one 8×8 level 0: 2×2 blocks of 16 bytes. So layer 0 sits at level0, layer 1 at
  // level0 + 64, and layer 2 (a.png again) at level0 + 128.
  EXPECT_TRUE(std::equal(chain_a->begin(), chain_a->begin() + 64, file.begin() + static_cast<ptrdiff_t>(level0)));
  EXPECT_TRUE(std::equal(chain_b->begin(), chain_b->begin() + 64, file.begin() + static_cast<ptrdiff_t>(level0 + 64)));
  EXPECT_TRUE(std::equal(chain_a->begin(), chain_a->begin() + 64, file.begin() + static_cast<ptrdiff_t>(level0 + 128)));
}

TEST(TextureArrays, Refusals) {
  Game game(manifest("engine.textures.compress=bc\n"));
  write_png(game.dir / "t/big.png", 16, 16, 1);
  write_png(game.dir / "t/wide.png", 16, 8, 2);
  write_png(game.dir / "t/six.png", 6, 6, 3);
  const Package package = game.open();
  struct Case {
    std::string_view path;
    std::string text;
    std::string message;
  };
  std::string many;
  // 256 valid layers; in the case that uses them, the reference after the comment is the 257th and
  // fails on the count before its missing file is looked up.
  for (int i = 0; i < 256; ++i) many += "big.png\n";
  // The second case shows quote_text escaping both the quotes and the backslash of the refused
  // line.
  const Case cases[] = {
      {"t/a.layers", "big.png\n\n#x\na.jpg\n", "t/a.layers:4: a layer is a PNG or WebP image, not \"a.jpg\""},
      {"t/a.layers", "say \"hi\".png\\x.jpg", "t/a.layers:1: a layer is a PNG or WebP image, not \"say \\\"hi\\\".png\\\\x.jpg\""},
      {"root.layers", "../x.png", "root.layers:1: \"../x.png\": the path leaves the package"},
      {"t/a.layers", "# only a comment\n  \n", "t/a.layers names no layer images"},
      {"t/a.layers", many + "# fine\nmissing.png\n", "t/a.layers: a texture array has at most 256 layers"},
      {"t/a.layers", "big.png\nnope.png", "t/a.layers names t/nope.png, which the package does not hold"},
      {"t/a.layers", "big.png\nwide.png",
       "t/a.layers: t/wide.png is 16×8, not 16×16 as the first layer is: a texture array's layers are of one size"},
      {"t/a.layers", "six.png", "t/a.layers: t/six.png is 6×6: a compressed array's layers are whole 4×4 blocks, up to 4096 a side"},
      {"t/a.layers", "\xff\xfe", "t/a.layers is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    // Called directly, so each case reaches its own refusal without the image pass's selection.
    auto out = build_texture_array(package, c.path, std::span(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()),
                                   TextureMode::Colour, 0.5f);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().message(), c.message);
  }
  // 256 layers pass the count (and one layer is an array of one).
  auto one = build_texture_array(package, "t/a.layers", std::span(reinterpret_cast<const uint8_t*>("big.png"), 7),
                                 TextureMode::NormalBc5, 0.5f);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(u32(*one, 12), 141u);
  EXPECT_EQ(u32(*one, 32), 1u);
}

// ---- Warnings ----

TEST(TextureWarnings, OversizedFilesAndTheirForms) {
  // Two manifests on either side of the cap change: minor 43 uses the smaller cap, minor 44 the
  // larger.
  Manifest m43, m44;
  m43.minor = 43;
  m44.minor = 44;
  GeneratedFiles files;
  files["a.png.ktx2"] = Bytes(16777216);      // exactly the cap: not reported
  files["b.PNG.KTX2"] = Bytes(16777217);      // shown as 16.0 MiB
  files["m.glb.ktx2.glb"] = Bytes(30000000);  // models are never measured
  std::vector<std::string> warnings;
  append_texture_warnings(files, {}, {}, m43, warnings);
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "engine.textures.compress made a KTX2 file past the 16.0 MiB a KTX2 file may hold at "
                          "engine.minor=43, so runtimes load its image uncompressed in its place (b.PNG.KTX2 16.0 MiB): "
                          "declare engine.minor=44 or later, whose runtimes read KTX2 files of up to 22.3 MiB (a 4096² "
                          "BC7 image with its mips)"});
  warnings.clear();
  append_texture_warnings(files, {}, {}, m44, warnings);
  // At minor 44 the 16 MiB files are under the larger cap, so nothing is reported.
  EXPECT_TRUE(warnings.empty());
  // 64 MiB plus 1000 bytes shows as "64.0"; one byte past the larger cap shows as "22.3", like the
  // cap itself.
  files["x.layers.ktx2"] = Bytes(67108864 + 1000);
  files["y.layers.ktx2"] = Bytes(23418225);
  // Passing all three lists at once checks that the three warnings come in their fixed order.
  append_texture_warnings(files, {"model image", "odd.png"}, {"n.png"}, m44, warnings);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "engine.textures.compress made KTX2 files past the 22.3 MiB a KTX2 file may hold at engine.minor=44, so "
                "runtimes load their images uncompressed in their place (x.layers.ktx2 64.0 MiB, y.layers.ktx2 22.3 MiB): "
                "give the texture array fewer or smaller layers",
                "engine.textures.normals made BC7 (red, green and blue kept) rather than BC5 of an image: runtimes "
                "before host API 1.43 read a normal map's z from blue, which BC5 does not hold, so its normals would "
                "point into the surface; declare engine.minor=43 or later for BC5 (sharper x and y at the same byte a "
                "texel), whose z the runtime rebuilds (n.png)",
                "engine.textures.compress left images uncompressed: block compression takes images whose sides are "
                "whole 4×4 blocks, up to 4096 (model image, odd.png)"}));
}

// ---- The model pass ----

TEST(ModelPass, DefaultBuildLeavesModelsWithAWarning) {
  Game game(manifest("engine.textures.compress=bc\n"));
  // Four bytes are not a GLB, so the default rewrite refuses the model with a warning. a.ktx2.glb
  // is skipped as an earlier output and is not this model's output name.
  test::write_file(game.dir / "models/a.GLB", "glTF");
  test::write_file(game.dir / "models/a.ktx2.glb", "earlier output");
  std::vector<std::string> warnings;
  auto out = compress_textures(game.open(), warnings);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(warnings, std::vector<std::string>{"engine.textures.compress left models/a.GLB as it is: models/a.GLB: "
                                               "not a version 2 GLB of its declared length"});
}

TEST(ModelPass, HooksDecideOutputsWarningsAndRemoteImages) {
  // Everything under far/ is remote, so far/unnamed.png is skipped while far/named.png, named by
  // ship.gltf, is compressed.
  const std::string remote = "engine.remote.files=far/*\nengine.remote.urls=platform\n";
  Game game(manifest("engine.textures.compress=bc\n" + remote));
  test::write_file(game.dir / "m/ship.gltf", "ship");
  test::write_file(game.dir / "m/bad.glb", "bad");
  test::write_file(game.dir / "m/none.glb", "none");
  test::write_file(game.dir / "m/x.KTX2.GLB", "skipped output");
  write_png(game.dir / "far/named.png", 4, 4, 1);
  write_png(game.dir / "far/unnamed.png", 4, 4, 2);
  std::vector<std::string> calls;
  ModelTextureHooks hooks;
  // The hook logs its calls, so the test can check the order and that every model is named before
  // it is rewritten.
  hooks.named_images = [&](std::string_view path, std::span<const uint8_t>) {
    calls.push_back("named " + std::string(path));
    // "bad path/.." is no package path and must be dropped without ending the pipeline.
    return path == "m/ship.gltf" ? std::vector<std::string>{"far/named.png", "bad path/.."} : std::vector<std::string>{};
  };
  hooks.rewrite = [&](std::string_view path, std::span<const uint8_t> bytes, const TextureSettings&,
                      const Package&) -> std::expected<GltfRewrite, std::string> {
    calls.push_back("rewrite " + std::string(path));
    if (path == "m/bad.glb") return std::unexpected(std::string("GLB: truncated"));
    // No model with an uncompressed image: no output, but the name still reaches the warning.
    if (path == "m/none.glb") return GltfRewrite{std::nullopt, {"none.glb image 0"}};
    return GltfRewrite{Bytes(bytes.begin(), bytes.end()), {"ship image 1"}};
  };
  std::vector<std::string> warnings;
  auto out = compress_textures(game.open(), warnings, hooks);
  ASSERT_TRUE(out) << out.error().message();
  // x.KTX2.GLB appears in no call, because earlier outputs are skipped before any hook runs.
  EXPECT_EQ(calls, (std::vector<std::string>{"named m/bad.glb", "rewrite m/bad.glb", "named m/none.glb",
                                             "rewrite m/none.glb", "named m/ship.gltf", "rewrite m/ship.gltf"}));
  EXPECT_EQ(keys(*out), (std::vector<std::string>{"far/named.png.ktx2", "m/ship.gltf.ktx2.gltf"}));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "engine.textures.compress left m/bad.glb as it is: GLB: truncated",
                          "engine.textures.compress left images uncompressed: block compression takes images whose "
                          "sides are whole 4×4 blocks, up to 4096 (none.glb image 0, ship image 1)"}));
  // A stale output beside a model that now compresses nothing ends the call.
  test::write_file(game.dir / "m/none.glb.ktx2.glb", "stale");
  auto refused = compress_textures(game.open(), warnings, hooks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "m/none.glb.ktx2.glb is beside m/none.glb but engine.textures.compress compresses none of its images now, "
            "and the runtime would load it in its place: delete m/none.glb.ktx2.glb");
  // Before engine.minor=43 no model is read.
  Game old(manifest("engine.textures.compress=bc\n", 42));
  test::write_file(old.dir / "m/ship.gltf", "ship");
  calls.clear();
  ASSERT_TRUE(compress_textures(old.open(), warnings, hooks));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace moltravine::package
