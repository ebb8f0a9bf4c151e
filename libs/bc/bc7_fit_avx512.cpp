// The encoder's search built for processors with AVX-512. The standard headers come first, so only
// this file's own (internal) functions are built for AVX-512, never a shared library function.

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

// GCC 12's AVX-512 intrinsics start from a deliberately undefined register, which its own
// uninitialized-use warnings then report wherever they are inlined.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Clang spells a file-wide target as an attribute of every function in the region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")
#endif

namespace moltravine::bc {
namespace {

// One AVX-512 register per kernel vector.
constexpr int kLanes = 16;

}  // namespace
}  // namespace moltravine::bc

#include "bc/internal/bc7_kernels.hpp"
#include "bc/internal/bc7_lanes.hpp"

namespace moltravine::bc {
namespace {

Float16 sqrt_lanes(Float16 x) { return _mm512_sqrt_ps(x); }

Float16 floor_lanes(Float16 x) { return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEG_INF); }

}  // namespace
}  // namespace moltravine::bc

namespace moltravine::bc::detail {

void encode_bc7_blocks_avx512(const BlockTexels* blocks, Bc7Block* out, size_t count) {
  encode_blocks_in_lanes(blocks, out, count);
}

}  // namespace moltravine::bc::detail

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

namespace moltravine::bc::detail {

void encode_bc7_blocks_avx512(const BlockTexels* blocks, Bc7Block* out, size_t count) {
  encode_bc7_blocks_portable(blocks, out, count);
}

}  // namespace moltravine::bc::detail

#endif
