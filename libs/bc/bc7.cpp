// BC7 block encoder: candidate list, packing, decoding and scoring, partition ranking.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "bc/internal/bc7.hpp"
#include "bc/internal/bc7_fit.hpp"
#include "bc/internal/processor.hpp"

namespace moltravine::bc {
namespace {

// Standard partition tables. Two subsets: the texels of subset 1 per partition. Three subsets:
// the subset number of texel i in bits 2i and 2i+1.
constexpr std::array<uint16_t, 64> kPartitions2 = {
    0xcccc, 0x8888, 0xeeee, 0xecc8, 0xc880, 0xfeec, 0xfec8, 0xec80,
    0xc800, 0xffec, 0xfe80, 0xe800, 0xffe8, 0xff00, 0xfff0, 0xf000,
    0xf710, 0x008e, 0x7100, 0x08ce, 0x008c, 0x7310, 0x3100, 0x8cce,
    0x088c, 0x3110, 0x6666, 0x366c, 0x17e8, 0x0ff0, 0x718e, 0x399c,
    0xaaaa, 0xf0f0, 0x5a5a, 0x33cc, 0x3c3c, 0x55aa, 0x9696, 0xa55a,
    0x73ce, 0x13c8, 0x324c, 0x3bdc, 0x6996, 0xc33c, 0x9966, 0x0660,
    0x0272, 0x04e4, 0x4e40, 0x2720, 0xc936, 0x936c, 0x39c6, 0x639c,
    0x9336, 0x9cc6, 0x817e, 0xe718, 0xccf0, 0x0fcc, 0x7744, 0xee22,
};

constexpr std::array<uint32_t, 64> kPartitions3 = {
    0xaa685050, 0x6a5a5040, 0x5a5a4200, 0x5450a0a8, 0xa5a50000, 0xa0a05050, 0x5555a0a0, 0x5a5a5050,
    0xaa550000, 0xaa555500, 0xaaaa5500, 0x90909090, 0x94949494, 0xa4a4a4a4, 0xa9a59450, 0x2a0a4250,
    0xa5945040, 0x0a425054, 0xa5a5a500, 0x55a0a0a0, 0xa8a85454, 0x6a6a4040, 0xa4a45000, 0x1a1a0500,
    0x0050a4a4, 0xaaa59090, 0x14696914, 0x69691400, 0xa08585a0, 0xaa821414, 0x50a4a450, 0x6a5a0200,
    0xa9a58000, 0x5090a0a8, 0xa8a09050, 0x24242424, 0x00aa5500, 0x24924924, 0x24499224, 0x50a50a50,
    0x500aa550, 0xaaaa4444, 0x66660000, 0xa5a0a5a0, 0x50a050a0, 0x69286928, 0x44aaaa44, 0x66666600,
    0xaa444444, 0x54a854a8, 0x95809580, 0x96969600, 0xa85454a8, 0x80959580, 0xaa141414, 0x96960000,
    0xaaaa1414, 0xa05050a0, 0xa0a5a5a0, 0x96000000, 0x40804080, 0xa9a8a9a8, 0xaaaaaa44, 0x2a4a5254,
};

// Anchor texels: of subset 1 for two subsets, of subsets 1 and 2 for three.
constexpr std::array<uint8_t, 64> kAnchor2 = {
    15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
    15, 2, 8, 2, 2, 8, 8, 15, 2, 8, 2, 2, 8, 8, 2, 2,
    15, 15, 6, 8, 2, 8, 15, 15, 2, 8, 2, 2, 2, 15, 15, 6,
    6, 2, 6, 8, 15, 15, 2, 2, 15, 15, 15, 15, 15, 2, 2, 15,
};
constexpr std::array<uint8_t, 64> kAnchor3Second = {
    3, 3, 15, 15, 8, 3, 15, 15, 8, 8, 6, 6, 6, 5, 3, 3,
    3, 3, 8, 15, 3, 3, 6, 10, 5, 8, 8, 6, 8, 5, 15, 15,
    8, 15, 3, 5, 6, 10, 8, 15, 15, 3, 15, 5, 15, 15, 15, 15,
    3, 15, 5, 5, 5, 8, 5, 10, 5, 10, 8, 13, 15, 12, 3, 3,
};
constexpr std::array<uint8_t, 64> kAnchor3Third = {
    15, 8, 8, 3, 15, 15, 3, 8, 15, 15, 15, 15, 15, 15, 15, 8,
    15, 8, 15, 3, 15, 8, 15, 8, 3, 15, 6, 10, 15, 15, 10, 8,
    15, 3, 15, 10, 10, 8, 9, 10, 6, 15, 8, 15, 3, 6, 6, 8,
    15, 3, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3, 15, 15, 8,
};

constexpr std::array<std::array<uint8_t, 16>, 5> kWeights = {{
    {},
    {},
    {0, 21, 43, 64},
    {0, 9, 18, 27, 37, 46, 55, 64},
    {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64},
}};

struct ThreeSubsetMasks {
  std::array<std::array<uint16_t, 2>, 64> masks{};  // subsets 1 and 2
};

ThreeSubsetMasks build_three_subset_masks() {
  ThreeSubsetMasks t;
  for (int p = 0; p < 64; ++p) {
    for (int i = 0; i < 16; ++i) {
      const uint32_t s = kPartitions3[p] >> (2 * i) & 3;
      if (s != 0) t.masks[p][s - 1] = static_cast<uint16_t>(t.masks[p][s - 1] | 1u << i);
    }
  }
  return t;
}

const ThreeSubsetMasks& three_subset_masks() {
  static const ThreeSubsetMasks masks = build_three_subset_masks();
  return masks;
}

int replicate(int value, int bits) {
  if (bits >= 8) return value;
  return (value << (8 - bits)) | (value >> (2 * bits - 8));
}

// The 128 bits of a block as two little-endian words, bit i of the block being bit i % 64 of word i / 64.
class BitWriter {
 public:
  void put(uint32_t value, int bits) {
    const uint64_t v = value & ((uint64_t{1} << bits) - 1);
    if (pos_ < 64) {
      lo_ |= v << pos_;
      if (pos_ + bits > 64) hi_ |= v >> (64 - pos_);
    } else {
      hi_ |= v << (pos_ - 64);
    }
    pos_ += bits;
  }
  Bc7Block block() const {
    Bc7Block b{};
    for (int i = 0; i < 8; ++i) {
      b[i] = static_cast<uint8_t>(lo_ >> (8 * i));
      b[8 + i] = static_cast<uint8_t>(hi_ >> (8 * i));
    }
    return b;
  }

 private:
  uint64_t lo_ = 0;
  uint64_t hi_ = 0;
  int pos_ = 0;
};

class BitReader {
 public:
  explicit BitReader(const Bc7Block& block) {
    for (int i = 0; i < 8; ++i) {
      lo_ |= uint64_t{block[i]} << (8 * i);
      hi_ |= uint64_t{block[8 + i]} << (8 * i);
    }
  }
  int get(int bits) {
    uint64_t v;
    if (pos_ < 64) {
      v = lo_ >> pos_;
      if (pos_ + bits > 64) v |= hi_ << (64 - pos_);
    } else {
      v = hi_ >> (pos_ - 64);
    }
    pos_ += bits;
    return static_cast<int>(v & ((uint64_t{1} << bits) - 1));
  }

 private:
  uint64_t lo_ = 0;
  uint64_t hi_ = 0;
  int pos_ = 0;
};

int subset_of(int subsets, int partition, int texel) {
  if (subsets == 2) return kPartitions2[partition] >> texel & 1;
  if (subsets == 3) return static_cast<int>(kPartitions3[partition] >> (2 * texel) & 3);
  return 0;
}

// Bit i set for each anchor texel i of the partition's subsets.
unsigned anchor_mask(int subsets, int partition) {
  unsigned mask = 0;
  for (int s = 0; s < subsets; ++s) mask |= 1u << bc7_anchor_texel(subsets, partition, s);
  return mask;
}

// Fits every subset of the partition; the caller may adjust the candidate before packing.
Bc7Candidate partitioned_candidate(const Bc7Texels& texels, int mode, int partition, int channels, PBitRule rule) {
  const Bc7ModeInfo& info = kBc7Modes[mode];
  const std::array<uint16_t, 3> masks = bc7_partition_masks(info.subsets, partition);
  const std::array<uint8_t, 4> bits = {info.colour_bits, info.colour_bits, info.colour_bits, info.alpha_bits};
  Bc7Candidate c;
  c.mode = static_cast<uint8_t>(mode);
  c.partition = static_cast<uint8_t>(partition);
  for (int s = 0; s < info.subsets; ++s) {
    const SubsetFit fit = fit_bc7_subset(texels, 0, channels, masks[s], info.index_bits, bits, rule);
    for (int e = 0; e < 2; ++e) {
      for (int ch = 0; ch < channels; ++ch) c.endpoints[s][e][ch] = fit.endpoints[e][ch];
      c.pbits[s][e] = fit.pbits[e];
    }
    for (int i = 0; i < 16; ++i) {
      if (masks[s] >> i & 1) c.indices[i] = fit.indices[i];
    }
  }
  return c;
}

}  // namespace

const std::array<Bc7ModeInfo, 8> kBc7Modes = {{
    {3, 4, 0, 0, 4, 0, 3, 0, true, false},
    {2, 6, 0, 0, 6, 0, 3, 0, false, true},
    {3, 6, 0, 0, 5, 0, 2, 0, false, false},
    {2, 6, 0, 0, 7, 0, 2, 0, true, false},
    {1, 0, 2, 1, 5, 6, 2, 3, false, false},
    {1, 0, 2, 0, 7, 8, 2, 2, false, false},
    {1, 0, 0, 0, 7, 7, 4, 0, true, false},
    {2, 6, 0, 0, 5, 5, 2, 0, true, false},
}};

std::array<uint16_t, 3> bc7_partition_masks(int subsets, int partition) {
  if (subsets == 2) {
    const uint16_t one = kPartitions2[partition];
    return {static_cast<uint16_t>(~one & 0xFFFF), one, 0};
  }
  if (subsets == 3) {
    const auto& m = three_subset_masks().masks[partition];
    return {static_cast<uint16_t>(~(m[0] | m[1]) & 0xFFFF), m[0], m[1]};
  }
  return {0xFFFF, 0, 0};
}

namespace detail {

const Bc7MaskTable& bc7_mask_table() {
  static const Bc7MaskTable table = [] {
    Bc7MaskTable t{};
    for (int subsets = 1; subsets <= 3; ++subsets) {
      for (int p = 0; p < 64; ++p) t[subsets][p] = bc7_partition_masks(subsets, p);
    }
    return t;
  }();
  return table;
}

namespace {

Bc7SubsetShapes subset_shapes(int subsets) {
  Bc7SubsetShapes shapes;
  for (int p = 0; p < 64; ++p) {
    const std::array<uint16_t, 3> masks = bc7_partition_masks(subsets, p);
    for (int s = 0; s < subsets; ++s) {
      int u = 0;
      while (u < shapes.count && shapes.masks[u] != masks[s]) ++u;
      if (u == shapes.count) shapes.masks[shapes.count++] = masks[s];
      shapes.of[p][s] = static_cast<uint8_t>(u);
    }
  }
  return shapes;
}

}  // namespace

const Bc7SubsetShapes& bc7_subset_shapes(int subsets) {
  static const Bc7SubsetShapes two = subset_shapes(2);
  static const Bc7SubsetShapes three = subset_shapes(3);
  return subsets == 2 ? two : three;
}

}  // namespace detail

int bc7_anchor_texel(int subsets, int partition, int subset) {
  if (subset == 0) return 0;
  if (subsets == 2) return kAnchor2[partition];
  return subset == 1 ? kAnchor3Second[partition] : kAnchor3Third[partition];
}

Bc7Block pack_bc7_block(const Bc7Candidate& candidate) {
  Bc7Candidate c = candidate;
  const Bc7ModeInfo& info = kBc7Modes[c.mode];
  const int ns = info.subsets;
  if (info.secondary_index_bits == 0) {
    const int top = 1 << (info.index_bits - 1);
    const int max_index = (1 << info.index_bits) - 1;
    for (int s = 0; s < ns; ++s) {
      if (!(c.indices[bc7_anchor_texel(ns, c.partition, s)] & top)) continue;
      std::swap(c.endpoints[s][0], c.endpoints[s][1]);
      std::swap(c.pbits[s][0], c.pbits[s][1]);
      for (int i = 0; i < 16; ++i) {
        if (subset_of(ns, c.partition, i) == s) c.indices[i] = static_cast<uint8_t>(max_index - c.indices[i]);
      }
    }
  } else {
    // The primary set governs colour and the secondary alpha, or the other way round with selector 1.
    const bool colour_primary = c.selector == 0;
    auto fix = [&](std::array<uint8_t, 16>& indices, int bits, bool colour) {
      if (!(indices[0] >> (bits - 1) & 1)) return;
      for (int ch = colour ? 0 : 3; ch < (colour ? 3 : 4); ++ch) std::swap(c.endpoints[0][0][ch], c.endpoints[0][1][ch]);
      for (auto& index : indices) index = static_cast<uint8_t>((1 << bits) - 1 - index);
    };
    fix(c.indices, info.index_bits, colour_primary);
    fix(c.secondary, info.secondary_index_bits, !colour_primary);
  }

  BitWriter w;
  w.put(1u << c.mode, c.mode + 1);
  w.put(c.partition, info.partition_bits);
  w.put(c.rotation, info.rotation_bits);
  w.put(c.selector, info.selector_bits);
  for (int ch = 0; ch < 3; ++ch) {
    for (int s = 0; s < ns; ++s) {
      for (int e = 0; e < 2; ++e) w.put(c.endpoints[s][e][ch], info.colour_bits);
    }
  }
  if (info.alpha_bits) {
    for (int s = 0; s < ns; ++s) {
      for (int e = 0; e < 2; ++e) w.put(c.endpoints[s][e][3], info.alpha_bits);
    }
  }
  if (info.pbit_per_endpoint) {
    for (int s = 0; s < ns; ++s) {
      for (int e = 0; e < 2; ++e) w.put(c.pbits[s][e], 1);
    }
  } else if (info.pbit_shared) {
    for (int s = 0; s < ns; ++s) w.put(c.pbits[s][0], 1);
  }
  const unsigned anchors = anchor_mask(ns, c.partition);
  for (int i = 0; i < 16; ++i) w.put(c.indices[i], info.index_bits - static_cast<int>(anchors >> i & 1));
  if (info.secondary_index_bits) {
    for (int i = 0; i < 16; ++i) w.put(c.secondary[i], info.secondary_index_bits - (i == 0 ? 1 : 0));
  }
  return w.block();
}

BlockTexels decode_bc7_block(const Bc7Block& block) {
  BlockTexels out{};
  if (block[0] == 0) return out;
  const int mode = std::countr_zero(static_cast<unsigned>(block[0]));
  const Bc7ModeInfo& info = kBc7Modes[mode];
  const int ns = info.subsets;
  BitReader r(block);
  r.get(mode + 1);
  const int partition = r.get(info.partition_bits);
  const int rotation = r.get(info.rotation_bits);
  const int selector = r.get(info.selector_bits);
  std::array<std::array<std::array<int, 4>, 2>, 3> ep{};
  for (int ch = 0; ch < 3; ++ch) {
    for (int s = 0; s < ns; ++s) {
      for (int e = 0; e < 2; ++e) ep[s][e][ch] = r.get(info.colour_bits);
    }
  }
  for (int s = 0; s < ns; ++s) {
    for (int e = 0; e < 2; ++e) ep[s][e][3] = info.alpha_bits ? r.get(info.alpha_bits) : 255;
  }
  std::array<std::array<int, 2>, 3> pbit{};
  if (info.pbit_per_endpoint) {
    for (int s = 0; s < ns; ++s) {
      for (int e = 0; e < 2; ++e) pbit[s][e] = r.get(1);
    }
  } else if (info.pbit_shared) {
    for (int s = 0; s < ns; ++s) pbit[s][0] = pbit[s][1] = r.get(1);
  }
  const bool has_pbit = info.pbit_per_endpoint || info.pbit_shared;
  for (int s = 0; s < ns; ++s) {
    for (int e = 0; e < 2; ++e) {
      for (int ch = 0; ch < 4; ++ch) {
        const int bits = ch < 3 ? info.colour_bits : info.alpha_bits;
        if (bits == 0) continue;
        ep[s][e][ch] = has_pbit ? replicate(ep[s][e][ch] << 1 | pbit[s][e], bits + 1) : replicate(ep[s][e][ch], bits);
      }
    }
  }
  std::array<int, 16> primary{}, secondary{};
  const unsigned anchors = anchor_mask(ns, partition);
  for (int i = 0; i < 16; ++i) primary[i] = r.get(info.index_bits - static_cast<int>(anchors >> i & 1));
  if (info.secondary_index_bits) {
    for (int i = 0; i < 16; ++i) secondary[i] = r.get(info.secondary_index_bits - (i == 0 ? 1 : 0));
  }
  for (int i = 0; i < 16; ++i) {
    const int s = subset_of(ns, partition, i);
    int colour_index = primary[i], colour_bits = info.index_bits;
    int alpha_index = primary[i], alpha_bits = info.index_bits;
    if (info.secondary_index_bits) {
      alpha_index = secondary[i];
      alpha_bits = info.secondary_index_bits;
      if (selector == 1) {
        std::swap(colour_index, alpha_index);
        std::swap(colour_bits, alpha_bits);
      }
    }
    std::array<int, 4> texel{};
    for (int ch = 0; ch < 4; ++ch) {
      const int w = ch < 3 ? kWeights[colour_bits][colour_index] : kWeights[alpha_bits][alpha_index];
      texel[ch] = ((64 - w) * ep[s][0][ch] + w * ep[s][1][ch] + 32) >> 6;
    }
    if (rotation != 0) std::swap(texel[3], texel[rotation - 1]);
    for (int ch = 0; ch < 4; ++ch) out[4 * i + ch] = static_cast<uint8_t>(texel[ch]);
  }
  return out;
}

void score_bc7_block(Bc7Scorer& scorer, const Bc7Block& block) {
  const BlockTexels decoded = decode_bc7_block(block);
  uint32_t error = 0;
  for (int i = 0; i < 16; ++i) {
    if (scorer.opaque && decoded[4 * i + 3] != 255) return;
    for (int ch = 0; ch < scorer.channels; ++ch) {
      const int d = static_cast<int>(scorer.source[4 * i + ch]) - decoded[4 * i + ch];
      error += static_cast<uint32_t>(d * d);
    }
  }
  if (error < scorer.best_error) {
    scorer.best_error = error;
    scorer.best = block;
  }
}

Bc7Block encode_bc7_partitioned(const Bc7Texels& texels, int mode, int partition, int channels, PBitRule rule) {
  return pack_bc7_block(partitioned_candidate(texels, mode, partition, channels, rule));
}

float line_fit_error(const std::array<float, 15>& m) {
  const float count = m[14];
  if (count < 2.0f) return 0.0f;
  // Products in the order rr, rg, rb, ra, gg, gb, ga, bb, ba, aa.
  constexpr int kProduct[4][4] = {{0, 1, 2, 3}, {1, 4, 5, 6}, {2, 5, 7, 8}, {3, 6, 8, 9}};
  std::array<std::array<float, 4>, 4> s{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) s[i][j] = m[4 + kProduct[i][j]] - m[i] * m[j] / count;
  }
  const float trace = s[0][0] + s[1][1] + s[2][2] + s[3][3];
  int row = 0;
  for (int i = 1; i < 4; ++i) {
    if (s[i][i] > s[row][row]) row = i;
  }
  auto dot = [](const std::array<float, 4>& a, const std::array<float, 4>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  };
  std::array<float, 4> v = s[row];
  if (dot(v, v) < 1e-12f) return trace;
  std::array<float, 4> w{};
  for (int step = 0; step < 3; ++step) {
    for (int i = 0; i < 4; ++i) w[i] = dot(s[i], v);
    const float len = std::sqrt(dot(w, w));
    if (len < 1e-12f) return std::max(trace - dot(v, w) / dot(v, v), 0.0f);
    for (int i = 0; i < 4; ++i) v[i] = w[i] / len;
    if (dot(v, v) < 1e-12f) return trace;
  }
  return std::max(trace - dot(v, w) / dot(v, v), 0.0f);
}

std::array<uint8_t, 64> rank_bc7_partitions(const BlockTexels& texels, int subsets) {
  const std::array<int32_t, 64> keys = detail::bc7_partition_cost_keys(texels, subsets);
  struct Ranked {
    int32_t key;
    uint8_t partition;
  };
  std::array<Ranked, 64> ranked{};
  for (int p = 0; p < 64; ++p) ranked[p] = {keys[p], static_cast<uint8_t>(p)};
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.key != b.key ? a.key < b.key : a.partition < b.partition;
  });
  std::array<uint8_t, 64> order{};
  for (int p = 0; p < 64; ++p) order[p] = ranked[p].partition;
  return order;
}

Bc7Block encode_bc7_block(const BlockTexels& texels) {
  // Both builds choose the same bytes; AVX2 only makes the search faster.
  static const auto encode =
      detail::hw_avx2_capable() ? detail::encode_bc7_block_avx2 : detail::encode_bc7_block_portable;
  return encode(texels);
}

void encode_bc7_blocks(std::span<const BlockTexels> blocks, std::span<Bc7Block> out) {
  static const auto encode = detail::hw_avx512_capable() ? detail::encode_bc7_blocks_avx512
                             : detail::hw_avx2_capable()   ? detail::encode_bc7_blocks_avx2
                                                           : detail::encode_bc7_blocks_portable;
  encode(blocks.data(), out.data(), blocks.size());
}

}  // namespace moltravine::bc
