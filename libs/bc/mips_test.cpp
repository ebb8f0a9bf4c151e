// The mip chain: level sizes, linear-light filtering, cutout coverage, worker split and errors.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "bc/internal/bc7.hpp"
#include "bc/mips.hpp"

namespace moltravine::bc {
namespace {

std::vector<uint8_t> texels(std::initializer_list<std::array<uint8_t, 4>> list) {
  std::vector<uint8_t> out;
  for (const auto& t : list) out.insert(out.end(), t.begin(), t.end());
  return out;
}

std::vector<uint8_t> solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> rgba) {
  std::vector<uint8_t> p(size_t{w} * h * 4);
  for (size_t i = 0; i < p.size(); ++i) p[i] = rgba[i % 4];
  return p;
}

// Encodes a texel of linear light back to an sRGB byte, in double precision.
int srgb_byte(double linear) {
  const double s = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return static_cast<int>(s * 255 + 0.5);
}
double linear(int byte) {
  const double x = byte / 255.0;
  return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}

TEST(MipChain, LevelsAndSizes) {
  struct Case {
    uint32_t w, h;
    size_t blocks;
  };
  const Case cases[] = {{1, 1, 1}, {4, 4, 3}, {8, 4, 5}, {12, 12, 9 + 4 + 1 + 1}, {5, 3, 2 + 1 + 1}};
  for (const Case& c : cases) {
    const auto out = encode_mip_chain("t", c.w, c.h, solid(c.w, c.h, {1, 2, 3, 255}), TextureMode::Colour, 0.5f);
    ASSERT_TRUE(out) << c.w << "x" << c.h;
    EXPECT_EQ(out->size(), c.blocks * 16) << c.w << "x" << c.h;
  }
  EXPECT_EQ(mip_level_count(12, 12), 4u);
  EXPECT_EQ(mip_level_count(1, 1), 1u);
  EXPECT_EQ(mip_level_count(1000, 872), 10u);
  EXPECT_EQ(mip_chain_size(4, 4, 3).value(), (16u + 4 + 1) * 4);
  EXPECT_EQ(mip_chain_size(8, 4, 2).value(), (32u + 8) * 4);
}

TEST(MipChain, Refusals) {
  const std::vector<uint8_t> p63(63);
  struct Case {
    uint32_t w, h;
    const std::vector<uint8_t>* pixels;
    const char* message;
  };
  const std::vector<uint8_t> none;
  const Case cases[] = {
      {0, 4, &none, "wall.png: a 0×4 texture has no texels"},
      {4, 4, &p63, "wall.png: a 4×4 RGBA8 level has 64 bytes, not 63"},
  };
  for (const Case& c : cases) {
    const auto out = encode_mip_chain("wall.png", c.w, c.h, *c.pixels, TextureMode::Colour, 0.5f);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
  }
  EXPECT_EQ(mip_chain_size(4, 0, 1).error().message(), "a 4×0 texture has no texels");
  EXPECT_EQ(mip_chain_size(4, 4, 0).error().message(), "a 4×4 texture has 1 to 3 mip levels, not 0");
  EXPECT_EQ(mip_chain_size(4, 4, 4).error().message(), "a 4×4 texture has 1 to 3 mip levels, not 4");
}

TEST(MipChain, FiltersInLinearLightWeightedByAlpha) {
  struct Case {
    const char* what;
    std::vector<uint8_t> level0;  // 2×2
    std::array<int, 4> expected;
  };
  const Case cases[] = {
      {"transparent: plain mean of linear colours", texels({{0, 0, 0, 0}, {255, 255, 255, 0}, {255, 0, 0, 0}, {0, 0, 0, 0}}),
       {srgb_byte(0.5), srgb_byte(0.25), srgb_byte(0.25), 0}},
      {"one opaque texel among transparent ones", texels({{10, 20, 30, 0}, {90, 140, 250, 255}, {255, 0, 0, 0}, {0, 0, 9, 0}}),
       {90, 140, 250, 64}},
      {"black stays black", texels({{0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}}), {0, 0, 0, 255}},
      {"white stays white", texels({{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}}),
       {255, 255, 255, 255}},
      {"opaque mean", texels({{0, 50, 100, 255}, {255, 150, 200, 255}, {0, 50, 100, 255}, {255, 150, 200, 255}}),
       {srgb_byte(0.5), srgb_byte((linear(50) + linear(150)) / 2), srgb_byte((linear(100) + linear(200)) / 2), 255}},
  };
  for (const Case& c : cases) {
    for (TextureMode mode : {TextureMode::Colour, TextureMode::NormalBc7, TextureMode::NormalBc5}) {
      const std::vector<uint8_t> chain = build_mip_chain(2, 2, c.level0, mode, 0.5f);
      ASSERT_EQ(chain.size(), 20u);
      for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(chain[16 + ch], c.expected[ch]) << c.what << " channel " << ch;
    }
  }
}

TEST(MipChain, EachLevelIsFilteredFromTheOneAbove) {
  // 12×12: the 3×3 level's last column and row (from texels 8…11) never reach the 1×1 level.
  std::vector<uint8_t> grey = solid(12, 12, {100, 100, 100, 255});
  std::vector<uint8_t> marked = grey;
  for (uint32_t y = 0; y < 12; ++y) {
    for (uint32_t x = 0; x < 12; ++x) {
      if (x >= 8 || y >= 8) marked[(y * 12 + x) * 4] = 250;
    }
  }
  const auto a = build_mip_chain(12, 12, grey, TextureMode::Colour, 0.5f);
  const auto b = build_mip_chain(12, 12, marked, TextureMode::Colour, 0.5f);
  EXPECT_EQ(std::vector<uint8_t>(a.end() - 4, a.end()), std::vector<uint8_t>(b.end() - 4, b.end()));
  EXPECT_NE(a, b);
}

TEST(MipChain, CutoutKeepsCoverage) {
  // Cutoff 0 disables the step; a cutoff of 1 has threshold 255.
  std::vector<uint8_t> img(64 * 64 * 4);
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      uint8_t* p = &img[(y * 64 + x) * 4];
      p[0] = static_cast<uint8_t>(x * 4), p[1] = static_cast<uint8_t>(y * 4), p[2] = 77;
      // A disc: opaque inside, soft rim, transparent outside.
      const double d = std::hypot(x - 31.5, y - 31.5);
      p[3] = static_cast<uint8_t>(std::clamp(255.0 - (d - 18) * 40, 0.0, 255.0));
    }
  }
  EXPECT_EQ(build_mip_chain(64, 64, img, TextureMode::Cutout, 0.0f), build_mip_chain(64, 64, img, TextureMode::Colour, 0.5f));
  for (float cutoff : {0.5f, 0.2f, 0.9f}) {
    const int thr = static_cast<int>(std::round(cutoff * 255.0f));
    const auto chain = build_mip_chain(64, 64, img, TextureMode::Cutout, cutoff);
    size_t offset = 0;
    double share0 = 0;
    for (uint32_t l = 0; l < mip_level_count(64, 64); ++l) {
      const uint32_t side = std::max(64u >> l, 1u);
      size_t pass = 0;
      for (size_t i = 0; i < size_t{side} * side; ++i) pass += chain[offset + 4 * i + 3] >= thr;
      const double share = static_cast<double>(pass) / (side * side);
      if (l == 0) share0 = share;
      if (side >= 4) {
        EXPECT_NEAR(share, share0, 1.5 / side) << "cutoff " << cutoff << " level " << l;
      }
      offset += size_t{side} * side * 4;
    }
  }
  // No texel of level 0 passes: every smaller level stays below the threshold.
  const auto faint = solid(16, 16, {30, 60, 90, 100});
  const auto chain = build_mip_chain(16, 16, faint, TextureMode::Cutout, 0.5f);
  for (size_t i = 16 * 16 * 4 + 3; i < chain.size(); i += 4) EXPECT_EQ(chain[i], 50) << i;  // 100 · 128 / 256
  // Transparent texels of a level take the colour of the level below (coarse to fine).
  std::vector<uint8_t> holes = solid(8, 8, {200, 10, 10, 255});
  for (size_t i = 3; i < 16 * 4; i += 4) holes[i] = 0;  // top two rows transparent
  const auto filled = build_mip_chain(8, 8, holes, TextureMode::Cutout, 0.5f);
  const size_t level1 = 8 * 8 * 4;
  EXPECT_EQ(filled[level1 + 3], 0);  // still transparent
  EXPECT_EQ(filled[level1 + 0], 200);  // red from below
  EXPECT_EQ(build_mip_chain(8, 8, holes, TextureMode::Cutout, 1.0f)[level1 + 0], 200);
}

TEST(MipChain, WorkSplitsByWholeBlockRows) {
  struct Case {
    uint64_t bw, bh, processors, workers, rows, threads;
  };
  const Case cases[] = {
      {16, 16, 4, 4, 4, 4}, {16, 15, 4, 1, 15, 1}, {16, 16, 1, 1, 16, 1},
      {100, 10, 4, 4, 3, 4}, {100, 9, 4, 4, 3, 3}, {256, 1, 8, 1, 1, 1},
  };
  for (const Case& c : cases) {
    const LevelWorkPlan plan = plan_level_work(c.bw, c.bh, c.processors);
    EXPECT_EQ(plan.workers, c.workers) << c.bw << "x" << c.bh;
    EXPECT_EQ(plan.rows_per_thread, c.rows) << c.bw << "x" << c.bh;
    EXPECT_EQ(plan.threads, c.threads) << c.bw << "x" << c.bh;
  }
}

TEST(MipChain, ThreadedLevelsMatchOneThread) {
  const uint32_t w = 72, h = 100;  // 18 × 25 blocks: threaded when the machine has 2+ processors
  std::vector<uint8_t> img(size_t{w} * h * 4);
  for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>((i * 7919) >> 3 ^ i);
  for (size_t i = 3; i < img.size(); i += 4) img[i] = 255;
  for (TextureMode mode : {TextureMode::Colour, TextureMode::NormalBc5}) {
    const auto out = encode_mip_chain("t", w, h, img, mode, 0.5f);
    ASSERT_TRUE(out);
    const auto chain = build_mip_chain(w, h, img, mode, 0.5f);
    const BlockFormat format = mode == TextureMode::NormalBc5 ? BlockFormat::BC5 : BlockFormat::BC7;
    std::vector<uint8_t> expected;
    size_t offset = 0;
    for (uint32_t l = 0; l < mip_level_count(w, h); ++l) {
      const uint32_t lw = std::max(w >> l, 1u), lh = std::max(h >> l, 1u);
      std::vector<uint8_t> level(size_t{(lw + 3) / 4} * ((lh + 3) / 4) * 16);
      encode_blocks(format, lw, lh, std::span(chain).subspan(offset, size_t{lw} * lh * 4), 0, level);
      expected.insert(expected.end(), level.begin(), level.end());
      offset += size_t{lw} * lh * 4;
    }
    EXPECT_EQ(*out, expected);
  }
}

}  // namespace
}  // namespace moltravine::bc
