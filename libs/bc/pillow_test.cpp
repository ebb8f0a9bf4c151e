// Blocks of every format, wrapped in a DDS header, decoded by Pillow: the decode must come close
// to the source (PSNR floors well below what the encoder reaches, so they catch faults, not
// tuning), and for BC7 Pillow's decode must equal ours texel for texel.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bc/internal/bc7.hpp"
#include "bc/blocks.hpp"
#include "support/bc_peer.hpp"

namespace moltravine::bc {
namespace {

using test::RgbaImage;

RgbaImage load_test_image(const std::string& name) {
  RgbaImage image = test::load_rgba_with_pillow(test::shared_dir() + "/testdata/images/" + name);
  EXPECT_GT(image.width, 0u) << "Pillow could not read " << name;
  return image;
}

// A crop keeps the sanitizer build fast while covering smooth areas, edges and fine detail.
RgbaImage crop(const RgbaImage& src, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  RgbaImage out{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = src.pixels.data() + ((size_t{y0} + y) * src.width + x0) * 4;
    std::copy(row, row + size_t{w} * 4, out.pixels.begin() + static_cast<ptrdiff_t>(size_t{y} * w * 4));
  }
  return out;
}

// Gives the photo an alpha channel with smooth ramps, a hard edge and fully transparent texels,
// so the transparent paths of BC1, BC3 and BC7 are all taken.
RgbaImage with_alpha(RgbaImage image) {
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      uint8_t* p = image.pixels.data() + (size_t{y} * image.width + x) * 4;
      uint8_t a;
      if (x < image.width / 3) a = static_cast<uint8_t>((x * 255) / (image.width / 3));
      else if (x < 2 * image.width / 3) a = ((x / 5 + y / 7) % 2) ? 255 : 0;
      else a = p[1];
      p[3] = a;
    }
  }
  return image;
}

std::vector<uint8_t> encode_level(BlockFormat format, const RgbaImage& image) {
  const size_t blocks = size_t{(image.width + 3) / 4} * ((image.height + 3) / 4);
  std::vector<uint8_t> out(blocks * block_bytes(format));
  encode_blocks(format, image.width, image.height, image.pixels, 0, out);
  return out;
}

struct FormatCase {
  BlockFormat format;
  const char* dds_kind;
  std::initializer_list<int> channels;
  double opaque_floor;  // dB over `channels`
  double alpha_floor;   // dB over `channels` on the image with alpha (0: not tried)
};

const FormatCase kFormats[] = {
    {BlockFormat::BC1, "DXT1", {0, 1, 2}, 30.0, 0.0},
    {BlockFormat::BC3, "DXT5", {0, 1, 2, 3}, 30.0, 30.0},
    {BlockFormat::BC4, "ATI1", {0}, 36.0, 0.0},
    {BlockFormat::BC5, "ATI2", {0, 1}, 36.0, 0.0},
    {BlockFormat::BC7, "BC7", {0, 1, 2, 3}, 36.0, 33.0},
};

// Pillow decodes BC4 to luminance and BC5 to red and green: put the source in the same shape.
std::vector<uint8_t> as_pillow_shape(BlockFormat format, std::vector<uint8_t> pixels) {
  for (size_t i = 0; i < pixels.size(); i += 4) {
    if (format == BlockFormat::BC4) pixels[i + 1] = pixels[i + 2] = pixels[i];
    if (format == BlockFormat::BC5) pixels[i + 2] = 0;
    if (format == BlockFormat::BC4 || format == BlockFormat::BC5) pixels[i + 3] = 255;
  }
  return pixels;
}

class PillowDecode : public ::testing::TestWithParam<std::string> {};

TEST_P(PillowDecode, EveryFormatWithinItsFloor) {
  const RgbaImage full = load_test_image(GetParam());
  ASSERT_GE(full.width, 256u);
  const RgbaImage opaque = crop(full, 64, 64, 128, 80);
  const RgbaImage alpha = with_alpha(opaque);
  for (const FormatCase& f : kFormats) {
    for (const RgbaImage* source : {&opaque, &alpha}) {
      const bool has_alpha = source == &alpha;
      if (has_alpha && f.alpha_floor == 0.0) continue;
      const std::vector<uint8_t> blocks = encode_level(f.format, *source);
      const std::vector<uint8_t> decoded =
          test::decode_dds_with_pillow(test::dds_file(f.dds_kind, source->width, source->height, blocks));
      ASSERT_EQ(decoded.size(), source->pixels.size()) << f.dds_kind << ": Pillow did not decode the blocks";
      const double db = test::psnr(as_pillow_shape(f.format, source->pixels), decoded, f.channels);
      const double floor = has_alpha ? f.alpha_floor : f.opaque_floor;
      EXPECT_GE(db, floor) << GetParam() << " " << f.dds_kind << (has_alpha ? " with alpha" : "");
      std::printf("%s %s%s: %.2f dB\n", GetParam().c_str(), f.dds_kind, has_alpha ? " alpha" : "", db);

      if (f.format == BlockFormat::BC7) {
        // Our own decoder is what the encoder scores with; it must agree with Pillow's exactly.
        const uint32_t bw = source->width / 4;
        size_t mismatches = 0;
        for (size_t m = 0; m < blocks.size() / 16; ++m) {
          Bc7Block block;
          std::copy(blocks.begin() + static_cast<ptrdiff_t>(16 * m), blocks.begin() + static_cast<ptrdiff_t>(16 * m + 16),
                    block.begin());
          const BlockTexels ours = decode_bc7_block(block);
          for (int i = 0; i < 16; ++i) {
            const size_t x = (m % bw) * 4 + static_cast<size_t>(i % 4), y = (m / bw) * 4 + static_cast<size_t>(i / 4);
            if (std::memcmp(&ours[4 * i], &decoded[(y * source->width + x) * 4], 4) != 0) ++mismatches;
          }
        }
        EXPECT_EQ(mismatches, 0u) << GetParam() << (has_alpha ? " with alpha" : "");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Photos, PillowDecode, ::testing::Values("astronaut.png", "coffee.png", "hubble.png"),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

// Blocks of every BC7 mode built on purpose (and every partition of the partitioned modes) decode
// in Pillow exactly as in our decoder, so the partition and anchor tables agree with Pillow's.
TEST(PillowDecode, EveryModeAndPartitionMatchesOurDecoder) {
  std::vector<uint8_t> blocks;
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int mode = 0; mode < 8; ++mode) {
    const int partitions = kBc7Modes[mode].partition_bits ? 1 << kBc7Modes[mode].partition_bits : 4;
    for (int p = 0; p < partitions; ++p) {
      Bc7Candidate c;
      c.mode = static_cast<uint8_t>(mode);
      c.partition = static_cast<uint8_t>(kBc7Modes[mode].partition_bits ? p : 0);
      c.rotation = static_cast<uint8_t>(kBc7Modes[mode].rotation_bits ? p : 0);
      c.selector = static_cast<uint8_t>(kBc7Modes[mode].selector_bits ? p % 2 : 0);
      for (auto& subset : c.endpoints) {
        for (auto& endpoint : subset) {
          for (int ch = 0; ch < 4; ++ch) {
            const int bits = ch < 3 ? kBc7Modes[mode].colour_bits : kBc7Modes[mode].alpha_bits;
            endpoint[ch] = bits ? static_cast<uint8_t>(next() % (1u << bits)) : 0;
          }
        }
      }
      for (auto& pb : c.pbits) pb = {static_cast<uint8_t>(next() & 1), static_cast<uint8_t>(next() & 1)};
      if (kBc7Modes[mode].pbit_shared) {
        for (auto& pb : c.pbits) pb[1] = pb[0];
      }
      for (int i = 0; i < 16; ++i) {
        c.indices[i] = static_cast<uint8_t>(next() % (1u << kBc7Modes[mode].index_bits));
        if (kBc7Modes[mode].secondary_index_bits)
          c.secondary[i] = static_cast<uint8_t>(next() % (1u << kBc7Modes[mode].secondary_index_bits));
      }
      const Bc7Block block = pack_bc7_block(c);
      blocks.insert(blocks.end(), block.begin(), block.end());
    }
  }
  while (blocks.size() % (16 * 64) != 0) blocks.insert(blocks.end(), blocks.begin(), blocks.begin() + 16);
  const uint32_t width = 4 * 64;
  const uint32_t height = static_cast<uint32_t>(blocks.size() / 16 / 64) * 4;
  ASSERT_EQ(blocks.size() % (16 * 64), 0u);
  const std::vector<uint8_t> decoded = test::decode_dds_with_pillow(test::dds_file("BC7", width, height, blocks));
  ASSERT_EQ(decoded.size(), size_t{width} * height * 4);
  for (size_t m = 0; m < blocks.size() / 16; ++m) {
    Bc7Block block;
    std::copy(blocks.begin() + static_cast<ptrdiff_t>(16 * m), blocks.begin() + static_cast<ptrdiff_t>(16 * m + 16),
              block.begin());
    const BlockTexels ours = decode_bc7_block(block);
    for (int i = 0; i < 16; ++i) {
      const size_t x = (m % 64) * 4 + static_cast<size_t>(i % 4), y = (m / 64) * 4 + static_cast<size_t>(i / 4);
      ASSERT_EQ(0, std::memcmp(&ours[4 * i], &decoded[(y * width + x) * 4], 4))
          << "block " << m << " (mode " << std::countr_zero(unsigned{block[0]}) << ") texel " << i;
    }
  }
}

}  // namespace
}  // namespace moltravine::bc
