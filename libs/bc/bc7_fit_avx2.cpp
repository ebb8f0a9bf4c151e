// The encoder's search built for processors with AVX2. The standard headers come first, so only
// this file's own (internal) functions are built for AVX2, never a shared library function.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "bc/internal/bc7.hpp"
#include "bc/internal/bc7_fit.hpp"
#include "bc/blocks.hpp"

#if defined(__x86_64__) && defined(__SSE2__)
#include <immintrin.h>

// Clang spells a file-wide target as an attribute of every function in the region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace moltravine::bc {
namespace {

// One AVX register per kernel vector.
constexpr int kLanes = 8;

}  // namespace
}  // namespace moltravine::bc

#include "bc/internal/bc7_kernels.hpp"
#include "bc/internal/bc7_lanes.hpp"

namespace moltravine::bc {
namespace {

Float8 sqrt_lanes(Float8 x) { return _mm256_sqrt_ps(x); }

Float8 floor_lanes(Float8 x) { return _mm256_floor_ps(x); }

}  // namespace
}  // namespace moltravine::bc

namespace moltravine::bc::detail {

Bc7Block encode_bc7_block_avx2(const BlockTexels& texels) { return encode_block(texels); }

void encode_bc7_blocks_avx2(const BlockTexels* blocks, Bc7Block* out, size_t count) {
  encode_blocks_in_lanes(blocks, out, count);
}

std::array<int32_t, 64> bc7_partition_cost_keys_avx2(const BlockTexels& texels, int subsets) {
  return partition_cost_keys(row_moments(texels), subsets);
}

}  // namespace moltravine::bc::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

namespace moltravine::bc::detail {

Bc7Block encode_bc7_block_avx2(const BlockTexels& texels) { return encode_bc7_block_portable(texels); }

void encode_bc7_blocks_avx2(const BlockTexels* blocks, Bc7Block* out, size_t count) {
  encode_bc7_blocks_portable(blocks, out, count);
}

std::array<int32_t, 64> bc7_partition_cost_keys_avx2(const BlockTexels& texels, int subsets) {
  return bc7_partition_cost_keys(texels, subsets);
}

}  // namespace moltravine::bc::detail

#endif
