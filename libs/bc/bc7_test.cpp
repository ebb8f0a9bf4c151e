// The BC7 encoder's rules: single colours, which modes each kind of block may use, anchor fixing,
// partition ranking and subset fitting, and the two builds of its search choosing the same bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "bc/internal/bc7.hpp"
#include "bc/internal/bc7_fit.hpp"
#include "bc/internal/processor.hpp"

namespace moltravine::bc {
namespace {

int mode_of(const Bc7Block& b) { return std::countr_zero(static_cast<unsigned>(b[0])); }

int rotation_of(const Bc7Block& b) {
  // Modes 4 and 5 keep the rotation right after the mode bits.
  const int mode = mode_of(b);
  return (b[0] >> (mode + 1) | (mode == 5 ? (b[1] & 1) << 2 : 0)) & 3;
}

BlockTexels random_block(uint32_t seed, bool opaque, int spread) {
  BlockTexels t;
  uint32_t s = seed * 2654435761u + 7;
  int base[4];
  for (int& b : base) {
    s = s * 1664525u + 1013904223u;
    b = static_cast<int>(s >> 24);
  }
  for (int i = 0; i < 64; ++i) {
    s = s * 1664525u + 1013904223u;
    const int v = base[i % 4] + static_cast<int>(s >> 24) % (2 * spread + 1) - spread;
    t[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
  }
  if (opaque) {
    for (int i = 0; i < 16; ++i) t[4 * i + 3] = 255;
  } else {
    t[3] = 254;  // at least one texel with transparency
  }
  return t;
}

TEST(Bc7, SingleColourBlocksDecodeExactly) {
  for (int v = 0; v < 256; ++v) {
    BlockTexels t;
    for (int i = 0; i < 16; ++i) {
      t[4 * i] = static_cast<uint8_t>(v);
      t[4 * i + 1] = static_cast<uint8_t>(255 - v);
      t[4 * i + 2] = static_cast<uint8_t>(v * 7);
      t[4 * i + 3] = static_cast<uint8_t>(v ^ 0x55);
    }
    const Bc7Block b = encode_bc7_block(t);
    EXPECT_EQ(mode_of(b), 5) << v;
    EXPECT_EQ(decode_bc7_block(b), t) << v;
  }
}

TEST(Bc7, ModesFollowTheBlocksOpacity) {
  for (uint32_t seed = 0; seed < 300; ++seed) {
    for (bool opaque : {true, false}) {
      const BlockTexels t = random_block(seed, opaque, 10 + static_cast<int>(seed % 120));
      const Bc7Block b = encode_bc7_block(t);
      const int mode = mode_of(b);
      EXPECT_NE(mode, 4) << seed;
      if (opaque) {
        EXPECT_NE(mode, 7) << seed;
        if (mode == 5) {
          EXPECT_EQ(rotation_of(b), 0) << seed;
        }
        const BlockTexels d = decode_bc7_block(b);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(d[4 * i + 3], 255) << seed;
      } else {
        EXPECT_TRUE(mode >= 5) << seed << " mode " << mode;
      }
    }
  }
}

TEST(Bc7, ThreeSubsetModesOnlyAboveTheErrorBar) {
  // A smooth opaque gradient is fitted within the bar by the first candidates; three column groups
  // of two colours each (partition 12's shape) cannot be fitted by two lines and end in a
  // three-subset mode.
  BlockTexels smooth;
  for (int i = 0; i < 16; ++i) {
    smooth[4 * i] = static_cast<uint8_t>(10 * i);
    smooth[4 * i + 1] = static_cast<uint8_t>(5 * i);
    smooth[4 * i + 2] = static_cast<uint8_t>(200 - 3 * i);
    smooth[4 * i + 3] = 255;
  }
  const int smooth_mode = mode_of(encode_bc7_block(smooth));
  EXPECT_NE(smooth_mode, 0);
  EXPECT_NE(smooth_mode, 2);
  BlockTexels three;
  const uint8_t colours[3][2][3] = {{{255, 0, 0}, {255, 0, 255}}, {{0, 255, 0}, {0, 255, 255}},
                                    {{0, 0, 255}, {255, 255, 255}}};
  for (int i = 0; i < 16; ++i) {
    const int s = (i % 4 == 0) ? 0 : (i % 4 < 3 ? 1 : 2);  // columns: 0 | 1 2 | 3
    for (int c = 0; c < 3; ++c) three[4 * i + c] = colours[s][(i / 4) % 2][c];
    three[4 * i + 3] = 255;
  }
  const int three_mode = mode_of(encode_bc7_block(three));
  EXPECT_TRUE(three_mode == 0 || three_mode == 2) << three_mode;
}

// The bar itself: these blocks reach exactly 96 and 97 with modes 6, 5, 1 and 3. The first is
// kept at 96 although mode 2 on its best three-subset partition would measure 78; the second goes
// on and ends in a three-subset mode. Both the one-block and the many-block search must agree.
TEST(Bc7, ThreeSubsetBarIsExclusiveAt96) {
  const uint8_t at96[64] = {190, 171, 71, 255, 148, 252, 52, 255, 145, 253, 49, 255, 149, 250, 49, 255,
                            191, 168, 69, 255, 187, 171, 67, 255, 146, 249, 49, 255, 148, 250, 50, 255,
                            190, 170, 69, 255, 188, 169, 71, 255, 194, 163, 119, 255, 197, 164, 117, 255,
                            189, 168, 71, 255, 197, 164, 118, 255, 193, 166, 121, 255, 194, 167, 119, 255};
  const uint8_t at97[64] = {207, 37, 169, 255, 210, 38, 171, 255, 88, 248, 23, 255, 89, 249, 23, 255,
                            207, 36, 170, 255, 209, 38, 167, 255, 85, 248, 19, 255, 87, 245, 20, 255,
                            207, 38, 167, 255, 130, 41, 238, 255, 132, 40, 237, 255, 85, 246, 23, 255,
                            132, 41, 238, 255, 133, 38, 235, 255, 132, 37, 234, 255, 130, 39, 236, 255};
  auto colour_error = [](const BlockTexels& t, const Bc7Block& b) {
    const BlockTexels d = decode_bc7_block(b);
    int e = 0;
    for (int i = 0; i < 16; ++i) {
      for (int c = 0; c < 3; ++c) e += (t[4 * i + c] - d[4 * i + c]) * (t[4 * i + c] - d[4 * i + c]);
    }
    return e;
  };
  BlockTexels kept, tried;
  std::copy_n(at96, 64, kept.begin());
  std::copy_n(at97, 64, tried.begin());
  Bc7Texels f{};
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 4; ++c) f[i][c] = kept[4 * i + c];
  }
  const int q1 = rank_bc7_partitions(kept, 3)[0];
  EXPECT_EQ(colour_error(kept, encode_bc7_partitioned(f, 2, q1, 3, PBitRule::None)), 78);
  std::vector<BlockTexels> both = {kept, tried};
  std::vector<Bc7Block> together(2);
  encode_bc7_blocks(both, together);
  for (const Bc7Block& b : {encode_bc7_block(kept), together[0]}) {
    EXPECT_EQ(colour_error(kept, b), 96);
    EXPECT_NE(mode_of(b), 0);
    EXPECT_NE(mode_of(b), 2);
  }
  for (const Bc7Block& b : {encode_bc7_block(tried), together[1]}) {
    EXPECT_TRUE(mode_of(b) == 0 || mode_of(b) == 2) << mode_of(b);
    EXPECT_LT(colour_error(tried, b), 97);
  }
}

TEST(Bc7, PackingFixesAnchorsWithoutChangingTheDecode) {
  // Decodes the unpacked candidate directly, without any anchor rule.
  auto direct = [](const Bc7Candidate& c) {
    static constexpr uint8_t w2[] = {0, 21, 43, 64}, w3[] = {0, 9, 18, 27, 37, 46, 55, 64};
    const Bc7ModeInfo& info = kBc7Modes[c.mode];
    const auto masks = bc7_partition_masks(info.subsets, c.partition);
    BlockTexels out{};
    for (int i = 0; i < 16; ++i) {
      int s = 0;
      while (!(masks[s] >> i & 1)) ++s;
      for (int ch = 0; ch < 4; ++ch) {
        int e[2];
        for (int k = 0; k < 2; ++k) {
          const int bits = ch < 3 ? info.colour_bits : info.alpha_bits;
          if (bits == 0) {
            e[k] = 255;
            continue;
          }
          const bool pbit = info.pbit_per_endpoint || info.pbit_shared;
          const int v = pbit ? c.endpoints[s][k][ch] << 1 | c.pbits[s][k] : c.endpoints[s][k][ch];
          const int n = pbit ? bits + 1 : bits;
          e[k] = n >= 8 ? v : (v << (8 - n)) | (v >> (2 * n - 8));
        }
        const int w = info.index_bits == 2 ? w2[c.indices[i]] : w3[c.indices[i]];
        out[4 * i + ch] = static_cast<uint8_t>(((64 - w) * e[0] + w * e[1] + 32) >> 6);
      }
    }
    return out;
  };
  for (int mode : {0, 1, 2, 3, 7}) {
    for (int p = 0; p < (mode == 0 ? 16 : 64); ++p) {
      Bc7Candidate c;
      c.mode = static_cast<uint8_t>(mode);
      c.partition = static_cast<uint8_t>(p);
      const Bc7ModeInfo& info = kBc7Modes[mode];
      for (int s = 0; s < 3; ++s) {
        for (int k = 0; k < 2; ++k) {
          for (int ch = 0; ch < 4; ++ch) c.endpoints[s][k][ch] = static_cast<uint8_t>((s * 7 + k * 13 + ch * 5 + p) % (1 << 4));
          c.pbits[s][k] = static_cast<uint8_t>(info.pbit_shared ? s & 1 : (s + k + p) & 1);
        }
      }
      // Every index has its top bit set, so every anchor needs fixing.
      for (int i = 0; i < 16; ++i) c.indices[i] = static_cast<uint8_t>((1 << info.index_bits) - 1 - (i % 2));
      EXPECT_EQ(decode_bc7_block(pack_bc7_block(c)), direct(c)) << "mode " << mode << " partition " << p;
    }
  }
}

TEST(Bc7, PartitionRanking) {
  // A block of one colour costs nothing in any partition: the ranking is in partition order.
  BlockTexels flat;
  flat.fill(90);
  const auto ranked = rank_bc7_partitions(flat, 2);
  for (int p = 0; p < 64; ++p) EXPECT_EQ(ranked[p], p);
  // Left half black, right half white: partition 13's masks (rows) cost more than partition 0's
  // split (columns 2 and 3 against 0 and 1) which is exact.
  BlockTexels split;
  for (int i = 0; i < 16; ++i) {
    const uint8_t v = (i % 4) >= 2 ? 255 : 0;
    split[4 * i] = split[4 * i + 1] = split[4 * i + 2] = v;
    split[4 * i + 3] = 255;
  }
  EXPECT_EQ(rank_bc7_partitions(split, 2)[0], 0);
}

// Every partition's key is the total order of the sum of line_fit_error over its subsets, each
// subset's moments taken over all four channels; both builds of the ranking give exactly these
// keys. Opaque blocks are ranked over their colour channels only, which must not move a single
// bit, also where the fits end early (flat subsets, texels on a line, single texels).
TEST(Bc7, PartitionCostKeysSumTheLineFitOfEachSubset) {
  auto expected_keys = [](const BlockTexels& t, int subsets) {
    std::array<int32_t, 64> keys{};
    for (int p = 0; p < 64; ++p) {
      const std::array<uint16_t, 3> masks = bc7_partition_masks(subsets, p);
      float cost = 0.0f;
      for (int s = 0; s < subsets; ++s) {
        std::array<float, 15> m{};
        for (int i = 0; i < 16; ++i) {
          if (!(masks[s] >> i & 1)) continue;
          int k = 4;
          for (int a = 0; a < 4; ++a) {
            m[a] += t[4 * i + a];
            for (int b = a; b < 4; ++b) m[k++] += static_cast<float>(t[4 * i + a] * t[4 * i + b]);
          }
          m[14] += 1;
        }
        cost += line_fit_error(m);
      }
      const auto bits = std::bit_cast<int32_t>(cost);
      keys[p] = bits < 0 ? bits ^ 0x7FFFFFFF : bits;
    }
    return keys;
  };
  std::vector<BlockTexels> blocks;
  for (uint32_t seed = 0; seed < 24; ++seed) {
    for (const int spread : {1, 8, 60, 127}) blocks.push_back(random_block(seed, seed % 2 == 0, spread));
  }
  for (const uint8_t alpha : {255, 0, 128}) {
    BlockTexels t;
    auto fill = [&](auto colour) {
      for (int i = 0; i < 16; ++i) {
        for (int c = 0; c < 3; ++c) t[4 * i + c] = static_cast<uint8_t>(colour(i, c));
        t[4 * i + 3] = alpha;
      }
      blocks.push_back(t);
    };
    fill([](int i, int) { return (i + i / 4) % 2 * 255; });         // checkerboard of extremes
    fill([](int i, int c) { return i == 5 ? 255 - c : 0; });        // one texel apart
    fill([](int i, int c) { return 17 * i * (c + 1) / 3 % 256; });  // on a line within rows
    fill([](int i, int c) { return (i % 4) * 85 ^ (c * 40); });     // columns of four colours
    fill([](int, int c) { return 200 - c; });                       // flat
  }
  BlockTexels alpha_only;
  for (int i = 0; i < 64; ++i) alpha_only[i] = static_cast<uint8_t>(i % 4 == 3 ? 16 * (i / 4) : 90);
  blocks.push_back(alpha_only);
  const bool avx2 = detail::hw_avx2_capable();
  for (size_t b = 0; b < blocks.size(); ++b) {
    for (const int subsets : {2, 3}) {
      const std::array<int32_t, 64> expected = expected_keys(blocks[b], subsets);
      EXPECT_EQ(detail::bc7_partition_cost_keys(blocks[b], subsets), expected)
          << "block " << b << " subsets " << subsets;
      if (avx2) {
        EXPECT_EQ(detail::bc7_partition_cost_keys_avx2(blocks[b], subsets), expected)
            << "block " << b << " subsets " << subsets;
      }
    }
  }
}

TEST(Bc7, LineFitError) {
  std::array<float, 15> m{};
  m[14] = 1;
  EXPECT_EQ(line_fit_error(m), 0.0f);
  // Points on a line through the origin along (1, 2, 0, 0): no distance from the line.
  std::array<float, 15> line{};
  for (int t = 0; t < 5; ++t) {
    const float x[4] = {static_cast<float>(t), static_cast<float>(2 * t), 0, 0};
    int k = 4;
    for (int a = 0; a < 4; ++a) {
      line[a] += x[a];
      for (int b = a; b < 4; ++b) line[k++] += x[a] * x[b];
    }
    line[14] += 1;
  }
  EXPECT_NEAR(line_fit_error(line), 0.0f, 1e-3f);
}

TEST(Bc7, SubsetFitting) {
  Bc7Texels t{};
  for (auto& texel : t) texel = {200, 100, 50, 255};
  const std::array<uint8_t, 4> bits7 = {7, 7, 7, 7};
  // Identical texels: both endpoints start at the texel; all indices equal.
  const SubsetFit same = fit_bc7_subset(t, 0, 3, 0xFFFF, 4, bits7, PBitRule::FixedOne);
  for (int i = 1; i < 16; ++i) EXPECT_EQ(same.indices[i], same.indices[0]);
  // Fixed-one p-bits: expanded channels are odd, and the p-bits are both 1.
  EXPECT_EQ(same.pbits[0], 1);
  EXPECT_EQ(same.pbits[1], 1);
  // 255 with 7 bits and no p-bit is raw 127; 0 is raw 0.
  std::array<float, 4> hi{255, 255, 255, 255}, lo{0, 0, 0, 0};
  const SubsetFit q = quantize_bc7_subset(t, 0, 4, 0xFFFF, 2, bits7, PBitRule::None, lo, hi, 0, 0);
  EXPECT_EQ(q.endpoints[0][0], 0);
  EXPECT_EQ(q.endpoints[1][0], 127);
  // Fitting colour leaves alpha out of the error: alpha values far from anything change nothing.
  Bc7Texels u = t;
  for (auto& texel : u) texel[3] = 3;
  EXPECT_EQ(fit_bc7_subset(u, 0, 3, 0xFFFF, 2, bits7, PBitRule::None).error,
            fit_bc7_subset(t, 0, 3, 0xFFFF, 2, bits7, PBitRule::None).error);
}

// The search is built for the baseline instruction set and for AVX2; both must write the same
// bytes for every kind of block (tight and wide spreads, opaque and not, smooth ramps).
TEST(Bc7, BothBuildsOfTheSearchAgree) {
  const bool avx2 = detail::hw_avx2_capable();
  int compared = 0;
  for (uint32_t seed = 0; seed < 300; ++seed) {
    for (const int spread : {2, 12, 60, 127}) {
      BlockTexels t = random_block(seed, seed % 3 != 0, spread);
      if (seed % 5 == 0) {
        for (int i = 0; i < 16; ++i) {
          for (int c = 0; c < 3; ++c) t[4 * i + c] = static_cast<uint8_t>((seed * (c + 1) + 13 * i * (c + 2)) & 255);
        }
      }
      const Bc7Block portable = detail::encode_bc7_block_portable(t);
      EXPECT_EQ(encode_bc7_block(t), portable) << "seed " << seed << " spread " << spread;
      if (avx2) {
        EXPECT_EQ(detail::encode_bc7_block_avx2(t), portable) << "seed " << seed << " spread " << spread;
        ++compared;
      }
    }
  }
  if (avx2) {
    EXPECT_EQ(compared, 1200);
  }
}

// Runs of blocks are searched several at a time, one block per vector lane, in every build; every
// block must still get the bytes the one-block search gives it. The run mixes opaque, transparent
// and single-colour blocks, spans more than one internal chunk and ends in a partly filled group,
// and its spreads send some blocks of a group on to the three-subset modes and not others.
TEST(Bc7, BlocksSearchedTogetherMatchOneAtATime) {
  std::vector<BlockTexels> blocks;
  for (uint32_t seed = 0; blocks.size() < 331; ++seed) {
    const int spread = std::array{1, 3, 8, 20, 60, 127}[seed % 6];
    BlockTexels t = random_block(seed, seed % 7 != 3, spread);
    if (seed % 11 == 5) {
      for (int i = 1; i < 16; ++i) std::copy_n(t.begin(), 4, t.begin() + 4 * i);
    }
    // Degenerate scatter: a constant channel, or grey texels (three equal channels).
    for (int i = 0; i < 16; ++i) {
      if (seed % 13 == 4) t[4 * i + 1] = 77;
      if (seed % 9 == 2) t[4 * i + 1] = t[4 * i + 2] = t[4 * i];
    }
    blocks.push_back(t);
  }
  std::vector<Bc7Block> expected;
  for (const BlockTexels& t : blocks) expected.push_back(detail::encode_bc7_block_portable(t));
  std::vector<Bc7Block> out(blocks.size());
  detail::encode_bc7_blocks_portable(blocks.data(), out.data(), blocks.size());
  for (size_t m = 0; m < blocks.size(); ++m) EXPECT_EQ(out[m], expected[m]) << "portable, block " << m;
  if (detail::hw_avx2_capable()) {
    std::fill(out.begin(), out.end(), Bc7Block{});
    detail::encode_bc7_blocks_avx2(blocks.data(), out.data(), blocks.size());
    for (size_t m = 0; m < blocks.size(); ++m) EXPECT_EQ(out[m], expected[m]) << "avx2, block " << m;
  }
  if (detail::hw_avx512_capable()) {
    std::fill(out.begin(), out.end(), Bc7Block{});
    detail::encode_bc7_blocks_avx512(blocks.data(), out.data(), blocks.size());
    for (size_t m = 0; m < blocks.size(); ++m) EXPECT_EQ(out[m], expected[m]) << "avx512, block " << m;
  }
  std::fill(out.begin(), out.end(), Bc7Block{});
  encode_bc7_blocks(blocks, out);
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace moltravine::bc
