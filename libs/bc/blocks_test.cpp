// Golden bytes worked by hand from the encoder's rules, and the driver's and the BC1/BC4
// encoders' edge cases.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "bc/internal/bc7.hpp"
#include "bc/blocks.hpp"

namespace moltravine::bc {
namespace {

std::vector<uint8_t> solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> rgba) {
  std::vector<uint8_t> p(size_t{w} * h * 4);
  for (size_t i = 0; i < p.size(); ++i) p[i] = rgba[i % 4];
  return p;
}

std::vector<uint8_t> encode(BlockFormat f, uint32_t w, uint32_t h, const std::vector<uint8_t>& pixels) {
  std::vector<uint8_t> out(size_t{(w + 3) / 4} * ((h + 3) / 4) * block_bytes(f), 0xCD);
  encode_blocks(f, w, h, pixels, 0, out);
  return out;
}

// A 4×4 level whose top two texel rows are `top` and bottom two `bottom`.
std::vector<uint8_t> halves(std::array<uint8_t, 4> top, std::array<uint8_t, 4> bottom) {
  std::vector<uint8_t> p(64);
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 4; ++c) p[4 * i + c] = (i < 8 ? top : bottom)[c];
  }
  return p;
}

struct Golden {
  const char* what;
  BlockFormat format;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> bytes;
};

TEST(GoldenBlocks, BytesWorkedByHand) {
  const Golden cases[] = {
      // Single colour: both endpoints from the 4-colour tables (31, 31) and (0, 0): equal, every index 0.
      {"BC1 red", BlockFormat::BC1, solid(4, 4, {255, 0, 0, 255}), {0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0}},
      // Grey 128: table pairs (16, 15) and (32, 31) give palette entry 2 = (129, 128, 129), error 2 per
      // texel, beating the rounded pair (132, 130, 132); colour0 0x8410 > colour1 0x7BEF, indices 2.
      {"BC1 grey", BlockFormat::BC1, solid(4, 4, {128, 128, 128, 255}),
       {0x10, 0x84, 0xEF, 0x7B, 0xAA, 0xAA, 0xAA, 0xAA}},
      // Two colours: the principal axis ends on white and black exactly; black texels take index 1.
      {"BC1 black/white", BlockFormat::BC1, halves({0, 0, 0, 255}, {255, 255, 255, 255}),
       {0xFF, 0xFF, 0x00, 0x00, 0x55, 0x55, 0x00, 0x00}},
      // Alpha edge: the opaque half fitted alone in 3-colour mode, the transparent half index 3.
      {"BC1 alpha edge", BlockFormat::BC1, halves({9, 9, 9, 0}, {255, 0, 0, 255}),
       {0x00, 0xF8, 0x00, 0xF8, 0xFF, 0xFF, 0x00, 0x00}},
      // All transparent: the constant block, whatever the colour.
      {"BC1 transparent", BlockFormat::BC1, solid(4, 4, {200, 100, 50, 127}), {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
      // Alpha edge in BC3: alpha pair (200, 10) is exact, 10 takes index 1; colour half as BC1 red.
      {"BC3 alpha edge", BlockFormat::BC3, halves({255, 0, 0, 10}, {255, 0, 0, 200}),
       {0xC8, 0x0A, 0x49, 0x92, 0x24, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x00, 0xF8, 0, 0, 0, 0}},
      {"BC4 constant", BlockFormat::BC4, solid(4, 4, {77, 1, 2, 3}), {77, 77, 0, 0, 0, 0, 0, 0}},
      // BC5: red 10/200 (as the alpha edge above) and constant green 66.
      {"BC5", BlockFormat::BC5, halves({10, 66, 0, 0}, {200, 66, 0, 0}),
       {0xC8, 0x0A, 0x49, 0x92, 0x24, 0x00, 0x00, 0x00, 66, 66, 0, 0, 0, 0, 0, 0}},
      // BC7 single colour: mode 5, endpoints (62, 98, 0) and (67, 102, 0) from the table, alpha 255, 255,
      // colour indices 1 (the anchor in one bit), alpha indices 0.
      {"BC7 single colour", BlockFormat::BC7, solid(4, 4, {128, 200, 0, 255}),
       {0x20, 0xbe, 0xa1, 0xd8, 0x0c, 0x00, 0xfc, 0xff, 0xaf, 0xaa, 0xaa, 0xaa, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Golden& c : cases) EXPECT_EQ(encode(c.format, 4, 4, c.pixels), c.bytes) << c.what;
}

TEST(EncodeBlocks, WritesOnlyWholeBlocks) {
  const std::vector<uint8_t> pixels = solid(8, 4, {1, 2, 3, 255});
  std::vector<uint8_t> seven(7, 0xCD);
  encode_blocks(BlockFormat::BC1, 8, 4, pixels, 0, seven);
  EXPECT_EQ(seven, std::vector<uint8_t>(7, 0xCD));
  std::vector<uint8_t> fifteen(15, 0xCD);
  encode_blocks(BlockFormat::BC7, 8, 4, pixels, 0, fifteen);
  EXPECT_EQ(fifteen, std::vector<uint8_t>(15, 0xCD));
  std::vector<uint8_t> twenty(20, 0xCD);
  encode_blocks(BlockFormat::BC1, 8, 4, pixels, 0, twenty);
  EXPECT_NE(twenty[0], 0xCD);
  EXPECT_EQ(std::vector<uint8_t>(twenty.begin() + 16, twenty.end()), std::vector<uint8_t>(4, 0xCD));
}

// Builds the 16 texels a block should see and checks the driver gathered exactly those.
TEST(EncodeBlocks, ClampsAtEdgesAndStartsAtTheGivenRow) {
  // Every texel distinct (in red and green) so that gathering mistakes change the bytes.
  const uint32_t w = 6, h = 14;
  std::vector<uint8_t> pixels(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &pixels[(y * w + x) * 4];
      p[0] = static_cast<uint8_t>(40 * x + 3 * y);
      p[1] = static_cast<uint8_t>(17 * y);
      p[2] = static_cast<uint8_t>(x * y);
      p[3] = 255;
    }
  }
  auto expected_block = [&](uint32_t c, uint32_t r) {
    BlockTexels t;
    for (uint32_t i = 0; i < 16; ++i) {
      const uint32_t x = std::min(4 * c + i % 4, w - 1), y = std::min(4 * r + i / 4, h - 1);
      std::copy_n(&pixels[(y * w + x) * 4], 4, &t[4 * i]);
    }
    return encode_bc7_block(t);
  };
  std::vector<uint8_t> out(2 * 16);
  encode_blocks(BlockFormat::BC7, w, h, pixels, 3, out);  // texel rows 12 … 15, clamped to 13
  for (uint32_t c = 0; c < 2; ++c) {
    const Bc7Block e = expected_block(c, 3);
    EXPECT_TRUE(std::equal(e.begin(), e.end(), out.begin() + 16 * c)) << "column " << c;
  }
  // A 1×1 level is one block of 16 copies of its texel.
  const std::vector<uint8_t> one = {9, 120, 240, 255};
  const std::vector<uint8_t> one_block = encode(BlockFormat::BC7, 1, 1, one);
  EXPECT_EQ(one_block, encode(BlockFormat::BC7, 4, 4, solid(4, 4, {9, 120, 240, 255})));
}

TEST(Bc1, MixedBlocksUseThreeColourFormWithTransparentIndexThree) {
  for (int seed = 0; seed < 200; ++seed) {
    std::vector<uint8_t> p(64);
    uint32_t s = static_cast<uint32_t>(seed) * 2654435761u + 1;
    for (auto& b : p) {
      s = s * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(s >> 24);
    }
    std::vector<uint8_t> out = encode(BlockFormat::BC1, 4, 4, p);
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word |= uint64_t{out[i]} << (8 * i);
    const uint16_t c0 = static_cast<uint16_t>(word), c1 = static_cast<uint16_t>(word >> 16);
    bool any_opaque = false, any_transparent = false;
    for (int i = 0; i < 16; ++i) {
      const bool opaque = p[4 * i + 3] >= 128;
      const int index = static_cast<int>(word >> (32 + 2 * i) & 3);
      any_opaque |= opaque;
      any_transparent |= !opaque;
      if (opaque) {
        EXPECT_NE(index, 3) << seed;
      } else {
        EXPECT_EQ(index, 3) << seed;
      }
    }
    if (any_opaque && any_transparent) {
      EXPECT_LE(c0, c1) << seed;
    }
    if (any_opaque && !any_transparent) {
      EXPECT_TRUE(c0 > c1 || (c0 == c1 && (word >> 32) == 0)) << seed;
    }
  }
}

TEST(Bc1, OneOpaqueTexelIsFittedAlone) {
  std::vector<uint8_t> p = solid(4, 4, {0, 255, 0, 127});
  p[4 * 5 + 0] = 255, p[4 * 5 + 1] = 0, p[4 * 5 + 2] = 0, p[4 * 5 + 3] = 128;
  const std::vector<uint8_t> out = encode(BlockFormat::BC1, 4, 4, p);
  uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word |= uint64_t{out[i]} << (8 * i);
  EXPECT_EQ(word & 0xFFFFFFFF, 0xF800F800u);  // pure red, equal endpoints
  for (int i = 0; i < 16; ++i) EXPECT_EQ(word >> (32 + 2 * i) & 3, i == 5 ? 0u : 3u) << i;
}

TEST(Bc1, EvaluationTiesTakeTheLowerIndex) {
  // Endpoints 0 and 0xFFFF: palette 0, 255, 85, 170. Texel 42 lies between 0 and 85 (42.5 away
  // would be a tie; 42 is closer to 0) and texel 43 is nearer 85.
  BlockTexels t{};
  t[0] = t[1] = t[2] = 42;
  t[4] = t[5] = t[6] = 43;
  const ColourFit fit = evaluate_colour_block(t, 0x0003, 0x0000, 0xFFFF, false);
  EXPECT_EQ(fit.indices[0], 0);
  EXPECT_EQ(fit.indices[1], 2);
  // Equal distance: palette (0, 0, 0) and (2, 2, 2) from endpoints 0 and a 3-colour pair whose
  // midpoint is 2: a texel at 1 is a tie and takes index 0.
  BlockTexels u{};
  u[0] = 1, u[1] = 1, u[2] = 1;
  const ColourFit tie = evaluate_colour_block(u, 0x0001, 0x0000, 0x0000, true);
  EXPECT_EQ(tie.indices[0], 0);
  EXPECT_EQ(tie.error, 3u);
}

TEST(Bc3, ColourHalfIgnoresAlpha) {
  std::vector<uint8_t> a(64), b(64);
  for (int i = 0; i < 64; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 37);
  for (int i = 0; i < 16; ++i) b[4 * i + 3] = static_cast<uint8_t>(255 - a[4 * i + 3]);
  const auto ea = encode(BlockFormat::BC3, 4, 4, a), eb = encode(BlockFormat::BC3, 4, 4, b);
  EXPECT_TRUE(std::equal(ea.begin() + 8, ea.end(), eb.begin() + 8));
  EXPECT_FALSE(std::equal(ea.begin(), ea.begin() + 8, eb.begin()));
}

TEST(Bc5, HalvesReadOnlyRedAndGreen) {
  std::vector<uint8_t> a(64), b(64);
  for (int i = 0; i < 64; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 53 + 7);
  for (int i = 0; i < 16; ++i) b[4 * i + 2] ^= 0x5A, b[4 * i + 3] ^= 0xA5;
  EXPECT_EQ(encode(BlockFormat::BC5, 4, 4, a), encode(BlockFormat::BC5, 4, 4, b));
  std::vector<uint8_t> c = a;
  for (int i = 0; i < 16; ++i) c[4 * i + 1] ^= 0x33;
  const auto ea = encode(BlockFormat::BC5, 4, 4, a), ec = encode(BlockFormat::BC5, 4, 4, c);
  EXPECT_TRUE(std::equal(ea.begin(), ea.begin() + 8, ec.begin()));
  EXPECT_FALSE(std::equal(ea.begin() + 8, ea.end(), ec.begin() + 8));
}

// Decodes a BC4 word the way the format reads it.
std::array<int, 16> decode_channel(uint64_t word) {
  const int r0 = static_cast<int>(word & 0xFF), r1 = static_cast<int>(word >> 8 & 0xFF);
  std::array<int, 8> p{r0, r1};
  for (int k = 2; k < 8; ++k) {
    p[k] = r0 > r1 ? ((8 - k) * r0 + (k - 1) * r1 + 3) / 7 : (k < 6 ? ((6 - k) * r0 + (k - 1) * r1 + 2) / 5 : (k == 6 ? 0 : 255));
  }
  std::array<int, 16> v{};
  for (int i = 0; i < 16; ++i) v[i] = p[word >> (16 + 3 * i) & 7];
  return v;
}

TEST(Bc4, SearchCases) {
  struct Case {
    const char* what;
    std::array<uint8_t, 16> values;
    int red0, red1;  // -1: not pinned
    bool exact;
  };
  const Case cases[] = {
      {"10 and 200", {10, 10, 10, 10, 10, 10, 10, 10, 200, 200, 200, 200, 200, 200, 200, 200}, 200, 10, true},
      {"0 and 255", {0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255, 0, 255}, 255, 0, true},
      {"100 … 106", {100, 101, 102, 103, 104, 105, 106, 100, 101, 102, 103, 104, 105, 106, 100, 106}, -1, -1, false},
      // 0, 255 and two middle values the 8-value form cannot reach exactly: the 6-value form wins.
      {"0, 255, 100, 101", {0, 255, 100, 101, 0, 255, 100, 101, 0, 255, 100, 101, 0, 255, 100, 101}, 100, 101, true},
  };
  for (const Case& c : cases) {
    const uint64_t word = encode_channel_block(c.values);
    const int r0 = static_cast<int>(word & 0xFF), r1 = static_cast<int>(word >> 8 & 0xFF);
    if (c.red0 >= 0) {
      EXPECT_EQ(r0, c.red0) << c.what;
      EXPECT_EQ(r1, c.red1) << c.what;
    }
    const auto decoded = decode_channel(word);
    for (int i = 0; i < 16; ++i) {
      if (c.exact) {
        EXPECT_EQ(decoded[i], c.values[i]) << c.what << " value " << i;
      }
    }
  }
  // Values within nine steps: the greater value is red_0 and the block is in 8-value form.
  const uint64_t span = encode_channel_block(cases[2].values);
  EXPECT_GT(span & 0xFF, span >> 8 & 0xFF);
  // A value halfway between two palette entries takes the lower index: the pair (24, 10) has entries
  // 24, 10, 22, 20, …; 23 is 1 from both 24 (index 0) and 22 (index 2).
  std::array<uint8_t, 16> half{};
  half.fill(10);
  half[0] = half[2] = 24;  // two 24s make (24, 10) cheaper than (23, 10)
  half[1] = 23;
  const uint64_t w = encode_channel_block(half);
  EXPECT_EQ(w & 0xFFFF, 24u | 10u << 8);
  EXPECT_EQ(w >> (16 + 3) & 7, 0u);
}

}  // namespace
}  // namespace moltravine::bc
