#pragma once
// ChaCha20 and Poly1305 over several blocks at once, one block per vector lane.
//
// Included by chacha20_avx2.cpp and chacha20_avx512.cpp, each built for its instruction set, after
// they define, in the unnamed namespace of moltravine::crypto:
//   kBlocks, Words           keystream blocks per step; a vector of kBlocks 32-bit words
//   rotl16/12/8/7(Words)     the quarter round's rotations
//   xor_words_into(x, data)  x[i] holds word i of every block; XORs the kBlocks blocks, in lane
//                            order, into the 64·kBlocks bytes at data
//   kPolyLanes, Quads        Poly1305 blocks per step; a vector of kPolyLanes 64-bit words
//   mul_low32(a, b)          the 64-bit products of the low 32 bits of each lane
//   load_message(p, lo, hi)  the low and high 64 bits of the kPolyLanes blocks at p, block j in lane j
//   kNarrowerXorBlocks, kNarrowerAbsorb  the kernels that take what is too short for a step here
// Everything here is in the unnamed namespace, so each file compiles its own copy. No branch and
// no memory index depends on key, keystream, accumulator or data.

#include <cstddef>
#include <cstdint>

#include "crypto/internal/chacha_kernels.hpp"
#include "crypto/secret.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace moltravine::crypto {
namespace {

[[gnu::always_inline]] inline void quarter_round_lanes(Words& a, Words& b, Words& c, Words& d) {
  a += b;
  d = rotl16(d ^ a);
  c += d;
  b = rotl12(b ^ c);
  a += b;
  d = rotl8(d ^ a);
  c += d;
  b = rotl7(b ^ c);
}

// XORs the keystream into every whole group of kBlocks blocks at the front of `data` and moves
// `data`, `size` and the counter past them; fewer than kBlocks blocks are left.
void xor_keystream_in_lanes(uint32_t s[16], uint8_t*& data, size_t& size) {
  Words offsets{};
  for (int lane = 0; lane < kBlocks; ++lane) offsets[lane] = static_cast<uint32_t>(lane);
  while (size >= 64 * size_t{kBlocks}) {
    Words start[16], x[16];
    for (int i = 0; i < 16; ++i) start[i] = Words{} + s[i];
    start[12] += offsets;
    for (int i = 0; i < 16; ++i) x[i] = start[i];
    for (int round = 0; round < 10; ++round) {
      quarter_round_lanes(x[0], x[4], x[8], x[12]);
      quarter_round_lanes(x[1], x[5], x[9], x[13]);
      quarter_round_lanes(x[2], x[6], x[10], x[14]);
      quarter_round_lanes(x[3], x[7], x[11], x[15]);
      quarter_round_lanes(x[0], x[5], x[10], x[15]);
      quarter_round_lanes(x[1], x[6], x[11], x[12]);
      quarter_round_lanes(x[2], x[7], x[8], x[13]);
      quarter_round_lanes(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) x[i] += start[i];
    xor_words_into(x, data);
    s[12] += static_cast<uint32_t>(kBlocks);
    data += 64 * size_t{kBlocks};
    size -= 64 * size_t{kBlocks};
  }
}

constexpr uint64_t kLimbMask = (uint64_t{1} << 26) - 1;

// A multiplier in every lane: its 26-bit limbs, and 5 times limbs 1 to 4 (2^130 ≡ 5).
struct LaneMultiplier {
  Quads r[5];
  Quads r5[5];
};

LaneMultiplier lane_multiplier(const uint64_t (*powers)[5], bool descending) {
  LaneMultiplier m;
  for (int limb = 0; limb < 5; ++limb) {
    for (int lane = 0; lane < kPolyLanes; ++lane) {
      // Broadcast: r^kPolyLanes everywhere. Descending: r^kPolyLanes in lane 0 down to r^1.
      m.r[limb][lane] = powers[descending ? kPolyLanes - 1 - lane : kPolyLanes - 1][limb];
    }
    m.r5[limb] = m.r[limb] + (m.r[limb] << 2);
  }
  return m;
}

// h = h · m, limbs below 2^27 in and out (partly carried).
[[gnu::always_inline]] inline void multiply_lanes(Quads h[5], const LaneMultiplier& m) {
  const Quads d0 = mul_low32(h[0], m.r[0]) + mul_low32(h[1], m.r5[4]) + mul_low32(h[2], m.r5[3]) +
                   mul_low32(h[3], m.r5[2]) + mul_low32(h[4], m.r5[1]);
  const Quads d1 = mul_low32(h[0], m.r[1]) + mul_low32(h[1], m.r[0]) + mul_low32(h[2], m.r5[4]) +
                   mul_low32(h[3], m.r5[3]) + mul_low32(h[4], m.r5[2]);
  const Quads d2 = mul_low32(h[0], m.r[2]) + mul_low32(h[1], m.r[1]) + mul_low32(h[2], m.r[0]) +
                   mul_low32(h[3], m.r5[4]) + mul_low32(h[4], m.r5[3]);
  const Quads d3 = mul_low32(h[0], m.r[3]) + mul_low32(h[1], m.r[2]) + mul_low32(h[2], m.r[1]) +
                   mul_low32(h[3], m.r[0]) + mul_low32(h[4], m.r5[4]);
  const Quads d4 = mul_low32(h[0], m.r[4]) + mul_low32(h[1], m.r[3]) + mul_low32(h[2], m.r[2]) +
                   mul_low32(h[3], m.r[1]) + mul_low32(h[4], m.r[0]);
  // Two carry chains side by side (from limb 0 and from limb 3) to shorten the dependency path.
  Quads t0 = d0 & kLimbMask, t1 = d1, t2 = d2, t3 = d3 & kLimbMask, t4 = d4;
  t1 += d0 >> 26;
  t4 += d3 >> 26;
  Quads c1 = t1 >> 26, c4 = t4 >> 26;
  t1 &= kLimbMask;
  t4 &= kLimbMask;
  t2 += c1;
  t0 += c4 + (c4 << 2);
  Quads c2 = t2 >> 26, c0 = t0 >> 26;
  t2 &= kLimbMask;
  t0 &= kLimbMask;
  t3 += c2;
  t1 += c0;
  Quads c3 = t3 >> 26;
  t3 &= kLimbMask;
  t4 += c3;
  h[0] = t0;
  h[1] = t1;
  h[2] = t2;
  h[3] = t3;
  h[4] = t4;
}

// Adds the kPolyLanes blocks at p, with 2^128 each, to h as limbs.
[[gnu::always_inline]] inline void add_message(Quads h[5], const uint8_t* p) {
  Quads lo, hi;
  load_message(p, lo, hi);
  h[0] += lo & kLimbMask;
  h[1] += (lo >> 26) & kLimbMask;
  h[2] += ((lo >> 52) | (hi << 12)) & kLimbMask;
  h[3] += (hi >> 14) & kLimbMask;
  h[4] += (hi >> 40) | (uint64_t{1} << 24);
}

// Absorbs whole groups of kPolyLanes blocks and moves `blocks` and `count` past them. Lane j takes
// blocks j, j + kPolyLanes, …, multiplying by r^kPolyLanes after each but the last, and by
// r^(kPolyLanes - j) after the last, so the lanes' sum is the accumulator one block at a time would
// give. Too few blocks to repay the powers are left alone.
void poly1305_absorb_in_lanes(detail::Poly1305State& st, const uint8_t*& blocks, size_t& count) {
  if (count < 4 * size_t{kPolyLanes}) return;
  const size_t groups = count / kPolyLanes;
  uint64_t powers[kPolyLanes][5];
  detail::poly1305_powers(st, powers, kPolyLanes);
  LaneMultiplier step = lane_multiplier(powers, false);
  LaneMultiplier last = lane_multiplier(powers, true);

  // The accumulator so far enters lane 0 ahead of the first block.
  Quads h[5] = {};
  h[0][0] = st.h[0] & kLimbMask;
  h[1][0] = (st.h[0] >> 26) & kLimbMask;
  h[2][0] = ((st.h[0] >> 52) | (st.h[1] << 12)) & kLimbMask;
  h[3][0] = (st.h[1] >> 14) & kLimbMask;
  h[4][0] = (st.h[1] >> 40) | (st.h[2] << 24);
  for (size_t g = 0; g + 1 < groups; ++g) {
    add_message(h, blocks);
    multiply_lanes(h, step);
    blocks += 16 * size_t{kPolyLanes};
  }
  add_message(h, blocks);
  multiply_lanes(h, last);
  blocks += 16 * size_t{kPolyLanes};
  count -= groups * kPolyLanes;

  // Sum the lanes, carry the limbs to 26 bits (2^130 ≡ 5), and repack in radix 2^64.
  uint64_t l[5];
  for (int limb = 0; limb < 5; ++limb) {
    l[limb] = 0;
    for (int lane = 0; lane < kPolyLanes; ++lane) l[limb] += h[limb][lane];
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (int limb = 0; limb < 4; ++limb) {
      l[limb + 1] += l[limb] >> 26;
      l[limb] &= kLimbMask;
    }
    if (pass == 0) {
      l[0] += (l[4] >> 26) * 5;
      l[4] &= kLimbMask;
    }
  }
  st.h[0] = l[0] | (l[1] << 26) | (l[2] << 52);
  st.h[1] = (l[2] >> 12) | (l[3] << 14) | (l[4] << 40);
  st.h[2] = l[4] >> 24;
  wipe_secret(powers, sizeof powers);
  wipe_secret(&step, sizeof step);
  wipe_secret(&last, sizeof last);
  wipe_secret(l, sizeof l);
}

// The kernels of "internal/chacha_kernels.hpp" for this instruction set.
void xor_blocks(uint32_t state[16], uint8_t* data, size_t size) {
  xor_keystream_in_lanes(state, data, size);
  if (size > 0) kNarrowerXorBlocks(state, data, size);
}

void absorb(detail::Poly1305State& state, const uint8_t* blocks, size_t count) {
  poly1305_absorb_in_lanes(state, blocks, count);
  if (count > 0) kNarrowerAbsorb(state, blocks, count);
}

}  // namespace
}  // namespace moltravine::crypto

#pragma GCC diagnostic pop
