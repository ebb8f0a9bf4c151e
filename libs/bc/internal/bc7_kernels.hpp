#pragma once
// The BC7 encoder's working parts: subset fitting, partition ranking and the candidate search.
//
// Included by bc7_fit.cpp, built for the baseline instruction set, and by bc7_fit_avx2.cpp and
// bc7_fit_avx512.cpp, built for processors with AVX2 or AVX-512. Everything is in an unnamed
// namespace, so each of these files compiles its own copy for its own instruction set. Every copy
// performs the same single-precision operations in the same order and so chooses the same bytes.
//
// The index search, the partition ranking and the endpoint quantization run several lanes at a
// time (texels, partitions, or endpoint channels).
// Each lane performs exactly the operations of the one-at-a-time formulation in the same order, so
// the chosen bytes do not depend on the lane width. The sums that are reordered (texel counts,
// least-squares moments, squared errors) add small integers or multiples of 1/4096 that single
// precision holds exactly, so their order cannot change them either.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "bc/internal/bc7.hpp"
#include "bc/internal/bc7_fit.hpp"
#include "bc/blocks.hpp"

// Eight-lane vectors are passed by value only between this file's internal functions, so the
// calling convention they would have across an interface does not matter.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace moltravine::bc {
namespace {

// planes[channel][texel]: the float texels of a block, one channel per row.
struct Planes {
  alignas(16) std::array<std::array<float, 16>, 4> v{};
};

// The float endpoints at the two ends of the principal axis of a subset's texels over the fitted
// channels; the other channels stay 0. Computed once and shared by the modes fitting the same texels.
struct SubsetStart {
  std::array<float, 4> ep0{};
  std::array<float, 4> ep1{};
};

using Float4 = float __attribute__((vector_size(16)));
using Int4 = int32_t __attribute__((vector_size(16)));
using Float8 = float __attribute__((vector_size(32)));
using Int8 = int32_t __attribute__((vector_size(32)));
using Float16 = float __attribute__((vector_size(64)));
using Int16 = int32_t __attribute__((vector_size(64)));

// The including file sets kLanes, the width of the texel and partition kernels: 4 (one SSE
// register), 8 (one AVX register) or 16 (one AVX-512 register). It also defines, for that width,
// sqrt_lanes: each lane's square root, correctly rounded as std::sqrt's; and floor_lanes: each
// lane rounded down, for lanes from 0 to 2^24.
using LaneFloat = std::conditional_t<kLanes == 16, Float16, std::conditional_t<kLanes == 8, Float8, Float4>>;
using LaneInt = std::conditional_t<kLanes == 16, Int16, std::conditional_t<kLanes == 8, Int8, Int4>>;
LaneFloat sqrt_lanes(LaneFloat x);
LaneFloat floor_lanes(LaneFloat x);

// Lane l of the result is lane k[l] mod (the lane count) of v: a table of one vector, looked up
// per lane.
template <class V, class K>
[[gnu::always_inline]] inline V permute_lanes(V v, K k) {
#if defined(__clang__)
  // Clang has no variable-index shuffle of generic vectors: the permute instruction of the width
  // where the file is built for one, lane by lane otherwise. Every form gives the same lanes.
  constexpr bool kFloat = std::is_floating_point_v<std::remove_cvref_t<decltype(v[0])>>;
  if constexpr (sizeof(V) == 64 && kLanes == 16) {
    if constexpr (kFloat) {
      return _mm512_permutexvar_ps((__m512i)k, v);
    } else {
      return (V)_mm512_permutexvar_epi32((__m512i)k, (__m512i)v);
    }
  } else if constexpr (sizeof(V) == 32 && kLanes == 8) {
    if constexpr (kFloat) {
      return _mm256_permutevar8x32_ps(v, (__m256i)k);
    } else {
      return (V)_mm256_permutevar8x32_epi32((__m256i)v, (__m256i)k);
    }
  } else {
    constexpr int kCount = sizeof(V) / 4;
    V r;
    for (int l = 0; l < kCount; ++l) r[l] = v[k[l] & (kCount - 1)];
    return r;
  }
#else
  return __builtin_shuffle(v, k);
#endif
}

// Every lane set to the least (or greatest) lane of v.
template <class M>
M all_min(M v) {
  constexpr int kCount = sizeof(M) / 4;
  for (int step = 1; step < kCount; step *= 2) {
    M order;
    for (int l = 0; l < kCount; ++l) order[l] = l ^ step;  // each lane's partner `step` away
    const M w = permute_lanes(v, order);
    v = w < v ? w : v;
  }
  return v;
}

template <class M>
M all_max(M v) {
  return -all_min(-v);
}

LaneFloat load_lanes(const float* p) {
  LaneFloat v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

constexpr std::array<std::array<uint8_t, 16>, 5> kWeights = {{
    {},
    {},
    {0, 21, 43, 64},
    {0, 9, 18, 27, 37, 46, 55, 64},
    {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64},
}};

constexpr uint32_t kNoBudget = std::numeric_limits<uint32_t>::max();

Float4 load4(const float* p) {
  Float4 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

Float4 splat(float x) { return Float4{x, x, x, x}; }

// Truncation towards zero, then the halves away from zero: what std::round does below 2^23, where
// x - trunc(x) is exact.
template <class F, class I>
I round_half_away_lanes(F x) {
  I i = __builtin_convertvector(x, I);
  const F frac = x - __builtin_convertvector(i, F);
  i -= frac >= 0.5f;  // a true comparison is -1
  i += frac <= -0.5f;
  return i;
}



// Per-channel constants of one quantization: the largest raw value, the scale of the rounding
// step, and the two factors of bit replication (q·m1 + trunc(q·m2) is q's bits replicated to 8,
// exact in single precision).
struct QuantizeLanes {
  Int4 max_raw;
  Float4 scale;
  Float4 m1;
  Float4 m2;
};

QuantizeLanes quantize_lanes(const std::array<uint8_t, 4>& bits, bool with_pbit) {
  QuantizeLanes l{};
  for (int c = 0; c < 4; ++c) {
    const int b = bits[c];
    const int wide = with_pbit ? b + 1 : b;  // the bits that get replicated
    l.max_raw[c] = (1 << b) - 1;
    l.scale[c] = static_cast<float>((1 << wide) - 1);
    l.m1[c] = wide >= 8 ? 1.0f : static_cast<float>(1 << (8 - wide));
    l.m2[c] = 1.0f / static_cast<float>(1 << std::max(2 * wide - 8, 0));  // a power of two: exact
  }
  return l;
}

struct QuantizedLanes {
  Int4 raw;
  Int4 expanded;
};

// Each lane of x clamped to [0, 255].
template <class V>
V clamp_channel_lanes(V x) {
  const V v = x < 0.0f ? V{} : x;
  return v > 255.0f ? V{} + 255.0f : v;
}

// Each lane: of the raw values q0 − 1, q0 and q0 + 1 within [0, max_raw], the first whose
// expansion (a whole number from `expand`) lies closest to v.
template <class V, class M, class Expand>
void nearest_of_three(V v, M q0, M max_raw, Expand expand, M& raw, M& expanded) {
  M best_q = M{} - 1, best_e = {};
  V best_d = {};
  for (int step = -1; step <= 1; ++step) {
    const M q = q0 + step;
    const M valid = (q >= 0) & (q <= max_raw);
    const M e = expand(q);
    // |e - v|. The builtin, not std::bit_cast: a library template built for the baseline
    // instruction set must never receive a wider vector.
    const V d = __builtin_bit_cast(V, __builtin_bit_cast(M, __builtin_convertvector(e, V) - v) & 0x7FFFFFFF);
    const M take = valid & ((best_q < 0) | (d < best_d));
    best_q = take ? q : best_q;
    best_e = take ? e : best_e;
    best_d = take ? d : best_d;
  }
  raw = best_q;
  expanded = best_e;
}

// Each lane: the channel v, clamped to [0, 255], rounded to its bit depth (with p-bit p below it,
// or none when p < 0), then of the rounded value and its two neighbours the first whose expansion
// lies closest. `scaled` is scale · v / 255, so the quantizations of one value under both p-bits
// share it.
template <class V, class M>
void quantize_endpoint_lanes_from(V v, V scaled, M max_raw, V m1, V m2, int p, M& raw, M& expanded) {
  const M q0 = p < 0 ? round_half_away_lanes<V, M>(scaled)
                     : round_half_away_lanes<V, M>((scaled - static_cast<float>(p)) * 0.5f);
  nearest_of_three<V, M>(v, q0, max_raw, [&](M q) {
    const V bits = __builtin_convertvector(p < 0 ? q : (q << 1 | p), V);
    return __builtin_convertvector(bits * m1 + __builtin_convertvector(__builtin_convertvector(bits * m2, M), V), M);
  }, raw, expanded);
}

template <class V, class M>
void quantize_endpoint_lanes(V x, V scale, M max_raw, V m1, V m2, int p, M& raw, M& expanded) {
  const V v = clamp_channel_lanes(x);
  quantize_endpoint_lanes_from<V, M>(v, scale * v / 255.0f, max_raw, m1, m2, p, raw, expanded);
}

[[maybe_unused]] QuantizedLanes quantize_endpoint(Float4 x, const QuantizeLanes& l, int p) {
  QuantizedLanes q;
  quantize_endpoint_lanes<Float4, Int4>(x, l.scale, l.max_raw, l.m1, l.m2, p, q.raw, q.expanded);
  return q;
}

template <class V, class H>
V join_halves(H lo, H hi) {
  V v;
  __builtin_memcpy(&v, &lo, sizeof lo);
  __builtin_memcpy(reinterpret_cast<char*>(&v) + sizeof lo, &hi, sizeof hi);
  return v;
}

template <class H, class V>
H half_of(V v, int half) {
  H h;
  __builtin_memcpy(&h, reinterpret_cast<const char*>(&v) + half * sizeof h, sizeof h);
  return h;
}

// Both endpoints, each under p-bit 0 into q0 and under p-bit 1 into q1 (`l` has the p-bit
// layout); the clamping and scaling are shared by the two.
template <int N = kLanes>
void quantize_endpoints_both_pbits(Float4 a, Float4 b, const QuantizeLanes& l, std::array<QuantizedLanes, 2>& q0,
                                   std::array<QuantizedLanes, 2>& q1) {
  if constexpr (N == 8) {
    const Float8 scale = join_halves<Float8>(l.scale, l.scale), m1 = join_halves<Float8>(l.m1, l.m1),
                 m2 = join_halves<Float8>(l.m2, l.m2);
    const Int8 max_raw = join_halves<Int8>(l.max_raw, l.max_raw);
    const Float8 v = clamp_channel_lanes(join_halves<Float8>(a, b));
    const Float8 scaled = scale * v / 255.0f;
    for (int p = 0; p < 2; ++p) {
      Int8 raw, expanded;
      quantize_endpoint_lanes_from<Float8, Int8>(v, scaled, max_raw, m1, m2, p, raw, expanded);
      std::array<QuantizedLanes, 2>& q = p == 0 ? q0 : q1;
      q[0] = {half_of<Int4>(raw, 0), half_of<Int4>(expanded, 0)};
      q[1] = {half_of<Int4>(raw, 1), half_of<Int4>(expanded, 1)};
    }
  } else {
    const Float4 va = clamp_channel_lanes(a), vb = clamp_channel_lanes(b);
    const Float4 sa = l.scale * va / 255.0f, sb = l.scale * vb / 255.0f;
    for (int p = 0; p < 2; ++p) {
      std::array<QuantizedLanes, 2>& q = p == 0 ? q0 : q1;
      quantize_endpoint_lanes_from<Float4, Int4>(va, sa, l.max_raw, l.m1, l.m2, p, q[0].raw, q[0].expanded);
      quantize_endpoint_lanes_from<Float4, Int4>(vb, sb, l.max_raw, l.m1, l.m2, p, q[1].raw, q[1].expanded);
    }
  }
}

// Both endpoints at once: with eight lanes in one pass, the endpoint channels side by side.
template <int N = kLanes>
void quantize_endpoints(Float4 a, Float4 b, const QuantizeLanes& l, int p, QuantizedLanes& qa, QuantizedLanes& qb) {
  if constexpr (N == 8) {
    Int8 raw, expanded;
    quantize_endpoint_lanes<Float8, Int8>(join_halves<Float8>(a, b), join_halves<Float8>(l.scale, l.scale),
                                          join_halves<Int8>(l.max_raw, l.max_raw), join_halves<Float8>(l.m1, l.m1),
                                          join_halves<Float8>(l.m2, l.m2), p, raw, expanded);
    qa = {half_of<Int4>(raw, 0), half_of<Int4>(expanded, 0)};
    qb = {half_of<Int4>(raw, 1), half_of<Int4>(expanded, 1)};
  } else {
    qa = quantize_endpoint(a, l, p);
    qb = quantize_endpoint(b, l, p);
  }
}

struct PBitPairs {
  std::array<std::array<int, 2>, 4> pairs;
  int count;
};

PBitPairs pbit_pairs(PBitRule rule) {
  switch (rule) {
    case PBitRule::Shared: return {{{{0, 0}, {1, 1}}}, 2};
    case PBitRule::PerEndpoint: return {{{{0, 0}, {0, 1}, {1, 0}, {1, 1}}}, 4};
    case PBitRule::FixedOne: return {{{{1, 1}}}, 1};
    case PBitRule::None: break;
  }
  return {{{{0, 0}}}, 1};
}

// Both float endpoints quantized under each p-bit value, so the p-bit choice and the index pass
// share one quantization: q[endpoint][slot], lanes by channel, slot 0 holding the no-p-bit value
// under rule None and FixedOne filling slot 1 only.
struct QuantizedEnds {
  std::array<std::array<QuantizedLanes, 2>, 2> q;  // every slot set by quantize_ends
};

struct FitLanes {
  QuantizeLanes plain;  // rule None
  QuantizeLanes pbit;   // every other rule
};

QuantizedEnds quantize_ends(PBitRule rule, const FitLanes& lanes, const std::array<float, 4>& ep0,
                            const std::array<float, 4>& ep1) {
  const Float4 a = load4(ep0.data()), b = load4(ep1.data());
  QuantizedEnds ends;
  if (rule == PBitRule::None) {
    quantize_endpoints(a, b, lanes.plain, -1, ends.q[0][0], ends.q[1][0]);
    ends.q[0][1] = ends.q[1][1] = QuantizedLanes{};
    return ends;
  }
  if (rule == PBitRule::FixedOne) {
    quantize_endpoints(a, b, lanes.pbit, 1, ends.q[0][1], ends.q[1][1]);
    ends.q[0][0] = ends.q[1][0] = QuantizedLanes{};
    return ends;
  }
  std::array<QuantizedLanes, 2> with0, with1;  // [endpoint]
  quantize_endpoints_both_pbits(a, b, lanes.pbit, with0, with1);
  for (int e = 0; e < 2; ++e) {
    ends.q[e][0] = with0[e];
    ends.q[e][1] = with1[e];
  }
  return ends;
}

// The p-bit pair whose quantized endpoints land closest to the float endpoints.
template <int F, int E>
std::array<int, 2> choose_pbits(PBitRule rule, int first_arg, int end_arg, const QuantizedEnds& ends,
                                const std::array<float, 4>& ep0, const std::array<float, 4>& ep1) {
  const int first = F >= 0 ? F : first_arg;
  const int end = F >= 0 ? E : end_arg;
  const PBitPairs list = pbit_pairs(rule);
  if (rule == PBitRule::None || rule == PBitRule::FixedOne) return list.pairs[0];
  std::array<int, 2> best = list.pairs[0];
  float best_cost = 0.0f;
  for (int k = 0; k < list.count; ++k) {
    const auto [p0, p1] = list.pairs[k];
    float cost = 0.0f;
    for (int c = first; c < end; ++c) {
      const float d0 = static_cast<float>(ends.q[0][p0].expanded[c]) - ep0[c];
      const float d1 = static_cast<float>(ends.q[1][p1].expanded[c]) - ep1[c];
      cost += d0 * d0;
      cost += d1 * d1;
    }
    if (k == 0 || cost < best_cost) {
      best_cost = cost;
      best = list.pairs[k];
    }
  }
  return best;
}

// The channel range is a template argument for the ranges the encoder uses (F < 0: taken from the
// arguments), so the per-channel loops unroll; the arithmetic is the same either way.
// Indices for the quantized endpoints in slots s0 and s1 of `ends`, recording `pbits`. Once the
// error reaches `give_up_at` the remaining texels are skipped: such a fit is only ever compared
// with something it cannot beat.
template <int F, int E>
SubsetFit quantize_from(const Planes& planes, int first_arg, int end_arg, uint16_t mask, int index_bits,
                        const QuantizedEnds& ends, int s0, int s1, std::array<uint8_t, 2> pbits,
                        uint32_t give_up_at) {
  const int first_channel = F >= 0 ? F : first_arg;
  const int end_channel = F >= 0 ? E : end_arg;
  SubsetFit fit;
  fit.pbits = pbits;
  std::array<int, 4> e0{}, e1{};
  for (int c = first_channel; c < end_channel; ++c) {
    fit.endpoints[0][c] = static_cast<uint8_t>(ends.q[0][s0].raw[c]);
    fit.endpoints[1][c] = static_cast<uint8_t>(ends.q[1][s1].raw[c]);
    e0[c] = ends.q[0][s0].expanded[c];
    e1[c] = ends.q[1][s1].expanded[c];
  }
  const int entries = 1 << index_bits;
  // With eight or more lanes each texel looks up its own palette entries: entry_planes[c][h]
  // holds channel c of entries kLanes·h onwards, one entry per lane. Otherwise palette[k][c]
  // serves a scan over indices. Only entries below `entries` and the fitted channels are read.
  std::array<std::array<float, 4>, 16> palette;
  std::array<std::array<LaneFloat, 2>, 4> entry_planes;
  if constexpr (kLanes >= 8) {
    for (int h = 0; h * kLanes < entries; ++h) {
      LaneInt w;
      for (int j = 0; j < kLanes; ++j) w[j] = kWeights[index_bits][(kLanes * h + j) % entries];
      for (int c = first_channel; c < end_channel; ++c) {
        entry_planes[c][h] = __builtin_convertvector(((64 - w) * e0[c] + w * e1[c] + 32) >> 6, LaneFloat);
      }
    }
  } else {
    for (int k = 0; k < entries; ++k) {
      const int w = kWeights[index_bits][k];
      for (int c = first_channel; c < end_channel; ++c) {
        palette[k][c] = static_cast<float>(((64 - w) * e0[c] + w * e1[c] + 32) >> 6);
      }
    }
  }
  int dd = 0;
  for (int c = first_channel; c < end_channel; ++c) dd += (e1[c] - e0[c]) * (e1[c] - e0[c]);
  const float factor = dd == 0 ? 0.0f : static_cast<float>(entries - 1) / static_cast<float>(dd);
  std::array<LaneFloat, 4> from, along;
  for (int c = first_channel; c < end_channel; ++c) {
    from[c] = LaneFloat{} + static_cast<float>(e0[c]);
    along[c] = LaneFloat{} + static_cast<float>(e1[c] - e0[c]);
  }
  LaneInt lane_bits = {};
  for (int j = 0; j < kLanes; ++j) lane_bits[j] = 1 << j;
  LaneFloat total = {};
  for (int g = 0; g < 16 / kLanes; ++g) {
    const int lanes = mask >> (kLanes * g) & ((1 << kLanes) - 1);
    if (lanes == 0) continue;
    const LaneInt live = (lane_bits & lanes) != 0;
    std::array<LaneFloat, 4> x;
    for (int c = first_channel; c < end_channel; ++c) x[c] = load_lanes(&planes.v[c][kLanes * g]);
    // t is a sum of integer products below 2^24, exact in any order.
    LaneFloat t = {};
    for (int c = first_channel; c < end_channel; ++c) t += (x[c] - from[c]) * along[c];
    LaneInt k0 = round_half_away_lanes<LaneFloat, LaneInt>(t * factor);
    k0 = k0 < 0 ? LaneInt{} : k0;
    k0 = k0 > entries - 1 ? LaneInt{} + (entries - 1) : k0;
    const LaneInt lo = k0 > 0 ? k0 - 1 : k0;
    const LaneInt hi = k0 < entries - 1 ? k0 + 1 : k0;
    // Squared errors are integers below 2^24, exact in single precision; the candidates go
    // upwards and only a strictly smaller error displaces, so ties keep the lower index.
    LaneFloat best_err = LaneFloat{} + std::numeric_limits<float>::infinity();
    LaneInt best_k = {};
    if constexpr (kLanes >= 8) {
      // Each lane looks up its own three entries k0 - 1, k0, k0 + 1 (those in range, upwards):
      // the same candidates in the same order as the scan below, without visiting every index
      // between the group's extremes.
      for (int step = -1; step <= 1; ++step) {
        const LaneInt k = k0 + step;
        LaneFloat err = {};
        for (int c = first_channel; c < end_channel; ++c) {
          // Shuffle indices count modulo the lane count; out-of-range k never gets taken.
          LaneFloat entry = permute_lanes(entry_planes[c][0], k);
          if (entries > kLanes) entry = k < kLanes ? entry : permute_lanes(entry_planes[c][1], k);
          const LaneFloat d = x[c] - entry;
          err += d * d;
        }
        const LaneInt take = (k >= 0) & (k <= entries - 1) & (err < best_err);
        best_err = take ? err : best_err;
        best_k = take ? k : best_k;
      }
    } else {
      // The scan covers the indices any texel of the group may take.
      const LaneInt low = all_min(live ? lo : LaneInt{} + entries), high = all_max(live ? hi : LaneInt{} - 1);
      for (int k = low[0]; k <= high[0]; ++k) {
        LaneFloat err = {};
        for (int c = first_channel; c < end_channel; ++c) {
          const LaneFloat d = x[c] - palette[k][c];
          err += d * d;
        }
        const LaneInt take = (lo <= k) & (hi >= k) & (err < best_err);
        best_err = take ? err : best_err;
        best_k = take ? LaneInt{} + k : best_k;
      }
    }
    best_k &= live;  // texels outside the mask keep index 0
    using LaneBytes = uint8_t __attribute__((vector_size(kLanes)));
    const LaneBytes index_bytes = __builtin_convertvector(best_k, LaneBytes);
    __builtin_memcpy(&fit.indices[kLanes * g], &index_bytes, kLanes);
    total += live ? best_err : LaneFloat{};
    if (give_up_at != kNoBudget) {
      // Whole errors below 2^24: the lane sums are exact.
      float sum = 0.0f;
      for (int j = 0; j < kLanes; ++j) sum += total[j];
      fit.error = static_cast<uint32_t>(sum);
      if (fit.error >= give_up_at) return fit;
    }
  }
  float sum = 0.0f;
  for (int j = 0; j < kLanes; ++j) sum += total[j];
  fit.error = static_cast<uint32_t>(sum);
  return fit;
}

template <int F, int E>
SubsetStart subset_start(const Planes& planes, int first_arg, int end_arg, uint16_t mask) {
  const int first_channel = F >= 0 ? F : first_arg;
  const int end_channel = F >= 0 ? E : end_arg;
  const int n = end_channel - first_channel;
  const auto& v = planes.v;
  // The loops visit the subset's texels in ascending order, as the sums' rounding requires.
  const int count = std::popcount(static_cast<unsigned>(mask));
  std::array<float, 4> mean{};
  std::array<float, 4> sum{};
  for (unsigned bits = mask; bits != 0; bits &= bits - 1) {
    const int i = std::countr_zero(bits);
    for (int k = 0; k < n; ++k) sum[k] += v[first_channel + k][i];
  }
  for (int k = 0; k < n; ++k) mean[k] = count ? sum[k] / static_cast<float>(count) : 0.0f;

  std::array<std::array<float, 4>, 4> s{};
  for (unsigned bits = mask; bits != 0; bits &= bits - 1) {
    const int i = std::countr_zero(bits);
    std::array<float, 4> d{};
    for (int k = 0; k < n; ++k) d[k] = v[first_channel + k][i] - mean[k];
    // s[b][a] would add the same products in the same order as s[a][b]: computed once, mirrored.
    for (int a = 0; a < n; ++a) {
      for (int b = a; b < n; ++b) s[a][b] += d[a] * d[b];
    }
  }
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < a; ++b) s[a][b] = s[b][a];
  }
  int row = 0;
  for (int k = 1; k < n; ++k) {
    if (s[k][k] >= s[row][row]) row = k;  // the last largest diagonal wins
  }
  std::array<float, 4> axis = s[row];
  for (int step = 0; step < 4; ++step) {
    std::array<float, 4> w{};
    float w2 = 0.0f;
    for (int a = 0; a < n; ++a) {
      for (int b = 0; b < n; ++b) w[a] += s[a][b] * axis[b];
    }
    for (int a = 0; a < n; ++a) w2 += w[a] * w[a];
    const float len = std::sqrt(w2);
    if (len < 1e-12f) {
      axis = {};
      break;
    }
    for (int a = 0; a < n; ++a) axis[a] = w[a] / len;
  }
  float tmin = 0.0f, tmax = 0.0f;
  bool first = true;
  for (unsigned bits = mask; bits != 0; bits &= bits - 1) {
    const int i = std::countr_zero(bits);
    float t = 0.0f;
    for (int k = 0; k < n; ++k) t += (v[first_channel + k][i] - mean[k]) * axis[k];
    if (first || t < tmin) tmin = t;
    if (first || t > tmax) tmax = t;
    first = false;
  }
  SubsetStart start;
  for (int k = 0; k < n; ++k) {
    start.ep0[first_channel + k] = mean[k] + tmin * axis[k];
    start.ep1[first_channel + k] = mean[k] + tmax * axis[k];
  }
  return start;
}

template <int F, int E>
SubsetFit fit_subset(const Planes& planes, int first_arg, int end_arg, uint16_t mask, int index_bits,
                     const std::array<uint8_t, 4>& endpoint_bits, PBitRule rule, const SubsetStart& start,
                     uint32_t budget) {
  const int first_channel = F >= 0 ? F : first_arg;
  const int end_channel = F >= 0 ? E : end_arg;
  const bool with_pbit = rule != PBitRule::None;
  FitLanes lanes;
  if (with_pbit) {
    lanes.pbit = quantize_lanes(endpoint_bits, true);
  } else {
    lanes.plain = quantize_lanes(endpoint_bits, false);
  }
  std::array<float, 4> ep0 = start.ep0, ep1 = start.ep1;

  SubsetFit best;
  // The quantization of the float endpoints as they are now, when a pass has made it: a pass that
  // quantizes to the same raw endpoints and p-bits as the one before would repeat its fit and its
  // update exactly (and the update would then end the passes), and the final sweep would repeat
  // that pass's pair.
  QuantizedEnds last_ends;
  bool last_current = false;
  int last_s0 = -1, last_s1 = -1;
  for (int pass = 1; pass <= 3; ++pass) {
    const QuantizedEnds ends = quantize_ends(rule, lanes, ep0, ep1);
    const auto [p0, p1] = choose_pbits<F, E>(rule, first_channel, end_channel, ends, ep0, ep1);
    const int s0 = with_pbit ? p0 : 0, s1 = with_pbit ? p1 : 0;
    if (pass > 1 && s0 == last_s0 && s1 == last_s1) {
      bool same = true;
      for (int c = first_channel; c < end_channel; ++c) {
        same = same && ends.q[0][s0].raw[c] == last_ends.q[0][s0].raw[c] &&
               ends.q[1][s1].raw[c] == last_ends.q[1][s1].raw[c];
      }
      if (same) {
        last_ends = ends;
        last_current = true;
        break;
      }
    }
    last_ends = ends;
    last_current = true;
    last_s0 = s0;
    last_s1 = s1;
    // Every pass's indices feed the update below, so these fits are never cut short.
    const SubsetFit fit = quantize_from<F, E>(planes, first_channel, end_channel, mask, index_bits, ends, s0, s1,
                                              {static_cast<uint8_t>(s0), static_cast<uint8_t>(s1)}, kNoBudget);
    if (pass == 1 || fit.error < best.error) best = fit;
    if (fit.error == 0) break;
    // Weights are multiples of 1/64 and texels integers, so these sums are exact in any order.
    Float4 a = splat(0.0f), b = splat(0.0f), c = splat(0.0f);
    std::array<Float4, 4> x0{}, x1{};
    for (int g = 0; g < 4; ++g) {
      const unsigned group = mask >> (4 * g) & 15u;
      if (group == 0) continue;
      Float4 w = splat(0.0f), u = splat(0.0f);
      for (int j = 0; j < 4; ++j) {
        if (!(group >> j & 1)) continue;
        w[j] = static_cast<float>(kWeights[index_bits][fit.indices[4 * g + j]]) / 64.0f;
        u[j] = 1.0f - w[j];
      }
      a += u * u;
      b += w * w;
      c += w * u;
      for (int ch = first_channel; ch < end_channel; ++ch) {
        const Float4 x = load4(&planes.v[ch][4 * g]);
        x0[ch] += u * x;
        x1[ch] += w * x;
      }
    }
    auto total = [](Float4 v) { return v[0] + v[1] + v[2] + v[3]; };
    const float sa = total(a), sb = total(b), sc = total(c);
    const float d = sa * sb - sc * sc;
    if (std::fabs(d) < 1e-6f) break;
    std::array<float, 4> n0 = ep0, n1 = ep1;
    for (int ch = first_channel; ch < end_channel; ++ch) {
      const float sx0 = total(x0[ch]), sx1 = total(x1[ch]);
      n0[ch] = (sb * sx0 - sc * sx1) / d;
      n1[ch] = (sa * sx1 - sc * sx0) / d;
    }
    if (n0 == ep0 && n1 == ep1) break;
    ep0 = n0;
    ep1 = n1;
    last_current = false;
  }
  if (rule == PBitRule::Shared || rule == PBitRule::PerEndpoint) {
    const PBitPairs list = pbit_pairs(rule);
    const QuantizedEnds ends = last_current ? last_ends : quantize_ends(rule, lanes, ep0, ep1);
    for (int k = 0; k < list.count; ++k) {
      const auto [p0, p1] = list.pairs[k];
      if (last_current && p0 == last_s0 && p1 == last_s1) continue;  // that pass's fit again
      const SubsetFit fit =
          quantize_from<F, E>(planes, first_channel, end_channel, mask, index_bits, ends, p0, p1,
                              {static_cast<uint8_t>(p0), static_cast<uint8_t>(p1)}, std::min(best.error, budget));
      if (fit.error < best.error) best = fit;
    }
  }
  return best;
}

Planes planes_of(const Bc7Texels& texels) {
  Planes planes;
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 4; ++c) planes.v[c][i] = texels[i][c];
  }
  return planes;
}

SubsetStart subset_start_of(const Planes& planes, int first_channel, int end_channel, uint16_t mask) {
  if (first_channel == 0 && end_channel == 3) return subset_start<0, 3>(planes, 0, 3, mask);
  if (first_channel == 0 && end_channel == 4) return subset_start<0, 4>(planes, 0, 4, mask);
  if (first_channel == 3 && end_channel == 4) return subset_start<3, 4>(planes, 3, 4, mask);
  return subset_start<-1, -1>(planes, first_channel, end_channel, mask);
}

SubsetFit fit_subset_from(const Planes& planes, int first_channel, int end_channel, uint16_t mask,
                          int index_bits, const std::array<uint8_t, 4>& endpoint_bits, PBitRule rule,
                          const SubsetStart& start, uint32_t budget) {
  const auto& bits = endpoint_bits;
  if (first_channel == 0 && end_channel == 3) {
    return fit_subset<0, 3>(planes, 0, 3, mask, index_bits, bits, rule, start, budget);
  }
  if (first_channel == 0 && end_channel == 4) {
    return fit_subset<0, 4>(planes, 0, 4, mask, index_bits, bits, rule, start, budget);
  }
  if (first_channel == 3 && end_channel == 4) {
    return fit_subset<3, 4>(planes, 3, 4, mask, index_bits, bits, rule, start, budget);
  }
  return fit_subset<-1, -1>(planes, first_channel, end_channel, mask, index_bits, bits, rule, start, budget);
}


// Single-precision total order, as a signed integer key.
int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<int32_t>(f);
  return bits < 0 ? static_cast<int32_t>(bits ^ 0x7FFFFFFF) : bits;
}

// The same key for every lane.
LaneInt total_order_keys(LaneFloat f) {
  const LaneInt bits = __builtin_bit_cast(LaneInt, f);
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

bool any(LaneInt mask) {
  int bits = 0;
  for (int l = 0; l < kLanes; ++l) bits |= mask[l];
  return bits != 0;
}

// A subset's moments: the four channel sums, the sums of the products of pairs of channels (each
// channel with itself and with every later one: rr, rg, rb, ra, gg, gb, ga, bb, ba, aa), the
// texel count, and a zero.
constexpr int kMomentFloats = 16;

// moments[k]: moment k of kLanes subsets, one per lane.
using MomentLanes = std::array<LaneFloat, kMomentFloats>;

// The ranking's loops over arrays of vectors are unrolled on request (#pragma GCC unroll): left as
// loops at -O2, they keep those arrays in memory and every step waits on a store and a load.

// line_fit_error for G·kLanes moment sets at once, one per lane of G independent vectors: the same
// operations in the same order on every lane, each lane keeping the value of its first exit. The
// vectors are stepped together so their chains of square roots and divisions overlap.
//
// C = 3 serves moment sets whose fourth channel is the same in every texel (opaque blocks: alpha
// 255), reading only the first three channels' moments. The four-channel computation gives such
// a set the same error: its fourth row and column are exactly +0 (255·Σx·255n / n and the other
// terms are whole numbers below 2^24, so every product and quotient is exact), so that row is
// never chosen (a strictly greater diagonal is needed, and diagonals are never below +0), and every
// dropped term of a sum is ±0, which can change only the sign of a zero sum. Zero signs reach the
// error only through trace − λ with a trace ≥ +0, where they vanish.
template <int G, int C = 4>
void line_fit_error_lanes(const std::array<MomentLanes, G>& m,  // m[g][15] unused
                          std::array<LaneFloat, G>& error) {
  constexpr int kProduct[4][4] = {{0, 1, 2, 3}, {1, 4, 5, 6}, {2, 5, 7, 8}, {3, 6, 8, 9}};
  auto dot = [](const std::array<LaneFloat, 4>& a, const std::array<LaneFloat, 4>& b) {
    LaneFloat sum = a[0] * b[0];
#pragma GCC unroll 16
    for (int k = 1; k < C; ++k) sum += a[k] * b[k];
    return sum;
  };
  const LaneFloat zero = {};
  const LaneFloat tiny = zero + 1e-12f;
  std::array<std::array<std::array<LaneFloat, 4>, 4>, G> s;
  std::array<std::array<LaneFloat, 4>, G> v, w;
  std::array<LaneFloat, G> trace, result;
  std::array<LaneInt, G> done;
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) {
    const LaneFloat count = m[g][14];
    // The scatter matrix is symmetric bit for bit (m[i]·m[j] and m[j]·m[i] round alike), so each
    // pair below the diagonal is computed once.
#pragma GCC unroll 16
    for (int i = 0; i < C; ++i) {
#pragma GCC unroll 16
      for (int j = i; j < C; ++j) s[g][i][j] = s[g][j][i] = m[g][4 + kProduct[i][j]] - m[g][i] * m[g][j] / count;
    }
    trace[g] = s[g][0][0];
#pragma GCC unroll 16
    for (int i = 1; i < C; ++i) trace[g] += s[g][i][i];
    LaneInt row = {};
    LaneFloat top = s[g][0][0];
#pragma GCC unroll 16
    for (int i = 1; i < C; ++i) {
      const LaneInt greater = s[g][i][i] > top;
      row = greater ? LaneInt{} + i : row;
      top = greater ? s[g][i][i] : top;
    }
#pragma GCC unroll 16
    for (int k = 0; k < C; ++k) {
      v[g][k] = s[g][0][k];
#pragma GCC unroll 16
      for (int i = 1; i < C; ++i) v[g][k] = row == i ? s[g][i][k] : v[g][k];
    }
    done[g] = count < 2.0f;
    const LaneInt exit = ~done[g] & (dot(v[g], v[g]) < tiny);
    result[g] = exit ? trace[g] : zero;
    done[g] |= exit;
  }
#pragma GCC unroll 3
  for (int step = 0; step < 3; ++step) {
    std::array<LaneFloat, G> len;
    std::array<LaneInt, G> exit;
    bool any_exit = false;
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
#pragma GCC unroll 16
      for (int i = 0; i < C; ++i) w[g][i] = dot(s[g][i], v[g]);
      len[g] = sqrt_lanes(dot(w[g], w[g]));
      exit[g] = ~done[g] & (len[g] < tiny);
      any_exit = any_exit || any(exit[g]);
    }
    for (int g = 0; g < G && any_exit; ++g) {
      const LaneFloat r = trace[g] - dot(v[g], w[g]) / dot(v[g], v[g]);
      result[g] = exit[g] ? (r < zero ? zero : r) : result[g];
      done[g] |= exit[g];
    }
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
#pragma GCC unroll 16
      for (int i = 0; i < C; ++i) v[g][i] = w[g][i] / len[g];
      const LaneInt small = ~done[g] & (dot(v[g], v[g]) < tiny);
      result[g] = small ? trace[g] : result[g];
      done[g] |= small;
    }
  }
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) {
    const LaneFloat r = trace[g] - dot(v[g], w[g]) / dot(v[g], v[g]);
    error[g] = done[g] ? result[g] : (r < zero ? zero : r);
  }
}

// The transpose of as many vectors as they have lanes: lane l of result k is lane k of input l.
template <class V, std::size_t N = sizeof(V) / sizeof(float)>
[[gnu::always_inline]] inline std::array<V, N> transpose(const std::array<V, N>& a) {
  if constexpr (N == 16) {
    // Four rounds of interleaving the first half of the vectors with the second.
    std::array<V, N> x = a;
#pragma GCC unroll 4
    for (int round = 0; round < 4; ++round) {
      std::array<V, N> y;
#pragma GCC unroll 16
      for (int i = 0; i < 8; ++i) {
        y[2 * i] = __builtin_shufflevector(x[i], x[i + 8], 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        y[2 * i + 1] =
            __builtin_shufflevector(x[i], x[i + 8], 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
      }
      x = y;
    }
    return x;
  } else if constexpr (N == 8) {
    std::array<Float8, 8> t, u, r;
#pragma GCC unroll 16
    for (int p = 0; p < 8; p += 2) {
      t[p] = __builtin_shufflevector(a[p], a[p + 1], 0, 8, 1, 9, 4, 12, 5, 13);
      t[p + 1] = __builtin_shufflevector(a[p], a[p + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
#pragma GCC unroll 16
    for (int p = 0; p < 8; p += 4) {
#pragma GCC unroll 16
      for (int h = 0; h < 2; ++h) {
        u[p + 2 * h] = __builtin_shufflevector(t[p + h], t[p + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[p + 2 * h + 1] = __builtin_shufflevector(t[p + h], t[p + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      }
    }
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
      r[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      r[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
    return r;
  } else {
    const Float4 t0 = __builtin_shufflevector(a[0], a[1], 0, 4, 1, 5);
    const Float4 t1 = __builtin_shufflevector(a[0], a[1], 2, 6, 3, 7);
    const Float4 t2 = __builtin_shufflevector(a[2], a[3], 0, 4, 1, 5);
    const Float4 t3 = __builtin_shufflevector(a[2], a[3], 2, 6, 3, 7);
    return {__builtin_shufflevector(t0, t2, 0, 1, 4, 5), __builtin_shufflevector(t0, t2, 2, 3, 6, 7),
            __builtin_shufflevector(t1, t3, 0, 1, 4, 5), __builtin_shufflevector(t1, t3, 2, 3, 6, 7)};
  }
}

// The summed moments of every subset of each block row: rows[r][bits] covers the texels 4r + j
// for the set bits j of `bits`. A subset's moments are then four lookups, one per row. Every
// moment is a small integer and every sum of them stays below 2^24, so all these sums are exact
// in single precision, in any grouping, and so are the differences of a total and a part.
//
// A block whose alphas are all 255 is ranked over its three colour channels only (C = 3 in
// line_fit_error_lanes, which shows why that gives the same floats as all four).
struct RowMoments {
  int channels;  // 3 when every alpha is 255, otherwise 4
  // rows[r][bits][c]: moments kLanes·c onwards.
  std::array<std::array<std::array<LaneFloat, kMomentFloats / kLanes>, 16>, 4> rows;
};

// One texel's moments, in the order above, as four vectors.
std::array<Float4, 4> texel_moments(const uint8_t* texel) {
  using Byte4 = uint8_t __attribute__((vector_size(4)));
  Byte4 bytes;
  __builtin_memcpy(&bytes, texel, sizeof bytes);
  const Float4 x = __builtin_convertvector(bytes, Float4);
  // Every product is of two bytes, or of a byte and 1: exact.
  const Float4 k = {1.0f, 0.0f, 0.0f, 0.0f};
  return {x, __builtin_shufflevector(x, x, 0, 0, 0, 0) * x,
          __builtin_shufflevector(x, x, 1, 1, 1, 2) * __builtin_shufflevector(x, x, 1, 2, 3, 2),
          __builtin_shufflevector(x, k, 2, 3, 4, 5) * __builtin_shufflevector(x, k, 3, 3, 4, 4)};
}

// Floats sizeof(V)/4 · c onwards of the four vectors q, as one vector.
template <class V>
V lanes_of(const std::array<Float4, 4>& q, int c) {
  if constexpr (sizeof(V) == 64) {
    return __builtin_shufflevector(__builtin_shufflevector(q[0], q[1], 0, 1, 2, 3, 4, 5, 6, 7),
                                   __builtin_shufflevector(q[2], q[3], 0, 1, 2, 3, 4, 5, 6, 7), 0, 1, 2, 3, 4, 5, 6, 7,
                                   8, 9, 10, 11, 12, 13, 14, 15);
  } else if constexpr (sizeof(V) == 32) {
    return __builtin_shufflevector(q[2 * c], q[2 * c + 1], 0, 1, 2, 3, 4, 5, 6, 7);
  } else {
    return q[c];
  }
}

RowMoments row_moments(const BlockTexels& texels) {
  RowMoments t;
  unsigned alpha = 255;
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) alpha &= texels[4 * i + 3];
  t.channels = alpha == 255 ? 3 : 4;
  constexpr int kChunks = kMomentFloats / kLanes;
#pragma GCC unroll 16
  for (int r = 0; r < 4; ++r) {
    // one[j][c]: floats kLanes·c onwards of texel 4r + j's moments.
    std::array<std::array<LaneFloat, kChunks>, 4> one;
#pragma GCC unroll 16
    for (int j = 0; j < 4; ++j) {
      const std::array<Float4, 4> q = texel_moments(&texels[4 * (4 * r + j)]);
#pragma GCC unroll 16
      for (int c = 0; c < kChunks; ++c) one[j][c] = lanes_of<LaneFloat>(q, c);
    }
    std::array<std::array<LaneFloat, kChunks>, 16> entry;
#pragma GCC unroll 16
    for (int bits = 0; bits < 16; ++bits) {
#pragma GCC unroll 16
      for (int c = 0; c < kChunks; ++c) {
        // The pattern without its lowest set bit, plus that texel.
        entry[bits][c] = bits == 0 ? LaneFloat{}
                                   : entry[bits & (bits - 1)][c] + one[std::countr_zero(unsigned(bits))][c];
        t.rows[r][bits][c] = entry[bits][c];
      }
    }
  }
  return t;
}

// The moments of the subsets masks[0] … masks[kLanes - 1], subset l in lane l (a mask of 0 gives
// zeros). The four row lookups of kLanes subsets are summed a vector of kLanes moments at a time
// and then transposed.
void subset_moments(const RowMoments& t, const std::array<unsigned, kLanes>& masks, MomentLanes& sub) {
  constexpr int kChunks = kMomentFloats / kLanes;
#pragma GCC unroll 16
  for (int chunk = 0; chunk < kChunks; ++chunk) {
    const int k0 = kLanes * chunk;
    std::array<LaneFloat, kLanes> sum;
#pragma GCC unroll 16
    for (int l = 0; l < kLanes; ++l) {
      const unsigned m = masks[l];
      sum[l] = (t.rows[0][m & 15][chunk] + t.rows[1][m >> 4 & 15][chunk]) +
               (t.rows[2][m >> 8 & 15][chunk] + t.rows[3][m >> 12 & 15][chunk]);
    }
    const std::array<LaneFloat, kLanes> by_moment = transpose<LaneFloat>(sum);
#pragma GCC unroll 16
    for (int k = 0; k < kLanes; ++k) sub[k0 + k] = by_moment[k];
  }
}

// The line-fit errors of the G·kLanes subset shapes from u0 on into error[0 …) (a lane past the last
// shape gets no texels, and its value means nothing).
template <int C, int G>
void shape_errors(const RowMoments& moments, const detail::Bc7SubsetShapes& shapes, int u0, float* error) {
  std::array<MomentLanes, G> sub;
#pragma GCC unroll 16
  for (int g = 0; g < G; ++g) {
    std::array<unsigned, kLanes> masks;
#pragma GCC unroll 16
    for (int l = 0; l < kLanes; ++l) {
      const int u = u0 + kLanes * g + l;
      masks[l] = u < shapes.count ? shapes.masks[u] : 0;
    }
    subset_moments(moments, masks, sub[g]);
  }
  std::array<LaneFloat, G> e;
  line_fit_error_lanes<G, C>(sub, e);
  __builtin_memcpy(error, e.data(), sizeof e);
}

template <int C>
std::array<int32_t, 64> partition_cost_keys_over(const RowMoments& moments, int subsets) {
  std::array<int32_t, 64> keys{};
  if (subsets == 2) {
    // Subset 0 is the rest of the block: its moments are the totals minus subset 1's (exact, as
    // every moment sum is), so only subset 1 is looked up, one partition per lane.
    const auto& masks = detail::bc7_mask_table()[2];
    std::array<LaneFloat, kMomentFloats / kLanes> totals;
#pragma GCC unroll 16
    for (int c = 0; c < kMomentFloats / kLanes; ++c) {
      totals[c] = (moments.rows[0][15][c] + moments.rows[1][15][c]) + (moments.rows[2][15][c] + moments.rows[3][15][c]);
    }
    std::array<float, kMomentFloats> total;
    __builtin_memcpy(total.data(), totals.data(), sizeof total);
    // Each step takes kSpan partition vectors: sub[2v] and sub[2v + 1] are subsets 0 and 1 of
    // vector v.
    constexpr int kSpan = 2;
    for (int p0 = 0; p0 < 64; p0 += kSpan * kLanes) {
      std::array<MomentLanes, 2 * kSpan> sub;
#pragma GCC unroll 16
      for (int v = 0; v < kSpan; ++v) {
        std::array<unsigned, kLanes> ones;
#pragma GCC unroll 16
        for (int l = 0; l < kLanes; ++l) ones[l] = masks[p0 + kLanes * v + l][1];
        subset_moments(moments, ones, sub[2 * v + 1]);
        for (int k = 0; k < kMomentFloats; ++k) sub[2 * v][k] = (LaneFloat{} + total[k]) - sub[2 * v + 1][k];
      }
      std::array<LaneFloat, 2 * kSpan> e;
      line_fit_error_lanes<2 * kSpan, C>(sub, e);
#pragma GCC unroll 16
      for (int v = 0; v < kSpan; ++v) {
        const LaneInt key = total_order_keys((LaneFloat{} + e[2 * v]) + e[2 * v + 1]);
        __builtin_memcpy(&keys[p0 + kLanes * v], &key, sizeof key);
      }
    }
    return keys;
  }
  const detail::Bc7SubsetShapes& shapes = detail::bc7_subset_shapes(subsets);
  // The line-fit error of each distinct subset shape; a shape shared by several partitions gets
  // the same moments and so the same error.
  constexpr int kGroups = 4;
  std::array<float, detail::Bc7SubsetShapes::kMax + kGroups * kLanes> error;  // below shapes.count only
  int u0 = 0;
  for (; u0 + kGroups * kLanes <= shapes.count; u0 += kGroups * kLanes) {
    shape_errors<C, kGroups>(moments, shapes, u0, &error[u0]);
  }
  // The rest in smaller steps, so fewer lanes run past the last shape.
  for (; u0 < shapes.count; u0 += 2 * kLanes) shape_errors<C, 2>(moments, shapes, u0, &error[u0]);
  for (int p = 0; p < 64; ++p) {
    float cost = 0.0f;
    for (int s = 0; s < subsets; ++s) cost += error[shapes.of[p][s]];
    keys[p] = total_order_key(cost);
  }
  return keys;
}

// The ranking key of every partition (lower ranks first).
std::array<int32_t, 64> partition_cost_keys(const RowMoments& moments, int subsets) {
  return moments.channels == 3 ? partition_cost_keys_over<3>(moments, subsets)
                               : partition_cost_keys_over<4>(moments, subsets);
}

// The first two partitions of rank_bc7_partitions' order, without sorting all 64: the keys are
// scanned in partition order and only a strictly lower key displaces, as the tie rule asks.
std::array<uint8_t, 2> best_two_partitions(const RowMoments& moments, int subsets) {
  const std::array<int32_t, 64> keys = partition_cost_keys(moments, subsets);
  int first = 0, second = 1;
  if (keys[1] < keys[0]) std::swap(first, second);
  for (int p = 2; p < 64; ++p) {
    if (keys[p] < keys[first]) {
      second = first;
      first = p;
    } else if (keys[p] < keys[second]) {
      second = p;
    }
  }
  return {static_cast<uint8_t>(first), static_cast<uint8_t>(second)};
}

// The running choice for one block. A candidate's error is the sum of its subsets' fit errors:
// decoding a packed candidate gives back exactly the palette entries its fits measured (the anchor
// fix-up only mirrors endpoints and indices), and an opaque block's candidates always decode to
// alpha 255. So candidates are compared unpacked and only the winner is packed, and a candidate
// stops as soon as its subsets already add up to the best error, which it could no longer beat.
struct Choice {
  uint32_t error = 0xFFFFFFFFu;
  Bc7Candidate best;
};

// The principal-axis starts of every subset of a partition, shared by the modes fitting them.
using PartitionStarts = std::array<SubsetStart, 3>;

PartitionStarts partition_starts(const Planes& planes, int subsets, int partition, int channels) {
  const std::array<uint16_t, 3>& masks = detail::bc7_mask_table()[subsets][partition];
  PartitionStarts starts;
  for (int s = 0; s < subsets; ++s) starts[s] = subset_start_of(planes, 0, channels, masks[s]);
  return starts;
}

void try_partitioned(Choice& choice, const BlockTexels& texels, const Planes& planes, int mode,
                     int partition, int channels, PBitRule rule, const PartitionStarts& starts) {
  const Bc7ModeInfo& info = kBc7Modes[mode];
  const std::array<uint16_t, 3>& masks = detail::bc7_mask_table()[info.subsets][partition];
  const std::array<uint8_t, 4> bits = {info.colour_bits, info.colour_bits, info.colour_bits, info.alpha_bits};
  // Mode 0 has room for partitions 0-15 only: a larger number is written cut to its low bits and
  // decodes with another partition, so that candidate is measured by decoding it.
  const bool fits_partition_field = partition < (1 << info.partition_bits);
  Bc7Candidate c;
  c.mode = static_cast<uint8_t>(mode);
  c.partition = static_cast<uint8_t>(partition);
  uint32_t error = 0;
  for (int s = 0; s < info.subsets; ++s) {
    const uint32_t budget = fits_partition_field ? choice.error - error : 0xFFFFFFFFu;
    const SubsetFit fit = fit_subset_from(planes, 0, channels, masks[s], info.index_bits, bits, rule,
                                                      starts[s], budget);
    error += fit.error;
    if (fits_partition_field && error >= choice.error) return;
    for (int e = 0; e < 2; ++e) {
      for (int ch = 0; ch < channels; ++ch) c.endpoints[s][e][ch] = fit.endpoints[e][ch];
      c.pbits[s][e] = fit.pbits[e];
    }
    for (int i = 0; i < 16; ++i) {
      if (masks[s] >> i & 1) c.indices[i] = fit.indices[i];
    }
  }
  if (!fits_partition_field) {
    Bc7Scorer scorer;
    scorer.source = texels;
    scorer.opaque = channels == 3;
    scorer.channels = channels;
    scorer.best_error = choice.error;
    score_bc7_block(scorer, pack_bc7_block(c));
    if (scorer.best_error >= choice.error) return;
    error = scorer.best_error;
  }
  choice.error = error;
  choice.best = c;
}

// Mode 5 with `rotation` (alpha exchanged with red, green or blue before fitting). `colour_start`
// is the start of the colour fit when the caller already has it.
void try_mode5(Choice& choice, const Planes& planes, int rotation, bool opaque,
               const SubsetStart* colour_start) {
  Planes swapped;
  if (rotation != 0) {
    swapped = planes;
    std::swap(swapped.v[3], swapped.v[rotation - 1]);
  }
  const Planes& rotated = rotation != 0 ? swapped : planes;
  const std::array<uint8_t, 4> bits = {7, 7, 7, 8};
  const SubsetStart colour_from =
      colour_start ? *colour_start : subset_start_of(rotated, 0, 3, 0xFFFF);
  const SubsetFit colour =
      fit_subset_from(rotated, 0, 3, 0xFFFF, 2, bits, PBitRule::None, colour_from, choice.error);
  if (colour.error >= choice.error) return;
  SubsetFit alpha;
  if (opaque) {
    // Sixteen alphas of 255: the fit starts and ends at 255 (raw 255 at 8 bits), and every index
    // 0 reproduces it exactly.
    alpha.endpoints[0][3] = alpha.endpoints[1][3] = 255;
  } else {
    alpha = fit_subset_from(rotated, 3, 4, 0xFFFF, 2, bits, PBitRule::None, subset_start_of(rotated, 3, 4, 0xFFFF),
                            choice.error - colour.error);
  }
  // An opaque block's alpha fits 255 exactly; only the colour channels count.
  const uint32_t error = colour.error + (opaque ? 0 : alpha.error);
  if (error >= choice.error) return;
  Bc7Candidate c;
  c.mode = 5;
  c.rotation = static_cast<uint8_t>(rotation);
  for (int e = 0; e < 2; ++e) {
    for (int ch = 0; ch < 3; ++ch) c.endpoints[0][e][ch] = colour.endpoints[e][ch];
    c.endpoints[0][e][3] = alpha.endpoints[e][3];
  }
  c.indices = colour.indices;
  c.secondary = alpha.indices;
  choice.error = error;
  choice.best = c;
}


bool is_uniform(const BlockTexels& texels) {
  bool uniform = true;
  for (int i = 1; i < 16 && uniform; ++i) uniform = std::memcmp(&texels[0], &texels[4 * i], 4) == 0;
  return uniform;
}

bool is_opaque(const BlockTexels& texels) {
  bool opaque = true;
  for (int i = 0; i < 16; ++i) opaque = opaque && texels[4 * i + 3] == 255;
  return opaque;
}

Bc7Block encode_block(const BlockTexels& texels) {
  if (is_uniform(texels)) {
    const SingleColourTable& t = bc7_single_colour_table();
    Bc7Candidate c;
    c.mode = 5;
    for (int ch = 0; ch < 3; ++ch) {
      c.endpoints[0][0][ch] = t[texels[ch]].first;
      c.endpoints[0][1][ch] = t[texels[ch]].second;
    }
    c.endpoints[0][0][3] = c.endpoints[0][1][3] = texels[3];
    c.indices.fill(1);
    return pack_bc7_block(c);
  }

  const bool opaque = is_opaque(texels);
  const int channels = opaque ? 3 : 4;
  Bc7Texels f{};
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 4; ++c) f[i][c] = static_cast<float>(texels[4 * i + c]);
  }
  const Planes planes = planes_of(f);
  const RowMoments moments = row_moments(texels);
  Choice choice;

  // Mode 6; for an opaque block its colour start is also mode 5's.
  const PartitionStarts whole = partition_starts(planes, 1, 0, channels);
  try_partitioned(choice, texels, planes, 6, 0, channels, opaque ? PBitRule::FixedOne : PBitRule::PerEndpoint, whole);
  if (opaque && choice.best.mode == 6) {
    choice.best.endpoints[0][0][3] = choice.best.endpoints[0][1][3] = 127;  // with p-bits 1, alpha decodes to 255
  }
  try_mode5(choice, planes, 0, opaque, opaque ? &whole[0] : nullptr);
  if (opaque) {
    const std::array<uint8_t, 2> ranked = best_two_partitions(moments, 2);
    for (int k = 0; k < 2; ++k) {
      const PartitionStarts starts = partition_starts(planes, 2, ranked[k], 3);
      try_partitioned(choice, texels, planes, 1, ranked[k], 3, PBitRule::Shared, starts);
      try_partitioned(choice, texels, planes, 3, ranked[k], 3, PBitRule::PerEndpoint, starts);
    }
    if (choice.error > 96) {
      const int q1 = best_two_partitions(moments, 3)[0];
      const PartitionStarts starts = partition_starts(planes, 3, q1, 3);
      try_partitioned(choice, texels, planes, 0, q1, 3, PBitRule::PerEndpoint, starts);
      try_partitioned(choice, texels, planes, 2, q1, 3, PBitRule::None, starts);
    }
  } else {
    for (int rotation = 1; rotation <= 3; ++rotation) try_mode5(choice, planes, rotation, false, nullptr);
    const std::array<uint8_t, 2> ranked = best_two_partitions(moments, 2);
    for (int k = 0; k < 2; ++k) {
      try_partitioned(choice, texels, planes, 7, ranked[k], 4, PBitRule::PerEndpoint, partition_starts(planes, 2, ranked[k], 4));
    }
  }
  return pack_bc7_block(choice.best);
}

}  // namespace
}  // namespace moltravine::bc

#pragma GCC diagnostic pop
