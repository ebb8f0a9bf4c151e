#pragma once
// The BC7 encoder's search, built for the baseline instruction set and for x86-64 processors
// with AVX2 or AVX-512. Every build chooses the same bytes; the wider ones only run faster.

#include <array>
#include <cstdint>

#include "bc/internal/bc7.hpp"
#include "bc/blocks.hpp"

namespace moltravine::bc::detail {

// encode_bc7_block, built for the baseline instruction set.
Bc7Block encode_bc7_block_portable(const BlockTexels& texels);

// The same, built for AVX2; call only when the processor has it.
Bc7Block encode_bc7_block_avx2(const BlockTexels& texels);

// encode_bc7_blocks, built for the baseline instruction set, for AVX2 and for AVX-512 (sixteen
// blocks at a time); call each only when the processor has its instructions.
void encode_bc7_blocks_portable(const BlockTexels* blocks, Bc7Block* out, size_t count);
void encode_bc7_blocks_avx2(const BlockTexels* blocks, Bc7Block* out, size_t count);
void encode_bc7_blocks_avx512(const BlockTexels* blocks, Bc7Block* out, size_t count);

// bc7_partition_masks (subsets, partition) for 1, 2 and 3 subsets and every partition below 64,
// built once per process on first use.
using Bc7MaskTable = std::array<std::array<std::array<uint16_t, 3>, 64>, 4>;
const Bc7MaskTable& bc7_mask_table();

// The distinct subset masks of the 2- or 3-subset partition table and, for each partition, which
// of them its subsets 0, 1 (and 2) are; built once per process on first use.
struct Bc7SubsetShapes {
  static constexpr int kMax = 192;
  int count = 0;
  std::array<uint16_t, kMax> masks{};
  std::array<std::array<uint8_t, 3>, 64> of{};
};
const Bc7SubsetShapes& bc7_subset_shapes(int subsets);

// The ranking key of every partition of the 2- or 3-subset table (lower ranks first).
std::array<int32_t, 64> bc7_partition_cost_keys(const BlockTexels& texels, int subsets);

// The same, built for AVX2; call only when the processor has it.
std::array<int32_t, 64> bc7_partition_cost_keys_avx2(const BlockTexels& texels, int subsets);

}  // namespace moltravine::bc::detail
