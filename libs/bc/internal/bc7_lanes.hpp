#pragma once
// The opaque-block search run on kLanes blocks at once, one block per vector lane.
//
// Included after bc7_kernels.hpp by the same files. Every lane performs the single-precision
// operations of the one-block search (subset_start, fit_subset, quantize_from) in the same order,
// so each block gets the bytes it would get alone; a lane whose passes have ended keeps its values
// while the others go on. Blocks of one group try the same modes with the same parameters, only
// their partitions differ, so the per-mode constants are shared by all lanes.

#include "bc/internal/bc7_kernels.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace moltravine::bc {
namespace {

// Red, green and blue of the blocks of a group: x[c][i] is texel i's channel c, block l in lane l.
struct LaneTexels {
  std::array<std::array<LaneFloat, 16>, 3> x;
};

struct LaneStart {
  std::array<LaneFloat, 3> ep0;
  std::array<LaneFloat, 3> ep1;
};

// The fits of the S subsets of a partition in every lane, as SubsetFit holds them for one block;
// each texel's index is that of its own subset.
template <int S>
struct LanePartitionFit {
  std::array<LaneInt, 16> indices;
  std::array<std::array<std::array<LaneInt, 3>, 2>, S> raw;  // [subset][endpoint][channel]
  std::array<std::array<LaneInt, 2>, S> pbits;
  std::array<LaneInt, S> error;
};

LaneInt lane_bit(LaneInt mask, int i) { return (mask >> i & 1) != 0; }

// subset_start over red, green and blue, each lane with its own mask.
LaneStart lane_subset_start(const LaneTexels& t, LaneInt mask) {
  const LaneFloat zero = {};
  std::array<LaneInt, 16> in;
  LaneFloat count = zero;
  std::array<LaneFloat, 3> sum = {zero, zero, zero};
  for (int i = 0; i < 16; ++i) {
    in[i] = lane_bit(mask, i);
    count = in[i] ? count + 1.0f : count;
    for (int k = 0; k < 3; ++k) sum[k] = in[i] ? sum[k] + t.x[k][i] : sum[k];
  }
  std::array<LaneFloat, 3> mean;
  for (int k = 0; k < 3; ++k) mean[k] = sum[k] / count;
  std::array<std::array<LaneFloat, 3>, 3> s = {};
  for (int i = 0; i < 16; ++i) {
    std::array<LaneFloat, 3> d;
    for (int k = 0; k < 3; ++k) d[k] = t.x[k][i] - mean[k];
    for (int a = 0; a < 3; ++a) {
      for (int b = a; b < 3; ++b) s[a][b] = in[i] ? s[a][b] + d[a] * d[b] : s[a][b];
    }
  }
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < a; ++b) s[a][b] = s[b][a];
  }
  LaneInt row = {};
  LaneFloat top = s[0][0];
  for (int k = 1; k < 3; ++k) {
    const LaneInt take = s[k][k] >= top;  // the last largest diagonal wins
    row = take ? LaneInt{} + k : row;
    top = take ? s[k][k] : top;
  }
  std::array<LaneFloat, 3> axis;
  for (int b = 0; b < 3; ++b) axis[b] = row == 0 ? s[0][b] : row == 1 ? s[1][b] : s[2][b];
  // A lane whose axis has gone to zero stays at zero through the remaining steps, as if it had
  // stopped there.
  for (int step = 0; step < 4; ++step) {
    std::array<LaneFloat, 3> w;
    for (int a = 0; a < 3; ++a) {
      w[a] = zero;
      for (int b = 0; b < 3; ++b) w[a] += s[a][b] * axis[b];
    }
    LaneFloat w2 = zero;
    for (int a = 0; a < 3; ++a) w2 += w[a] * w[a];
    const LaneFloat len = sqrt_lanes(w2);
    const LaneInt small = len < 1e-12f;
    for (int a = 0; a < 3; ++a) axis[a] = small ? zero : w[a] / len;
  }
  LaneFloat tmin = zero, tmax = zero;
  LaneInt first = LaneInt{} - 1;
  for (int i = 0; i < 16; ++i) {
    LaneFloat tt = zero;
    for (int k = 0; k < 3; ++k) tt += (t.x[k][i] - mean[k]) * axis[k];
    tmin = in[i] & (first | (tt < tmin)) ? tt : tmin;
    tmax = in[i] & (first | (tt > tmax)) ? tt : tmax;
    first &= ~in[i];
  }
  LaneStart start;
  for (int k = 0; k < 3; ++k) {
    start.ep0[k] = mean[k] + tmin * axis[k];
    start.ep1[k] = mean[k] + tmax * axis[k];
  }
  return start;
}

// Both endpoints quantized under p-bit 0 (or none) in slot 0 and under p-bit 1 in slot 1.
struct LaneEnds {
  std::array<std::array<std::array<LaneInt, 3>, 2>, 2> raw;  // [endpoint][slot][channel]
  std::array<std::array<std::array<LaneInt, 3>, 2>, 2> expanded;
};

// One channel's quantization to B bits (with p-bit p below them, or none when p < 0) in every lane,
// as quantize_endpoint_lanes_from does it; with the bit depth the same in every lane the
// replication is two shifts. `scaled` is (2^wide − 1)·v / 255.
template <int B>
void lane_quantize_channel(LaneFloat v, LaneFloat scaled, int p, LaneInt& raw, LaneInt& expanded) {
  const int wide = p < 0 ? B : B + 1;  // the bits that get replicated, 5 to 8 here
  const LaneInt q0 = p < 0 ? round_half_away_lanes<LaneFloat, LaneInt>(scaled)
                           : round_half_away_lanes<LaneFloat, LaneInt>((scaled - static_cast<float>(p)) * 0.5f);
  nearest_of_three<LaneFloat, LaneInt>(v, q0, LaneInt{} + ((1 << B) - 1), [&](LaneInt q) {
    const LaneInt bits = p < 0 ? (q & 0xFF) : ((q & 0xFF) << 1 | p);
    return wide >= 8 ? bits : (bits << (8 - wide) | bits >> (2 * wide - 8));
  }, raw, expanded);
}

template <PBitRule R, int B>
LaneEnds lane_quantize_ends(const std::array<LaneFloat, 3>& ep0, const std::array<LaneFloat, 3>& ep1) {
  static_assert(B >= 4 && B <= 7);
  const float scale = static_cast<float>((1 << (R == PBitRule::None ? B : B + 1)) - 1);
  LaneEnds ends;
  for (int e = 0; e < 2; ++e) {
    for (int c = 0; c < 3; ++c) {
      const LaneFloat v = clamp_channel_lanes((e == 0 ? ep0 : ep1)[c]);
      const LaneFloat scaled = scale * v / 255.0f;
      for (int slot = 0; slot < 2; ++slot) {
        if ((R == PBitRule::None || R == PBitRule::FixedOne) && slot != (R == PBitRule::FixedOne ? 1 : 0)) continue;
        lane_quantize_channel<B>(v, scaled, R == PBitRule::None ? -1 : slot, ends.raw[e][slot][c],
                                 ends.expanded[e][slot][c]);
      }
    }
  }
  return ends;
}

// choose_pbits in every lane: the slots of endpoints 0 and 1.
template <PBitRule R>
std::array<LaneInt, 2> lane_choose_pbits(const LaneEnds& ends, const std::array<LaneFloat, 3>& ep0,
                                         const std::array<LaneFloat, 3>& ep1) {
  if constexpr (R == PBitRule::None) return {LaneInt{}, LaneInt{}};
  if constexpr (R == PBitRule::FixedOne) return {LaneInt{} + 1, LaneInt{} + 1};
  const PBitPairs list = pbit_pairs(R);
  std::array<LaneInt, 2> best = {LaneInt{} + list.pairs[0][0], LaneInt{} + list.pairs[0][1]};
  LaneFloat best_cost = {};
  for (int k = 0; k < list.count; ++k) {
    const auto [p0, p1] = list.pairs[k];
    LaneFloat cost = {};
    for (int c = 0; c < 3; ++c) {
      const LaneFloat d0 = __builtin_convertvector(ends.expanded[0][p0][c], LaneFloat) - ep0[c];
      const LaneFloat d1 = __builtin_convertvector(ends.expanded[1][p1][c], LaneFloat) - ep1[c];
      cost += d0 * d0;
      cost += d1 * d1;
    }
    const LaneInt take = k == 0 ? LaneInt{} - 1 : LaneInt(cost < best_cost);
    best_cost = take ? cost : best_cost;
    best[0] = take ? LaneInt{} + p0 : best[0];
    best[1] = take ? LaneInt{} + p1 : best[1];
  }
  return best;
}

// The interpolation weights of N-bit indices, kLanes to a vector.
template <int N>
struct LaneWeights {
  static constexpr int kEntries = 1 << N;
  static constexpr int kVectors = (kEntries + kLanes - 1) / kLanes;
  std::array<LaneInt, kVectors> w;

  LaneWeights() {
    for (int v = 0; v < kVectors; ++v) {
      for (int l = 0; l < kLanes; ++l) w[v][l] = kWeights[N][(kLanes * v + l) % kEntries];
    }
  }
  // The weight of index k in each lane; k outside the index range gives some weight.
  LaneInt of(LaneInt k) const {
    LaneInt r = permute_lanes(w[0], k);
    for (int v = 1; v < kVectors; ++v) r = k >= kLanes * v ? permute_lanes(w[v], k) : r;
    return r;
  }
};

// quantize_from for every subset of each lane's partition at once: each subset's endpoints are
// those in slots[s] (endpoint 0, endpoint 1) of ends[s], and each texel is measured against the
// palette of its own subset.
template <int N, int S>
LanePartitionFit<S> lane_pick_indices(const LaneTexels& t, const std::array<std::array<LaneInt, 16>, S>& member,
                                      const std::array<LaneEnds, S>& ends,
                                      const std::array<std::array<LaneInt, 2>, S>& slots,
                                      const LaneWeights<N>& weights) {
  constexpr int kEntries = 1 << N;
  LanePartitionFit<S> fit;
  // Per subset: the palette entry of weight w is floor(base + w·span) with base = e0 + 1/2 and
  // span = (e1 − e0) / 64, which is ((64 − w)·e0 + w·e1 + 32) >> 6 exactly (multiples of 1/64
  // below 2^8); the projection of x is x·along − offset, with along = e1 − e0 and
  // offset = e0·along, all whole numbers below 2^24 and so exact.
  std::array<std::array<LaneFloat, 3>, S> base, span, along;
  std::array<LaneFloat, S> offset, factor;
  std::array<std::array<std::array<LaneFloat, 3>, 4>, S> palette;  // two-bit indices only
  for (int s = 0; s < S; ++s) {
    fit.pbits[s] = slots[s];
    LaneInt dd = {};
    offset[s] = LaneFloat{};
    for (int c = 0; c < 3; ++c) {
      const LaneInt one0 = slots[s][0] != 0, one1 = slots[s][1] != 0;
      fit.raw[s][0][c] = one0 ? ends[s].raw[0][1][c] : ends[s].raw[0][0][c];
      fit.raw[s][1][c] = one1 ? ends[s].raw[1][1][c] : ends[s].raw[1][0][c];
      const LaneInt e0 = one0 ? ends[s].expanded[0][1][c] : ends[s].expanded[0][0][c];
      const LaneInt e1 = one1 ? ends[s].expanded[1][1][c] : ends[s].expanded[1][0][c];
      dd += (e1 - e0) * (e1 - e0);
      along[s][c] = __builtin_convertvector(e1 - e0, LaneFloat);
      offset[s] += __builtin_convertvector(e0, LaneFloat) * along[s][c];
      base[s][c] = __builtin_convertvector(e0, LaneFloat) + 0.5f;
      span[s][c] = along[s][c] * (1.0f / 64.0f);
    }
    factor[s] = dd == 0 ? LaneFloat{} : static_cast<float>(kEntries - 1) / __builtin_convertvector(dd, LaneFloat);
    if constexpr (kEntries == 4) {
      for (int k = 0; k < 4; ++k) {
        const float w = kWeights[N][k];
        for (int c = 0; c < 3; ++c) palette[s][k][c] = floor_lanes(base[s][c] + w * span[s][c]);
      }
    }
  }
  std::array<LaneFloat, S> total = {};
  for (int i = 0; i < 16; ++i) {
    // The texel's subset: subset 0 unless another one claims it.
    std::array<LaneFloat, 3> b = base[0], sp = span[0], al = along[0];
    LaneFloat f = factor[0], off = offset[0];
    for (int s = 1; s < S; ++s) {
      const LaneInt in = member[s][i];
      for (int c = 0; c < 3; ++c) {
        b[c] = in ? base[s][c] : b[c];
        sp[c] = in ? span[s][c] : sp[c];
        al[c] = in ? along[s][c] : al[c];
      }
      f = in ? factor[s] : f;
      off = in ? offset[s] : off;
    }
    LaneFloat tt = t.x[0][i] * al[0];
    for (int c = 1; c < 3; ++c) tt += t.x[c][i] * al[c];
    tt -= off;
    LaneInt k0 = round_half_away_lanes<LaneFloat, LaneInt>(tt * f);
    k0 = k0 < 0 ? LaneInt{} : k0;
    k0 = k0 > kEntries - 1 ? LaneInt{} + (kEntries - 1) : k0;
    LaneFloat best_err = LaneFloat{} + std::numeric_limits<float>::infinity();
    LaneInt best_k = {};
    if constexpr (kEntries == 4) {
      // Four entries: every one is measured, in index order, and those within one of k0 compete;
      // the same candidates in the same order as the three-step search below.
      for (int k = 0; k < 4; ++k) {
        LaneFloat err = {};
        for (int c = 0; c < 3; ++c) {
          LaneFloat entry = palette[0][k][c];
          for (int s = 1; s < S; ++s) entry = member[s][i] ? palette[s][k][c] : entry;
          const LaneFloat d = t.x[c][i] - entry;
          err += d * d;
        }
        const LaneInt take = (k0 >= k - 1) & (k0 <= k + 1) & (err < best_err);
        best_err = take ? err : best_err;
        best_k = take ? LaneInt{} + k : best_k;
      }
      fit.indices[i] = best_k;
      for (int s = 0; s < S; ++s) total[s] = member[s][i] ? total[s] + best_err : total[s];
      continue;
    }
    for (int step = -1; step <= 1; ++step) {
      const LaneInt k = k0 + step;
      const LaneFloat w = __builtin_convertvector(weights.of(k), LaneFloat);
      LaneFloat err = {};
      for (int c = 0; c < 3; ++c) {
        const LaneFloat entry = floor_lanes(b[c] + w * sp[c]);
        const LaneFloat d = t.x[c][i] - entry;
        err += d * d;
      }
      const LaneInt take = (k >= 0) & (k <= kEntries - 1) & (err < best_err);
      best_err = take ? err : best_err;
      best_k = take ? k : best_k;
    }
    fit.indices[i] = best_k;
    for (int s = 0; s < S; ++s) total[s] = member[s][i] ? total[s] + best_err : total[s];
  }
  for (int s = 0; s < S; ++s) fit.error[s] = __builtin_convertvector(total[s], LaneInt);
  return fit;
}

// Takes, in the lanes of take[s], subset s's fit (and the indices of its texels).
template <int S>
void take_fit(LanePartitionFit<S>& best, const LanePartitionFit<S>& fit,
              const std::array<std::array<LaneInt, 16>, S>& member, const std::array<LaneInt, S>& take) {
  for (int i = 0; i < 16; ++i) {
    LaneInt t = {};
    for (int s = 0; s < S; ++s) t |= member[s][i] & take[s];
    best.indices[i] = t ? fit.indices[i] : best.indices[i];
  }
  for (int s = 0; s < S; ++s) {
    for (int e = 0; e < 2; ++e) {
      for (int c = 0; c < 3; ++c) best.raw[s][e][c] = take[s] ? fit.raw[s][e][c] : best.raw[s][e][c];
      best.pbits[s][e] = take[s] ? fit.pbits[s][e] : best.pbits[s][e];
    }
    best.error[s] = take[s] ? fit.error[s] : best.error[s];
  }
}

// fit_subset over red, green and blue for every subset of each lane's partition, from the lanes'
// starts. The subsets run their passes side by side, each lane and subset ending on its own terms.
template <int N, PBitRule R, int S, int B>
LanePartitionFit<S> lane_fit_partition(const LaneTexels& t, const std::array<LaneInt, 3>& masks,
                                       const std::array<LaneStart, 3>& starts) {
  const LaneWeights<N> weights;
  std::array<std::array<LaneInt, 16>, S> member;
  std::array<LaneFloat, S> count;  // each subset's texels
  std::array<std::array<LaneFloat, 3>, S> sum_x;  // and the sums of their channels
  for (int s = 0; s < S; ++s) {
    count[s] = LaneFloat{};
    sum_x[s] = {};
    for (int i = 0; i < 16; ++i) {
      member[s][i] = lane_bit(masks[s], i);
      count[s] = member[s][i] ? count[s] + 1.0f : count[s];
      for (int ch = 0; ch < 3; ++ch) sum_x[s][ch] = member[s][i] ? sum_x[s][ch] + t.x[ch][i] : sum_x[s][ch];
    }
  }
  std::array<std::array<LaneFloat, 3>, S> ep0, ep1;
  std::array<LaneInt, S> active;
  for (int s = 0; s < S; ++s) {
    ep0[s] = starts[s].ep0;
    ep1[s] = starts[s].ep1;
    active[s] = LaneInt{} - 1;
  }
  LanePartitionFit<S> best;
  // The quantization of each subset's float endpoints as they are now: the final sweep needs it
  // again unless a lane of that subset has moved its endpoints since.
  std::array<LaneEnds, S> ends;
  std::array<bool, S> moved = {};
  for (int pass = 1; pass <= 3; ++pass) {
    std::array<std::array<LaneInt, 2>, S> slots;
    for (int s = 0; s < S; ++s) {
      ends[s] = lane_quantize_ends<R, B>(ep0[s], ep1[s]);
      moved[s] = false;
      slots[s] = lane_choose_pbits<R>(ends[s], ep0[s], ep1[s]);
    }
    const LanePartitionFit<S> fit = lane_pick_indices<N, S>(t, member, ends, slots, weights);
    if (pass == 1) {
      best = fit;
    } else {
      std::array<LaneInt, S> take;
      for (int s = 0; s < S; ++s) take[s] = active[s] & (fit.error[s] < best.error[s]);
      take_fit<S>(best, fit, member, take);
    }
    bool any_active = false;
    for (int s = 0; s < S; ++s) {
      active[s] &= fit.error[s] != 0;
      if (!any(active[s])) continue;
      // The least-squares update. Weights are multiples of 1/64 and texels whole numbers, so
      // every sum is exact in any order, and so are the ones taken from the others:
      // Σ(1 − w)² = n − 2Σw + Σw², Σw(1 − w) = Σw − Σw², Σ(1 − w)x = Σx − Σwx.
      const LaneFloat zero = {};
      LaneFloat sum_w = zero, b = zero;
      std::array<LaneFloat, 3> x1 = {zero, zero, zero};
      for (int i = 0; i < 16; ++i) {
        const LaneInt in = member[s][i];
        const LaneFloat w = in ? __builtin_convertvector(weights.of(fit.indices[i]), LaneFloat) / 64.0f : zero;
        sum_w += w;
        b += w * w;
        for (int ch = 0; ch < 3; ++ch) x1[ch] += w * t.x[ch][i];
      }
      const LaneFloat a = count[s] - 2.0f * sum_w + b;
      const LaneFloat c = sum_w - b;
      std::array<LaneFloat, 3> x0;
      for (int ch = 0; ch < 3; ++ch) x0[ch] = sum_x[s][ch] - x1[ch];
      const LaneFloat d = a * b - c * c;
      active[s] &= __builtin_bit_cast(LaneFloat, __builtin_bit_cast(LaneInt, d) & 0x7FFFFFFF) >= 1e-6f;
      std::array<LaneFloat, 3> n0, n1;
      LaneInt same = LaneInt{} - 1;
      for (int ch = 0; ch < 3; ++ch) {
        n0[ch] = (b * x0[ch] - c * x1[ch]) / d;
        n1[ch] = (a * x1[ch] - c * x0[ch]) / d;
        same &= (n0[ch] == ep0[s][ch]) & (n1[ch] == ep1[s][ch]);
      }
      active[s] &= ~same;
      for (int ch = 0; ch < 3; ++ch) {
        ep0[s][ch] = active[s] ? n0[ch] : ep0[s][ch];
        ep1[s][ch] = active[s] ? n1[ch] : ep1[s][ch];
      }
      moved[s] = any(active[s]);
      any_active = any_active || moved[s];
    }
    if (!any_active) break;
  }
  if constexpr (R == PBitRule::Shared || R == PBitRule::PerEndpoint) {
    const PBitPairs list = pbit_pairs(R);
    for (int s = 0; s < S; ++s) {
      if (moved[s]) ends[s] = lane_quantize_ends<R, B>(ep0[s], ep1[s]);
    }
    for (int k = 0; k < list.count; ++k) {
      std::array<std::array<LaneInt, 2>, S> slots;
      for (int s = 0; s < S; ++s) slots[s] = {LaneInt{} + list.pairs[k][0], LaneInt{} + list.pairs[k][1]};
      const LanePartitionFit<S> fit = lane_pick_indices<N, S>(t, member, ends, slots, weights);
      std::array<LaneInt, S> take;
      for (int s = 0; s < S; ++s) take[s] = fit.error[s] < best.error[s];
      take_fit<S>(best, fit, member, take);
    }
  }
  return best;
}

// Blocks handed to the lane search at once: enough for whole groups of the blocks that go on to
// the three-subset modes.
constexpr int kLaneChunk = 64;

// One opaque block's running choice, kept between the stages of the search.
struct OpaqueChoice {
  uint32_t error = 0xFFFFFFFFu;
  Bc7Candidate best;
};

// The blocks of one group; lanes past `count` repeat the first block and their results are dropped.
struct LaneGroup {
  int count = 0;
  std::array<int, kLanes> id{};
};

LaneTexels lane_texels(const BlockTexels* blocks, const LaneGroup& group) {
  LaneTexels t;
  for (int l = 0; l < kLanes; ++l) {
    const BlockTexels& b = blocks[group.id[l]];
    for (int i = 0; i < 16; ++i) {
      for (int c = 0; c < 3; ++c) t.x[c][i][l] = static_cast<float>(b[4 * i + c]);
    }
  }
  return t;
}

// The two best partitions of rank_bc7_partitions' order in each lane, ranked from the moments of
// the lanes' blocks side by side: one subset shape at a time for all lanes, so a shape's moments
// are four table lookups per moment and no transposition. The blocks are opaque, so the line fit
// needs only the colour moments; every moment is a whole number below 2^24, exact in any
// grouping, as in the one-block ranking.
std::array<std::array<int, kLanes>, 2> lane_best_two_partitions(const LaneTexels& t, int subsets) {
  // rows[r][bits][k]: moment k (r, g, b, rr, rg, rb, gg, gb, bb) of the texels 4r + j of the set
  // bits j of `bits`.
  constexpr int kMoments = 9;
  std::array<std::array<std::array<LaneFloat, kMoments>, 16>, 4> rows;
  for (int r = 0; r < 4; ++r) {
    rows[r][0] = {};
    for (int j = 3; j >= 0; --j) {
      const int i = 4 * r + j;
      const std::array<LaneFloat, kMoments> one = {t.x[0][i], t.x[1][i], t.x[2][i],
                                                   t.x[0][i] * t.x[0][i], t.x[0][i] * t.x[1][i], t.x[0][i] * t.x[2][i],
                                                   t.x[1][i] * t.x[1][i], t.x[1][i] * t.x[2][i], t.x[2][i] * t.x[2][i]};
      // Every pattern whose lowest set bit is j: the pattern without it, plus this texel.
      for (int bits = 1 << j; bits < 16; bits += 2 << j) {
        for (int k = 0; k < kMoments; ++k) rows[r][bits][k] = rows[r][bits & (bits - 1)][k] + one[k];
      }
    }
  }
  const detail::Bc7SubsetShapes& shapes = detail::bc7_subset_shapes(subsets);
  std::array<LaneFloat, detail::Bc7SubsetShapes::kMax> error;
  constexpr int kGroups = 4;
  for (int u0 = 0; u0 < shapes.count; u0 += kGroups) {
    std::array<std::array<LaneFloat, 16>, kGroups> m = {};
    for (int g = 0; g < kGroups; ++g) {
      const unsigned mask = shapes.masks[std::min(u0 + g, shapes.count - 1)];
      std::array<LaneFloat, kMoments> sum;
      for (int k = 0; k < kMoments; ++k) {
        sum[k] = (rows[0][mask & 15][k] + rows[1][mask >> 4 & 15][k]) +
                 (rows[2][mask >> 8 & 15][k] + rows[3][mask >> 12 & 15][k]);
      }
      const float count = static_cast<float>(std::popcount(mask));
      // Sums r, g, b, (a); products rr, rg, rb, (ra), gg, gb, (ga), bb, (ba, aa); the count.
      m[g] = {sum[0], sum[1], sum[2], LaneFloat{}, sum[3], sum[4], sum[5], LaneFloat{},
              sum[6], sum[7], LaneFloat{}, sum[8], LaneFloat{}, LaneFloat{}, LaneFloat{} + count, LaneFloat{}};
    }
    std::array<LaneFloat, kGroups> e;
    line_fit_error_lanes<kGroups, 3>(m, e);
    for (int g = 0; g < kGroups && u0 + g < shapes.count; ++g) error[u0 + g] = e[g];
  }
  // The keys in partition order; only a strictly lower key displaces, as the tie rule asks.
  auto key_of = [&](int p) {
    LaneFloat cost = {};
    for (int s = 0; s < subsets; ++s) cost += error[shapes.of[p][s]];
    const LaneInt bits = __builtin_bit_cast(LaneInt, cost);
    return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
  };
  const LaneInt k0 = key_of(0), k1 = key_of(1);
  const LaneInt swap = k1 < k0;
  LaneInt first = swap ? LaneInt{} + 1 : LaneInt{}, second = swap ? LaneInt{} : LaneInt{} + 1;
  LaneInt first_key = swap ? k1 : k0, second_key = swap ? k0 : k1;
  for (int p = 2; p < 64; ++p) {
    const LaneInt key = key_of(p);
    const LaneInt below_first = key < first_key;
    const LaneInt below_second = ~below_first & (key < second_key);
    second = below_first ? first : below_second ? LaneInt{} + p : second;
    second_key = below_first ? first_key : below_second ? key : second_key;
    first = below_first ? LaneInt{} + p : first;
    first_key = below_first ? key : first_key;
  }
  std::array<std::array<int, kLanes>, 2> best;
  for (int l = 0; l < kLanes; ++l) {
    best[0][l] = first[l];
    best[1][l] = second[l];
  }
  return best;
}

// The masks of `subsets` subsets of each lane's partition.
std::array<LaneInt, 3> lane_masks(int subsets, const std::array<int, kLanes>& partition) {
  std::array<LaneInt, 3> masks = {};
  for (int l = 0; l < kLanes; ++l) {
    const std::array<uint16_t, 3>& m = detail::bc7_mask_table()[subsets][partition[l]];
    for (int s = 0; s < subsets; ++s) masks[s][l] = m[s];
  }
  return masks;
}

// The candidate of lane l made of a partition fit.
template <int S>
Bc7Candidate lane_candidate(int l, int mode, int partition, const LanePartitionFit<S>& fit) {
  Bc7Candidate c;
  c.mode = static_cast<uint8_t>(mode);
  c.partition = static_cast<uint8_t>(partition);
  for (int s = 0; s < S; ++s) {
    for (int e = 0; e < 2; ++e) {
      for (int ch = 0; ch < 3; ++ch) c.endpoints[s][e][ch] = static_cast<uint8_t>(fit.raw[s][e][ch][l]);
      c.pbits[s][e] = static_cast<uint8_t>(fit.pbits[s][e][l]);
    }
  }
  for (int i = 0; i < 16; ++i) c.indices[i] = static_cast<uint8_t>(fit.indices[i][l]);
  return c;
}

// Fits every subset of each lane's partition in `mode` and keeps the candidate in the lanes where
// it is strictly better than the block's best so far.
template <int N, PBitRule R, int S, int B>
void lane_try_partitioned(std::array<OpaqueChoice, kLaneChunk>& choices, const BlockTexels* blocks,
                          const LaneGroup& group, const LaneTexels& t, int mode,
                          const std::array<int, kLanes>& partition, const std::array<LaneInt, 3>& masks,
                          const std::array<LaneStart, 3>& starts) {
  const Bc7ModeInfo& info = kBc7Modes[mode];
  const LanePartitionFit<S> fit = lane_fit_partition<N, R, S, B>(t, masks, starts);
  LaneInt error = {};
  for (int s = 0; s < S; ++s) error += fit.error[s];
  for (int l = 0; l < group.count; ++l) {
    OpaqueChoice& choice = choices[group.id[l]];
    // Mode 0 has room for partitions 0-15 only: a larger number is written cut to its low bits and
    // decodes with another partition, so that candidate is measured by decoding it.
    const bool decode = partition[l] >= 1 << info.partition_bits;
    if (!decode && static_cast<uint32_t>(error[l]) >= choice.error) continue;
    const Bc7Candidate c = lane_candidate(l, mode, partition[l], fit);
    uint32_t e = static_cast<uint32_t>(error[l]);
    if (decode) {
      Bc7Scorer scorer;
      scorer.source = blocks[group.id[l]];
      scorer.best_error = choice.error;
      score_bc7_block(scorer, pack_bc7_block(c));
      e = scorer.best_error;
    }
    if (e >= choice.error) continue;
    choice.error = e;
    choice.best = c;
  }
}

// Modes 6, 5, 1 and 3 for the blocks of one group.
void lane_search_first(std::array<OpaqueChoice, kLaneChunk>& choices, const BlockTexels* blocks,
                       const LaneGroup& group) {
  const LaneTexels t = lane_texels(blocks, group);
  const std::array<LaneInt, 3> whole = {LaneInt{} + 0xFFFF, LaneInt{}, LaneInt{}};
  const std::array<LaneStart, 3> start = {lane_subset_start(t, whole[0]), {}, {}};
  const LanePartitionFit<1> mode6 = lane_fit_partition<4, PBitRule::FixedOne, 1, 7>(t, whole, start);
  const LanePartitionFit<1> mode5 = lane_fit_partition<2, PBitRule::None, 1, 7>(t, whole, start);
  for (int l = 0; l < group.count; ++l) {
    OpaqueChoice& choice = choices[group.id[l]];
    choice.error = static_cast<uint32_t>(mode6.error[0][l]);
    choice.best = lane_candidate(l, 6, 0, mode6);
    choice.best.endpoints[0][0][3] = choice.best.endpoints[0][1][3] = 127;  // with p-bits 1, alpha decodes to 255
    // An opaque block's alpha fits 255 exactly (raw 255 at 8 bits, every index 0): only the colour counts.
    if (static_cast<uint32_t>(mode5.error[0][l]) < choice.error) {
      choice.error = static_cast<uint32_t>(mode5.error[0][l]);
      choice.best = lane_candidate(l, 5, 0, mode5);
      choice.best.endpoints[0][0][3] = choice.best.endpoints[0][1][3] = 255;
    }
  }
  const std::array<std::array<int, kLanes>, 2> ranked = lane_best_two_partitions(t, 2);
  for (int k = 0; k < 2; ++k) {
    const std::array<LaneInt, 3> masks = lane_masks(2, ranked[k]);
    const std::array<LaneStart, 3> starts = {lane_subset_start(t, masks[0]), lane_subset_start(t, masks[1]), {}};
    lane_try_partitioned<3, PBitRule::Shared, 2, 6>(choices, blocks, group, t, 1, ranked[k], masks, starts);
    lane_try_partitioned<2, PBitRule::PerEndpoint, 2, 7>(choices, blocks, group, t, 3, ranked[k], masks, starts);
  }
}

// Modes 0 and 2 for the blocks of one group.
void lane_search_three(std::array<OpaqueChoice, kLaneChunk>& choices, const BlockTexels* blocks,
                       const LaneGroup& group) {
  const LaneTexels t = lane_texels(blocks, group);
  const std::array<int, kLanes> partition = lane_best_two_partitions(t, 3)[0];
  const std::array<LaneInt, 3> masks = lane_masks(3, partition);
  const std::array<LaneStart, 3> starts = {lane_subset_start(t, masks[0]), lane_subset_start(t, masks[1]),
                                           lane_subset_start(t, masks[2])};
  lane_try_partitioned<3, PBitRule::PerEndpoint, 3, 4>(choices, blocks, group, t, 0, partition, masks, starts);
  lane_try_partitioned<2, PBitRule::None, 3, 5>(choices, blocks, group, t, 2, partition, masks, starts);
}

// Runs `stage` over the listed blocks kLanes at a time.
template <class Stage>
void in_lane_groups(const std::array<int, kLaneChunk>& ids, int count, Stage stage) {
  for (int first = 0; first < count; first += kLanes) {
    LaneGroup group;
    group.count = std::min(kLanes, count - first);
    for (int l = 0; l < kLanes; ++l) group.id[l] = ids[first + (l < group.count ? l : 0)];
    stage(group);
  }
}

// encode_block for up to kLaneChunk blocks; the opaque ones are searched kLanes at a time.
void encode_chunk_in_lanes(const BlockTexels* blocks, Bc7Block* out, int count) {
  std::array<int, kLaneChunk> opaque;
  int opaque_count = 0;
  for (int b = 0; b < count; ++b) {
    if (!is_uniform(blocks[b]) && is_opaque(blocks[b])) {
      opaque[opaque_count++] = b;
    } else {
      out[b] = encode_block(blocks[b]);
    }
  }
  std::array<OpaqueChoice, kLaneChunk> choices;
  in_lane_groups(opaque, opaque_count, [&](const LaneGroup& g) { lane_search_first(choices, blocks, g); });
  std::array<int, kLaneChunk> three;
  int three_count = 0;
  for (int k = 0; k < opaque_count; ++k) {
    if (choices[opaque[k]].error > 96) three[three_count++] = opaque[k];
  }
  in_lane_groups(three, three_count, [&](const LaneGroup& g) { lane_search_three(choices, blocks, g); });
  for (int k = 0; k < opaque_count; ++k) out[opaque[k]] = pack_bc7_block(choices[opaque[k]].best);
}

// encode_block for each of `count` blocks.
void encode_blocks_in_lanes(const BlockTexels* blocks, Bc7Block* out, size_t count) {
  for (size_t first = 0; first < count; first += kLaneChunk) {
    encode_chunk_in_lanes(blocks + first, out + first, static_cast<int>(std::min<size_t>(kLaneChunk, count - first)));
  }
}

}  // namespace
}  // namespace moltravine::bc

#pragma GCC diagnostic pop
