// Fitting one BC7 subset, and the encoder's search built for the baseline instruction set.

#include "bc/internal/bc7_fit.hpp"

#include "bc/internal/bc7.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace moltravine::bc {
namespace {

// One SSE register per kernel vector.
constexpr int kLanes = 4;

}  // namespace
}  // namespace moltravine::bc

#include "bc/internal/bc7_kernels.hpp"
#include "bc/internal/bc7_lanes.hpp"

namespace moltravine::bc {
namespace {

Float4 sqrt_lanes(Float4 x) {
#if defined(__SSE2__)
  return _mm_sqrt_ps(x);
#else
  for (int l = 0; l < 4; ++l) x[l] = std::sqrt(x[l]);
  return x;
#endif
}

// Truncation is rounding down for the non-negative lanes this serves.
Float4 floor_lanes(Float4 x) { return __builtin_convertvector(__builtin_convertvector(x, Int4), Float4); }

}  // namespace

namespace detail {

Bc7Block encode_bc7_block_portable(const BlockTexels& texels) { return encode_block(texels); }

void encode_bc7_blocks_portable(const BlockTexels* blocks, Bc7Block* out, size_t count) {
  encode_blocks_in_lanes(blocks, out, count);
}

std::array<int32_t, 64> bc7_partition_cost_keys(const BlockTexels& texels, int subsets) {
  return partition_cost_keys(row_moments(texels), subsets);
}

}  // namespace detail

SubsetFit quantize_bc7_subset(const Bc7Texels& texels, int first_channel, int end_channel, uint16_t mask,
                              int index_bits, const std::array<uint8_t, 4>& endpoint_bits, PBitRule rule,
                              const std::array<float, 4>& ep0, const std::array<float, 4>& ep1, int p0, int p1) {
  const bool with_pbit = rule != PBitRule::None;
  const QuantizeLanes lanes = quantize_lanes(endpoint_bits, with_pbit);
  QuantizedEnds ends{};
  ends.q[0][0] = quantize_endpoint(load4(ep0.data()), lanes, with_pbit ? p0 : -1);
  ends.q[1][0] = quantize_endpoint(load4(ep1.data()), lanes, with_pbit ? p1 : -1);
  const std::array<uint8_t, 2> pbits = {static_cast<uint8_t>(with_pbit ? p0 : 0),
                                        static_cast<uint8_t>(with_pbit ? p1 : 0)};
  return quantize_from<-1, -1>(planes_of(texels), first_channel, end_channel, mask, index_bits, ends, 0, 0, pbits,
                               kNoBudget);
}

SubsetFit fit_bc7_subset(const Bc7Texels& texels, int first_channel, int end_channel, uint16_t mask,
                         int index_bits, const std::array<uint8_t, 4>& endpoint_bits, PBitRule rule) {
  const Planes planes = planes_of(texels);
  const SubsetStart start = subset_start_of(planes, first_channel, end_channel, mask);
  return fit_subset_from(planes, first_channel, end_channel, mask, index_bits, endpoint_bits, rule, start, kNoBudget);
}

}  // namespace moltravine::bc
