#include "webp/internal/lossy.hpp"

#include <gtest/gtest.h>

#include "webp/internal/test_support.hpp"

#include <webp/encode.h>

#include <cstring>
#include <random>

namespace moltravine::webp {
namespace {

using test::expect_matches_peer;
using test::expect_matches_reference;
using test::read_file;
using test::run_peer;
using test::shell_quote;

// The vectorised transform must equal the scalar one with 16-bit wrapping on every input,
// including coefficients far outside what real files hold, where the wrapping shows.
TEST(InverseDct, VectorisedFormEqualsTheWrappingScalarForm) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 20000; ++trial) {
    std::int16_t in[16];
    const int range = trial % 3 == 0 ? 65536 : trial % 3 == 1 ? 4096 : 64;
    for (auto& c : in) c = static_cast<std::int16_t>(static_cast<int>(rng() % range) - range / 2);
    std::uint8_t a[4 * 32], b[4 * 32];
    for (int i = 0; i < 4 * 32; ++i) a[i] = b[i] = static_cast<std::uint8_t>(rng());
    detail::inverse_dct(in, a, true);
    detail::inverse_dct_wrapped(in, b);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "trial " << trial;
  }
  // A vertical-pass output above 32767 wraps negative only in the wrapping form.
  std::int16_t in[16] = {};
  in[0] = 20000;
  in[8] = 20000;  // column 0: a = 40000
  std::uint8_t wrapped[4 * 32] = {}, plain[4 * 32] = {};
  detail::inverse_dct(in, wrapped, true);
  detail::inverse_dct(in, plain, false);
  EXPECT_EQ(plain[0], 255);
  EXPECT_EQ(wrapped[0], 0);
}

TEST(Vp8Lossy, EveryLossyAndAlphaCorpusFileMatchesThePeer) {
  int count = 0;
  for (const auto& path : test::webp_files()) {
    const std::string bytes = read_file(path);
    if (test::is_lossless_file(bytes)) continue;
    ++count;
    SCOPED_TRACE(path.filename().string());
    // Several step sizes on the small files and on every fourth larger one keep the run short.
    if (bytes.size() > 100000) {
      expect_matches_reference(path, {1 << 20});
    } else if (bytes.size() <= 2000) {
      expect_matches_reference(path, {65536, 1, 1001});
    } else if (count % 4 == 0) {
      expect_matches_reference(path, {65536, 1001});
    } else {
      expect_matches_reference(path, {65536});
    }
  }
  EXPECT_GE(count, 80);
}

TEST(Vp8Lossy, CwebpFilesMatchThePeer) {
  moltravine::test::TempDir dir;
  const std::string images = moltravine::test::shared_dir() + "/testdata/images/";
  struct Case {
    const char* image;
    const char* options;
  };
  const Case cases[] = {
      {"coffee.png", "-q 75"},
      {"astronaut.png", "-q 5 -crop 10 20 301 217"},
      {"hubble.png", "-q 100 -crop 100 100 255 129"},
      {"coffee.png", "-q 50 -f 0 -crop 0 0 161 99"},
      {"astronaut.png", "-q 60 -nostrong -crop 50 50 200 200"},
      {"hubble.png", "-q 40 -sharpness 7 -crop 300 200 177 133"},
      {"coffee.png", "-q 30 -segments 1 -crop 200 100 120 90"},
      {"astronaut.png", "-q 90 -sns 100 -f 100 -crop 0 0 97 33"},
      {"coffee.png", "-q 70 -partition_limit 100 -crop 0 0 130 17"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto out = dir / ("q" + std::to_string(n++) + ".webp");
    auto r = run_peer("cwebp -quiet " + std::string(c.options) + " " + shell_quote(images + c.image) + " -o " +
                      shell_quote(out.string()));
    ASSERT_EQ(r.status, 0) << c.options;
    SCOPED_TRACE(c.options);
    expect_matches_peer(out, {65536, 3001});
  }
}

// A photo crop with an alpha pattern that has opaque, transparent and graded areas.
std::filesystem::path make_rgba_png(const moltravine::test::TempDir& dir) {
  const auto out = dir / "rgba.png";
  const std::string script =
      "from PIL import Image\n"
      "import sys\n"
      "im = Image.open(sys.argv[1]).convert('RGBA').crop((40, 30, 40 + 157, 30 + 103))\n"
      "px = im.load()\n"
      "for y in range(im.height):\n"
      "  for x in range(im.width):\n"
      "    r, g, b, a = px[x, y]\n"
      "    a = 0 if x < 20 else 255 if x > 130 else (x * 5 + y * 3) % 256\n"
      "    px[x, y] = (r, g, b, a)\n"
      "im.save(sys.argv[2])\n";
  moltravine::test::write_file(dir / "alpha.py", script);
  const std::string images = moltravine::test::shared_dir() + "/testdata/images/";
  auto r = run_peer(std::string(moltravine::test::python()) + " " + shell_quote((dir / "alpha.py").string()) + " " +
                    shell_quote(images + "coffee.png") + " " + shell_quote(out.string()));
  EXPECT_EQ(r.status, 0);
  return out;
}

TEST(Vp8Lossy, CwebpAlphaFilesMatchThePeer) {
  moltravine::test::TempDir dir;
  const auto png = make_rgba_png(dir);
  const char* const options[] = {
      "-q 80 -alpha_method 0",          "-q 80 -alpha_method 1 -alpha_filter none",
      "-q 70 -alpha_filter fast",       "-q 70 -alpha_filter best",
      "-q 60 -alpha_q 40",              "-q 60 -exact",
      "-q 50 -alpha_method 0 -alpha_filter best", "-lossless -exact",
  };
  int n = 0;
  for (const char* o : options) {
    const auto out = dir / ("a" + std::to_string(n++) + ".webp");
    auto r = run_peer("cwebp -quiet " + std::string(o) + " " + shell_quote(png.string()) + " -o " +
                      shell_quote(out.string()));
    ASSERT_EQ(r.status, 0) << o;
    SCOPED_TRACE(o);
    expect_matches_peer(out, {65536, 2999});
  }
}

// cwebp has no option for several token partitions; the encoding library does.
TEST(Vp8Lossy, SeveralTokenPartitionsMatchThePeer) {
  moltravine::test::TempDir dir;
  const int width = 123, height = 157;
  std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 2 + y);
      p[1] = static_cast<std::uint8_t>((x * y) >> 3);
      p[2] = static_cast<std::uint8_t>(((x / 8 + y / 8) & 1) ? 200 : 30);
    }
  }
  for (int partitions : {1, 2, 3}) {
    WebPConfig config;
    ASSERT_TRUE(WebPConfigInit(&config));
    config.quality = 80;
    config.partitions = partitions;
    config.segments = 4;
    WebPPicture picture;
    ASSERT_TRUE(WebPPictureInit(&picture));
    picture.width = width;
    picture.height = height;
    ASSERT_TRUE(WebPPictureImportRGB(&picture, rgb.data(), width * 3));
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    ASSERT_TRUE(WebPEncode(&config, &picture));
    const auto out = dir / ("p" + std::to_string(partitions) + ".webp");
    moltravine::test::write_file(out, std::string(reinterpret_cast<const char*>(writer.mem), writer.size));
    WebPMemoryWriterClear(&writer);
    WebPPictureFree(&picture);
    SCOPED_TRACE(partitions);
    expect_matches_peer(out, {65536, 1});
  }
}

}  // namespace
}  // namespace moltravine::webp
