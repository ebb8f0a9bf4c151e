// The block driver: gathers the 16 texels of each block (clamping at the level's edges) and hands
// them to the format's block encoder.

#include <algorithm>
#include <array>

#include "base/endian.hpp"
#include "bc/internal/bc7.hpp"
#include "bc/blocks.hpp"

namespace moltravine::bc {
namespace {

std::array<uint8_t, 16> channel(const BlockTexels& t, int c) {
  std::array<uint8_t, 16> v{};
  for (int i = 0; i < 16; ++i) v[i] = t[4 * i + c];
  return v;
}

uint64_t encode_bc1_word(const BlockTexels& t) {
  uint16_t mask = 0;
  for (int i = 0; i < 16; ++i) {
    if (t[4 * i + 3] >= 128) mask = static_cast<uint16_t>(mask | 1u << i);
  }
  if (mask == 0) return 0xFFFFFFFF00000000ull;  // every texel transparent black
  if (mask == 0xFFFF) return encode_opaque_colour_block(t);
  ColourFit fit = fit_colour_block(t, mask, true);
  // colour0 ≤ colour1 keeps the block in its 3-colour-plus-transparent form.
  if (fit.colour0 > fit.colour1) {
    std::swap(fit.colour0, fit.colour1);
    for (auto& index : fit.indices) {
      if (index < 2) index ^= 1;
    }
  }
  uint64_t word = fit.colour0 | uint64_t{fit.colour1} << 16;
  for (int i = 0; i < 16; ++i) {
    const uint64_t index = (mask >> i & 1) ? fit.indices[i] : 3;
    word |= index << (32 + 2 * i);
  }
  return word;
}

// The 16 texels of block m of a level (block rows counted from first_block_row), clamped to the
// level's edges.
BlockTexels gather_block(uint64_t width, uint64_t height, std::span<const uint8_t> texels, uint64_t first_block_row,
                         uint64_t m) {
  const uint64_t blocks_per_row = (width + 3) / 4;
  const uint64_t r = first_block_row + m / blocks_per_row;
  const uint64_t c = m % blocks_per_row;
  BlockTexels t;
  for (int i = 0; i < 16; ++i) {
    const uint64_t x = std::min<uint64_t>(4 * c + static_cast<uint64_t>(i % 4), width - 1);
    const uint64_t y = std::min<uint64_t>(4 * r + static_cast<uint64_t>(i / 4), height - 1);
    const uint8_t* p = texels.data() + (y * width + x) * 4;
    std::copy(p, p + 4, t.begin() + 4 * i);
  }
  return t;
}

}  // namespace

void encode_blocks(BlockFormat format, uint64_t width, uint64_t height, std::span<const uint8_t> texels,
                   uint64_t first_block_row, std::span<uint8_t> out) {
  const size_t size = block_bytes(format);
  const uint64_t count = out.size() / size;
  if (format == BlockFormat::BC7) {
    // The BC7 search runs several blocks at a time.
    constexpr uint64_t kRun = 64;
    std::array<BlockTexels, kRun> run;
    std::array<Bc7Block, kRun> blocks;
    for (uint64_t m = 0; m < count; m += kRun) {
      const uint64_t n = std::min(kRun, count - m);
      for (uint64_t k = 0; k < n; ++k) run[k] = gather_block(width, height, texels, first_block_row, m + k);
      encode_bc7_blocks(std::span(run).first(n), blocks);
      for (uint64_t k = 0; k < n; ++k) std::copy(blocks[k].begin(), blocks[k].end(), out.data() + (m + k) * size);
    }
    return;
  }
  for (uint64_t m = 0; m < count; ++m) {
    const BlockTexels t = gather_block(width, height, texels, first_block_row, m);
    uint8_t* dst = out.data() + m * size;
    switch (format) {
      case BlockFormat::BC1:
        base::store_le64(dst, encode_bc1_word(t));
        break;
      case BlockFormat::BC3:
        base::store_le64(dst, encode_channel_block(channel(t, 3)));
        base::store_le64(dst + 8, encode_opaque_colour_block(t));
        break;
      case BlockFormat::BC4:
        base::store_le64(dst, encode_channel_block(channel(t, 0)));
        break;
      case BlockFormat::BC5:
        base::store_le64(dst, encode_channel_block(channel(t, 0)));
        base::store_le64(dst + 8, encode_channel_block(channel(t, 1)));
        break;
      case BlockFormat::BC7:
        break;  // above
    }
  }
}

}  // namespace moltravine::bc
