#include <gtest/gtest.h>

#include <filesystem>

#include "compress/checksum.hpp"
#include "package/textures/internal/image_decode.hpp"
#include "support/peer.hpp"

namespace moltravine::package {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes file_bytes(const std::string& relative) {
  auto s = test::read_file(std::filesystem::path(test::shared_dir()) / "testdata" / relative);
  return Bytes(s.begin(), s.end());
}

std::string error_of(std::string_view name, bool is_webp, const Bytes& bytes) {
  auto r = decode_image(name, is_webp, bytes);
  return r ? "ok" : r.error();
}

TEST(DecodeImage, RefusalsBeforeDecoding) {
  Bytes zeros(16777217, 0);
  EXPECT_EQ(error_of("a.png", false, zeros), "a.png: PNG input budget exceeded");
  EXPECT_EQ(error_of("a.webp", true, zeros), "a.webp: WebP input budget exceeded");
  zeros.pop_back();
  EXPECT_EQ(error_of("a.png", false, zeros), "a.png: PNG: Signature");
  EXPECT_EQ(error_of("a.png", false, Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}), "a.png: PNG: Signature");
  Bytes webp = file_bytes("libwebp-test-data/lossless_vec_1_0.webp");
  EXPECT_EQ(error_of("x.png", false, webp), "x.png: PNG: Signature");
  Bytes png = file_bytes("pngsuite/png/basn0g08.png");
  EXPECT_EQ(error_of("x.webp", true, png), "x.webp: not a WebP file");
  EXPECT_TRUE(check_image_size("t/w.png", false, 16777216));
  EXPECT_EQ(check_image_size("t/w.png", false, 16777217).error(), "t/w.png: PNG input budget exceeded");
  EXPECT_EQ(check_image_size("t/w.webp", true, 1ull << 33).error(), "t/w.webp: WebP input budget exceeded");
}

TEST(DecodeImage, SixteenBitSamplesKeepTheirHighByte) {
  // basn0g16: 16-bit grey; every output byte is the sample's high byte, alpha 255.
  Bytes png = file_bytes("pngsuite/png/basn0g16.png");
  auto image = decode_image("g16", false, png);
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->pixels.size(), size_t{image->width} * image->height * 4);
  auto reference = test::run_peer(std::string(test::python()) +
                                   " -c 'import sys; from PIL import Image; im=Image.open(sys.argv[1]); "
                                   "sys.stdout.buffer.write(bytes(v>>8 for v in im.getdata()))' " +
                                   (std::filesystem::path(test::shared_dir()) / "testdata/pngsuite/png/basn0g16.png").string());
  ASSERT_EQ(reference.status, 0);
  ASSERT_EQ(reference.output.size(), size_t{image->width} * image->height);
  for (size_t i = 0; i < reference.output.size(); ++i) {
    uint8_t grey = static_cast<uint8_t>(reference.output[i]);
    ASSERT_EQ(image->pixels[4 * i], grey) << i;
    ASSERT_EQ(image->pixels[4 * i + 1], grey) << i;
    ASSERT_EQ(image->pixels[4 * i + 3], 255) << i;
  }
}

TEST(DecodeImage, LosslessWebpDecodes) {
  Bytes webp = file_bytes("libwebp-test-data/lossless_vec_1_0.webp");
  auto image = decode_image("v.webp", true, webp);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->pixels.size(), size_t{image->width} * image->height * 4);
}

}  // namespace
}  // namespace moltravine::package
