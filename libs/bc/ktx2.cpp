// KTX 2.0 writer: header, level index, data format descriptor, key/value data, then the levels
// from the smallest to the largest, each aligned to the block size.

#include "bc/ktx2.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/endian.hpp"

namespace moltravine::bc {
namespace {

struct Sample {
  uint16_t bit_offset;
  uint8_t bit_length;  // bits minus one
  uint8_t channel;
};

struct FormatFacts {
  uint32_t vk_linear;
  uint32_t vk_srgb;
  uint8_t colour_model;
  int sample_count;
  std::array<Sample, 2> samples;
};

FormatFacts facts_of(BlockFormat format) {
  switch (format) {
    case BlockFormat::BC1: return {133, 134, 128, 1, {{{0, 63, 1}, {}}}};
    case BlockFormat::BC3: return {137, 138, 130, 2, {{{0, 63, 15}, {64, 63, 0}}}};
    case BlockFormat::BC4: return {139, 139, 131, 1, {{{0, 63, 0}, {}}}};
    case BlockFormat::BC5: return {141, 141, 132, 2, {{{0, 63, 0}, {64, 63, 1}}}};
    case BlockFormat::BC7: break;
  }
  return {145, 146, 134, 1, {{{0, 127, 0}, {}}}};
}

uint64_t level_side(uint32_t side, uint32_t level) {
  if (level >= 32) return 1;
  return std::max<uint64_t>(side >> level, 1);
}

}  // namespace

std::vector<uint8_t> write_ktx2(const KtxImage& image) {
  const uint32_t level_count = std::max<uint32_t>(image.levels, 1);
  const uint32_t layer_count = std::min<uint32_t>(image.layers, 256);
  const uint64_t layers_in_sizes = layer_count == 0 ? 1 : layer_count;
  const bool linear_only = image.format == BlockFormat::BC4 || image.format == BlockFormat::BC5;
  const bool srgb = image.srgb && !linear_only;
  const FormatFacts facts = facts_of(image.format);
  const uint64_t block = block_bytes(image.format);
  const auto k = static_cast<uint32_t>(facts.sample_count);

  std::vector<uint64_t> level_size(level_count);
  std::vector<uint64_t> level_start(level_count);
  uint64_t start = 0;
  for (uint32_t l = 0; l < level_count; ++l) {
    const uint64_t w = level_side(image.width, l), h = level_side(image.height, l);
    level_size[l] = ((w + 3) / 4) * ((h + 3) / 4) * layers_in_sizes * block;
    level_start[l] = start;
    start += level_size[l];
  }

  const uint32_t dfd_offset = 80 + 24 * level_count;
  const uint32_t dfd_length = 28 + 16 * k;
  const uint32_t kvd_offset = dfd_offset + dfd_length;
  constexpr uint32_t kvd_length = 28;

  std::vector<uint8_t> out;
  out.reserve(kvd_offset + kvd_length + image.blocks.size() + 64);
  constexpr std::array<uint8_t, 12> kIdentifier = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x32,
                                                   0x30, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
  for (uint8_t b : kIdentifier) out.push_back(b);
  base::append_le32(out, srgb ? facts.vk_srgb : facts.vk_linear);
  base::append_le32(out, 1);  // typeSize
  base::append_le32(out, image.width);
  base::append_le32(out, image.height);
  base::append_le32(out, 0);  // pixelDepth
  base::append_le32(out, layer_count);
  base::append_le32(out, 1);  // faceCount
  base::append_le32(out, level_count);
  base::append_le32(out, 0);  // no supercompression
  base::append_le32(out, dfd_offset);
  base::append_le32(out, dfd_length);
  base::append_le32(out, kvd_offset);
  base::append_le32(out, kvd_length);
  out.resize(out.size() + 16, 0);                // no supercompression global data
  out.resize(out.size() + 24 * level_count, 0);  // level index, filled in last

  // Basic data format descriptor.
  base::append_le32(out, dfd_length);
  base::append_le32(out, 0);  // vendor Khronos, descriptor type basic
  base::append_le16(out, 2);  // version
  base::append_le16(out, static_cast<uint16_t>(24 + 16 * k));
  out.push_back(facts.colour_model);
  out.push_back(1);  // BT.709 primaries
  out.push_back(srgb ? 2 : 1);
  out.push_back(0);  // straight alpha
  for (uint8_t d : {3, 3, 0, 0}) out.push_back(d);
  out.push_back(static_cast<uint8_t>(block));
  out.resize(out.size() + 7, 0);
  for (uint32_t s = 0; s < k; ++s) {
    const Sample& sample = facts.samples[s];
    base::append_le16(out, sample.bit_offset);
    out.push_back(sample.bit_length);
    // sRGB alpha is stored linear: the qualifier bit marks it.
    out.push_back(srgb && sample.channel == 15 ? 31 : sample.channel);
    base::append_le32(out, 0);  // sample position
    base::append_le32(out, 0);  // lower
    base::append_le32(out, 0xFFFFFFFFu);
  }

  // Key/value data: one pair, needing no padding.
  base::append_le32(out, 24);
  constexpr char kKey[] = "KTXwriter";
  constexpr char kValue[] = "moltravine-bc";
  for (char ch : kKey) out.push_back(static_cast<uint8_t>(ch));
  for (char ch : kValue) out.push_back(static_cast<uint8_t>(ch));

  std::vector<uint64_t> level_offset(level_count);
  for (uint32_t l = level_count; l-- > 0;) {
    while (out.size() % block != 0) out.push_back(0);
    level_offset[l] = out.size();
    const uint64_t begin = std::min<uint64_t>(level_start[l], image.blocks.size());
    const uint64_t end = std::min<uint64_t>(level_start[l] + level_size[l], image.blocks.size());
    const size_t at = out.size();
    out.resize(at + level_size[l], 0);
    if (end > begin) std::memcpy(out.data() + at, image.blocks.data() + begin, end - begin);
  }
  for (uint32_t l = 0; l < level_count; ++l) {
    const size_t at = 80 + 24 * static_cast<size_t>(l);
    base::store_le64(out.data() + at, level_offset[l]);
    base::store_le64(out.data() + at + 8, level_size[l]);
    base::store_le64(out.data() + at + 16, level_size[l]);
  }
  return out;
}

}  // namespace moltravine::bc
