#pragma once
// The BC7 block encoder: a short fixed list of candidate encodings, each decoded and measured,
// the one with the least squared error kept (the earlier one on ties).
//
// Opaque blocks (every alpha 255) try modes 6, 5, 1 and 3, and modes 0 and 2 only while the error
// is above 96; blocks with transparency try modes 6, 5 (in all four rotations) and 7. Mode 4 is
// never used. An opaque block never receives a candidate that decodes to an alpha below 255.

#include <array>
#include <cstdint>
#include <span>

#include "bc/blocks.hpp"

namespace moltravine::bc {

// The BC7 parameters of one mode.
struct Bc7ModeInfo {
  uint8_t subsets;
  uint8_t partition_bits;
  uint8_t rotation_bits;
  uint8_t selector_bits;
  uint8_t colour_bits;
  uint8_t alpha_bits;
  uint8_t index_bits;
  uint8_t secondary_index_bits;
  bool pbit_per_endpoint;
  bool pbit_shared;
};

extern const std::array<Bc7ModeInfo, 8> kBc7Modes;

// An unpacked block. Endpoints are raw quantized channel values at the mode's bit depth, before
// the p-bit and bit replication: endpoints[subset][endpoint][channel].
struct Bc7Candidate {
  uint8_t mode = 0;
  uint8_t partition = 0;
  uint8_t rotation = 0;
  uint8_t selector = 0;
  std::array<std::array<std::array<uint8_t, 4>, 2>, 3> endpoints{};
  std::array<std::array<uint8_t, 2>, 3> pbits{};
  std::array<uint8_t, 16> indices{};
  std::array<uint8_t, 16> secondary{};
};

using Bc7Block = std::array<uint8_t, 16>;

// 16 texels × (red, green, blue, alpha) as single-precision values 0–255.
using Bc7Texels = std::array<std::array<float, 4>, 16>;

enum class PBitRule : uint8_t { None, Shared, PerEndpoint, FixedOne };

// The running choice for one block.
struct Bc7Scorer {
  BlockTexels source{};
  bool opaque = true;
  int channels = 3;  // 3 for an opaque block, 4 otherwise
  uint32_t best_error = 0xFFFFFFFFu;
  Bc7Block best{};
};

// The texel masks of the subsets of a partition (bit i for texel i). One subset: {0xFFFF, 0, 0}
// whatever the partition number. Two and three subsets: the standard's partition tables; subset 0
// holds the texels of no other subset. `partition` must be below 64 for 2 and 3 subsets.
std::array<uint16_t, 3> bc7_partition_masks(int subsets, int partition);

// The anchor texel of `subset` in `partition` for a mode of `subsets` subsets (texel 0 for subset 0).
int bc7_anchor_texel(int subsets, int partition, int subset);

// Writes the candidate in its mode's bit layout. Subsets whose anchor index has its top bit set get
// their endpoints (and p-bits) exchanged and their indices inverted first, so the block decodes to
// the same texels. In modes 4 and 5 each index set is fixed on its own with texel 0 as anchor.
Bc7Block pack_bc7_block(const Bc7Candidate& candidate);

// Decodes a block as the BC7 standard prescribes (a first byte of 0 gives 16 zero texels).
BlockTexels decode_bc7_block(const Bc7Block& block);

// Decodes and measures `block` against the scorer's source and keeps it when strictly better.
// For an opaque source a block decoding to any alpha other than 255 is discarded.
void score_bc7_block(Bc7Scorer& scorer, const Bc7Block& block);

// The fit of one subset: indices at the texels of the mask, raw endpoint values of the fitted
// channels, the p-bits and the subset's squared error over the fitted channels.
struct SubsetFit {
  std::array<uint8_t, 16> indices{};
  std::array<std::array<uint8_t, 4>, 2> endpoints{};
  std::array<uint8_t, 2> pbits{};
  uint32_t error = 0;
};

// Fits channels [first_channel, end_channel) of the texels in `mask`: principal axis, quantized
// ends, then up to three least-squares passes and, for p-bit rules with a choice, a final sweep of
// the p-bit pairs. `endpoint_bits` gives the bits of red, green, blue and alpha.
SubsetFit fit_bc7_subset(const Bc7Texels& texels, int first_channel, int end_channel, uint16_t mask,
                         int index_bits, const std::array<uint8_t, 4>& endpoint_bits, PBitRule rule);

// Quantizes the float endpoints ep0 and ep1 with p-bits p0 and p1 (ignored under rule None) and
// picks every masked texel's index.
SubsetFit quantize_bc7_subset(const Bc7Texels& texels, int first_channel, int end_channel, uint16_t mask,
                              int index_bits, const std::array<uint8_t, 4>& endpoint_bits, PBitRule rule,
                              const std::array<float, 4>& ep0, const std::array<float, 4>& ep1, int p0, int p1);

// Fits every subset of `partition` in `mode` on channels [0, channels) and packs the block.
Bc7Block encode_bc7_partitioned(const Bc7Texels& texels, int mode, int partition, int channels, PBitRule rule);

// The 64 partition numbers of the 2- or 3-subset table, cheapest first by the summed line-fit
// error of their subsets (ties: lower partition number first).
std::array<uint8_t, 64> rank_bc7_partitions(const BlockTexels& texels, int subsets);

// The squared distance of a subset's points from their best line, from its moments: the four
// channel sums, the ten channel products (rr, rg, rb, ra, gg, gb, ga, bb, ba, aa) and the count.
float line_fit_error(const std::array<float, 15>& moments);

// Encodes one block of 16 RGBA8 texels.
Bc7Block encode_bc7_block(const BlockTexels& texels);

// encode_bc7_block for each of `blocks` into the same place of `out` (at least as long). Several
// blocks at a time run faster than one by one; the bytes are the same.
void encode_bc7_blocks(std::span<const BlockTexels> blocks, std::span<Bc7Block> out);

}  // namespace moltravine::bc
