// The mip chain: linear-light box filtering, cutout coverage and per-level block compression.

#include "bc/mips.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/format.hpp"
#include "sys/thread.hpp"

namespace moltravine::bc {
namespace {

struct LevelSize {
  uint32_t width;
  uint32_t height;
};

LevelSize level_size(uint32_t width, uint32_t height, uint32_t level) {
  return {std::max<uint32_t>(width >> level, 1), std::max<uint32_t>(height >> level, 1)};
}

std::array<float, 256> srgb_to_linear_table() {
  std::array<float, 256> table{};
  for (int v = 0; v < 256; ++v) {
    const float x = static_cast<float>(v) / 255.0f;
    table[v] = x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f);
  }
  table[255] = 1.0f;
  return table;
}

uint8_t linear_to_srgb_byte(float v) {
  v = std::clamp(v, 0.0f, 1.0f);
  constexpr float kInverseGamma = 5.0f / 12.0f;
  const float s = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, kInverseGamma) - 0.055f;
  return static_cast<uint8_t>(std::clamp(s * 255.0f + 0.5f, 0.0f, 255.0f));
}

// linear_to_srgb_byte without the power function. The byte never decreases as v grows, so it is
// the number of bytes b ≥ 1 whose threshold (the least v giving b or more) is at most v. The
// thresholds are found by bisection on the function itself and each is confirmed on the floats
// around it; were any of them not confirmed, every byte would be encoded directly. A table keyed
// by the top 16 bits of v's representation gives the count at the start of v's range; no range
// holds more than one threshold, so one comparison without a branch finishes the count.
class SrgbEncoder {
 public:
  SrgbEncoder() {
    constexpr uint32_t kOne = 0x3F800000u;  // 1.0f
    bool confirmed = true;
    for (int b = 1; b < 256 && confirmed; ++b) {
      uint32_t lo = 0, hi = kOne;  // the byte of 0 is 0, of 1 is 255
      while (hi - lo > 1) {
        const uint32_t mid = lo + (hi - lo) / 2;
        (linear_to_srgb_byte(std::bit_cast<float>(mid)) >= b ? hi : lo) = mid;
      }
      threshold_[b] = std::bit_cast<float>(hi);
      for (int d = -16; d <= 16 && confirmed; ++d) {
        const int64_t bits = int64_t{hi} + d;
        if (bits < 0 || bits > kOne) continue;
        const bool above = linear_to_srgb_byte(std::bit_cast<float>(static_cast<uint32_t>(bits))) >= b;
        confirmed = above == (d >= 0);
      }
      if (b > 1 && threshold_[b] < threshold_[b - 1]) confirmed = false;
    }
    if (!confirmed) return;
    threshold_[256] = std::numeric_limits<float>::infinity();  // no byte above 255
    start_.resize((kOne >> 16) + 1);
    int b = 0;
    for (uint32_t bucket = 0; bucket < start_.size(); ++bucket) {
      const float first = std::bit_cast<float>(bucket << 16);
      while (b < 255 && threshold_[b + 1] <= first) ++b;
      start_[bucket] = static_cast<uint8_t>(b);
    }
    // Each range must end below the second threshold after its start (the last range holds 1.0
    // alone).
    for (uint32_t bucket = 0; bucket + 1 < start_.size(); ++bucket) {
      const float last = std::bit_cast<float>(((bucket + 1) << 16) - 1);
      if (last >= threshold_[std::min(start_[bucket] + 2, 256)]) start_.clear();
    }
  }

  uint8_t encode(float v) const {
    if (start_.empty()) return linear_to_srgb_byte(v);
    const float x = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    const int b = start_[std::bit_cast<uint32_t>(x) >> 16];
    return static_cast<uint8_t>(b + (x >= threshold_[b + 1] ? 1 : 0));
  }

 private:
  std::array<float, 257> threshold_{};
  std::vector<uint8_t> start_;  // empty: encode directly
};

// Built once per process on first use and only read afterwards.
const SrgbEncoder& srgb_encoder() {
  static const SrgbEncoder encoder;
  return encoder;
}

using Float4 = float __attribute__((vector_size(16)));

// Filters level `dst` (dw × dh) from `src` (sw × sh): each texel from its 2×2 source texels,
// colour weighted by alpha in linear light. Four destination texels go through the arithmetic at
// once, each lane doing exactly the operations, in the order, of a texel on its own.
//
// The loops over the four lanes, the four source texels and the three channels are unrolled by
// pragma: g++ at -O2 leaves them rolled, so the vectors go through stack arrays and the filter
// runs at half the speed. Unrolled, the vectors stay in registers at any optimisation level.
void filter_level(const uint8_t* src, uint32_t sw, uint32_t sh, uint8_t* dst, uint32_t dw, uint32_t dh,
                  const std::array<float, 256>& to_linear) {
  const SrgbEncoder& encoder = srgb_encoder();
  std::array<float, 256> to_alpha{};
  for (int v = 0; v < 256; ++v) to_alpha[v] = static_cast<float>(v) / 255.0f;
  const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
  for (uint32_t y = 0; y < dh; ++y) {
    const uint32_t y0 = std::min(2 * y, sh - 1), y1 = std::min(2 * y + 1, sh - 1);
    const uint8_t* row0 = src + size_t{y0} * sw * 4;
    const uint8_t* row1 = src + size_t{y1} * sw * 4;
    for (uint32_t x = 0; x < dw; x += 4) {
      const uint32_t lanes = std::min<uint32_t>(4, dw - x);
      const uint8_t* p[4][4] = {};
      #pragma GCC unroll 4
      for (uint32_t j = 0; j < 4; ++j) {
        const uint32_t xj = x + std::min(j, lanes - 1);
        const uint32_t x0 = std::min(2 * xj, sw - 1), x1 = std::min(2 * xj + 1, sw - 1);
        p[0][j] = row0 + size_t{x0} * 4;
        p[1][j] = row0 + size_t{x1} * 4;
        p[2][j] = row1 + size_t{x0} * 4;
        p[3][j] = row1 + size_t{x1} * 4;
      }
      auto gather = [&p](const std::array<float, 256>& table, int k, int c) {
        return Float4{table[p[k][0][c]], table[p[k][1][c]], table[p[k][2][c]], table[p[k][3][c]]};
      };
      std::array<Float4, 4> a{};
      #pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) a[k] = gather(to_alpha, k, 3);
      Float4 total = zero;
      #pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) total += a[k];
      const auto weighted = total > 0.0f;
      std::array<Float4, 3> v{};
      #pragma GCC unroll 3
      for (int c = 0; c < 3; ++c) {
        std::array<Float4, 4> lin{};
        #pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) lin[k] = gather(to_linear, k, c);
        Float4 sum = zero, plain = zero;
        #pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
          sum += a[k] * lin[k];
          plain += lin[k];
        }
        // Lanes without alpha divide by zero here; their result is the plain mean.
        v[c] = weighted ? sum / total : plain * 0.25f;
      }
      Float4 alpha = total * 0.25f * 255.0f + 0.5f;
      alpha = alpha < 0.0f ? zero : alpha;
      alpha = alpha > 255.0f ? Float4{255.0f, 255.0f, 255.0f, 255.0f} : alpha;
      for (uint32_t j = 0; j < lanes; ++j) {
        uint8_t* out = dst + (size_t{y} * dw + x + j) * 4;
        #pragma GCC unroll 3
        for (int c = 0; c < 3; ++c) out[c] = encoder.encode(v[c][j]);
        out[3] = static_cast<uint8_t>(alpha[j]);
      }
    }
  }
}

struct Regions {
  uint32_t across;
  uint32_t down;
};

Regions regions_of(LevelSize s) {
  return {std::min<uint32_t>(std::max<uint32_t>(s.width / 8, 1), 4),
          std::min<uint32_t>(std::max<uint32_t>(s.height / 8, 1), 4)};
}

uint32_t region_of(LevelSize s, Regions r, uint32_t x, uint32_t y) {
  const uint32_t row = static_cast<uint32_t>(uint64_t{y} * r.down / s.height);
  const uint32_t col = static_cast<uint32_t>(uint64_t{x} * r.across / s.width);
  return row * r.across + col;
}

constexpr std::array<uint32_t, 16> kDither = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};

// Keeps level 0's share of texels passing the alpha test in every region of every smaller level:
// per region a threshold on the dithered alpha picks how many texels pass, and alphas are
// remapped around the cutoff so exactly those do.
void keep_cutout_coverage(std::vector<uint8_t>& chain, const std::vector<size_t>& offsets, uint32_t width,
                          uint32_t height, uint32_t levels, float cutoff) {
  const int thr = std::clamp(static_cast<int>(std::round(cutoff * 255.0f)), 1, 255);
  const uint32_t longest = std::max(width, height);
  if (longest >= 4) {
    for (uint32_t l = levels - 1; l-- > 1;) {
      const LevelSize s = level_size(width, height, l), n = level_size(width, height, l + 1);
      uint8_t* level = chain.data() + offsets[l];
      const uint8_t* next = chain.data() + offsets[l + 1];
      for (uint32_t y = 0; y < s.height; ++y) {
        for (uint32_t x = 0; x < s.width; ++x) {
          uint8_t* t = level + (size_t{y} * s.width + x) * 4;
          if (t[3] != 0) continue;
          const uint32_t nx = std::min(x / 2, n.width - 1), ny = std::min(y / 2, n.height - 1);
          const uint8_t* src = next + (size_t{ny} * n.width + nx) * 4;
          t[0] = src[0];
          t[1] = src[1];
          t[2] = src[2];
        }
      }
    }
  }
  if (longest < 2) return;

  const LevelSize s0 = level_size(width, height, 0);
  const Regions r0 = regions_of(s0);
  std::vector<uint64_t> passing0(size_t{r0.across} * r0.down, 0), total0(passing0.size(), 0);
  for (uint32_t y = 0; y < s0.height; ++y) {
    for (uint32_t x = 0; x < s0.width; ++x) {
      const uint32_t region = region_of(s0, r0, x, y);
      ++total0[region];
      if (chain[(size_t{y} * s0.width + x) * 4 + 3] >= thr) ++passing0[region];
    }
  }

  for (uint32_t l = 1; l < levels; ++l) {
    const LevelSize s = level_size(width, height, l);
    const Regions r = regions_of(s);
    const size_t region_count = size_t{r.across} * r.down;
    std::vector<uint64_t> passing(region_count, 0), total(region_count, 0), texels(region_count, 0);
    for (uint32_t row0 = 0; row0 < r0.down; ++row0) {
      for (uint32_t col0 = 0; col0 < r0.across; ++col0) {
        const uint32_t target = (row0 * r.down / r0.down) * r.across + col0 * r.across / r0.across;
        passing[target] += passing0[row0 * r0.across + col0];
        total[target] += total0[row0 * r0.across + col0];
      }
    }
    uint8_t* level = chain.data() + offsets[l];
    std::vector<uint32_t> histogram(region_count * 4096, 0);
    for (uint32_t y = 0; y < s.height; ++y) {
      for (uint32_t x = 0; x < s.width; ++x) {
        const uint32_t region = region_of(s, r, x, y);
        const uint32_t key = uint32_t{level[(size_t{y} * s.width + x) * 4 + 3]} * 16 + kDither[(y % 4) * 4 + x % 4];
        ++histogram[region * 4096 + key];
        ++texels[region];
      }
    }
    std::vector<uint32_t> threshold(region_count, 4096);
    for (size_t region = 0; region < region_count; ++region) {
      const double share = static_cast<double>(passing[region]) / static_cast<double>(std::max<uint64_t>(total[region], 1));
      const auto want = static_cast<uint64_t>(std::round(share * static_cast<double>(texels[region])));
      if (want == 0) continue;
      uint32_t t = 16;
      uint64_t incl = 0;
      for (uint32_t b = 4095; b >= 16; --b) {
        const uint64_t before = incl;
        incl += histogram[region * 4096 + b];
        if (incl >= want) {
          // The nearer of the two counts wins; a tie takes the smaller count (b + 1).
          t = (before == 0 || want - before > incl - want) ? b : b + 1;
          break;
        }
      }
      threshold[region] = t;
    }
    for (uint32_t y = 0; y < s.height; ++y) {
      for (uint32_t x = 0; x < s.width; ++x) {
        uint8_t* alpha = level + (size_t{y} * s.width + x) * 4 + 3;
        const uint32_t a = *alpha;
        const uint32_t key = a * 16 + kDither[(y % 4) * 4 + x % 4];
        const uint32_t t = threshold[region_of(s, r, x, y)];
        uint32_t out;
        if (a == t / 16) {
          out = key >= t ? 255 : 0;
        } else {
          const uint32_t big_t = (t + 15) / 16;
          const auto th = static_cast<uint32_t>(thr);
          if (a >= big_t) {
            out = big_t >= 255 ? 255 : th + ((a - big_t) * (255 - th)) / (255 - big_t);
          } else {
            out = (a * th) / big_t;
          }
        }
        *alpha = static_cast<uint8_t>(out);
      }
    }
  }
}

// Compresses one level into `out`, on worker threads when it has 256 blocks or more.
void compress_level(BlockFormat format, LevelSize s, std::span<const uint8_t> texels, std::span<uint8_t> out) {
  const uint64_t bw = (s.width + 3) / 4, bh = (s.height + 3) / 4;
  const LevelWorkPlan plan = plan_level_work(bw, bh, sys::processor_count());
  if (plan.workers == 1) {
    encode_blocks(format, s.width, s.height, texels, 0, out);
    return;
  }
  const size_t size = block_bytes(format);
  std::vector<sys::NamedThread> running;
  running.reserve(plan.threads);
  for (uint64_t i = 0; i < plan.threads; ++i) {
    const uint64_t first = i * plan.rows_per_thread * bw * size;
    const uint64_t length = std::min<uint64_t>(plan.rows_per_thread, bh - i * plan.rows_per_thread) * bw * size;
    EncodeRowsTask task{texels, out.subspan(first, length), s.width, s.height, i, plan.rows_per_thread, format};
    running.emplace_back("moltravine-bc-encode", 0, task);
  }
  for (auto& thread : running) thread.join();
}

}  // namespace

std::string BcError::message() const {
  std::string text;
  switch (kind) {
    case BcErrorKind::NoTexels:
      text = base::format("a {}×{} texture has no texels", width, height);
      break;
    case BcErrorKind::LevelBytes:
      text = base::format("a {}×{} RGBA8 level has {} bytes, not {}", width, height, expected_bytes, actual_bytes);
      break;
    case BcErrorKind::LevelCount:
      text = base::format("a {}×{} texture has 1 to {} mip levels, not {}", width, height, max_levels, levels);
      break;
  }
  return name.empty() ? text : base::format("{}: {}", name, text);
}

LevelWorkPlan plan_level_work(uint64_t block_columns, uint64_t block_rows, uint64_t processors) {
  LevelWorkPlan plan;
  plan.workers = block_columns * block_rows < 256 ? 1 : std::min<uint64_t>(std::max<uint64_t>(processors, 1), block_rows);
  plan.rows_per_thread = (block_rows + plan.workers - 1) / plan.workers;
  plan.threads = plan.rows_per_thread == 0 ? 1 : (block_rows + plan.rows_per_thread - 1) / plan.rows_per_thread;
  return plan;
}

uint32_t mip_level_count(uint32_t width, uint32_t height) {
  const uint32_t longest = std::max(width, height);
  return longest == 0 ? 0 : static_cast<uint32_t>(std::bit_width(longest));
}

std::expected<uint64_t, BcError> mip_chain_size(uint32_t width, uint32_t height, uint32_t levels) {
  if (width == 0 || height == 0) {
    BcError e;
    e.kind = BcErrorKind::NoTexels;
    e.width = width;
    e.height = height;
    return std::unexpected(e);
  }
  const uint32_t max_levels = mip_level_count(width, height);
  if (levels == 0 || levels > max_levels) {
    BcError e;
    e.kind = BcErrorKind::LevelCount;
    e.width = width;
    e.height = height;
    e.max_levels = max_levels;
    e.levels = levels;
    return std::unexpected(e);
  }
  uint64_t size = 0;
  for (uint32_t l = 0; l < levels; ++l) {
    const LevelSize s = level_size(width, height, l);
    size += uint64_t{s.width} * s.height * 4;
  }
  return size;
}

std::vector<uint8_t> build_mip_chain(uint32_t width, uint32_t height, std::span<const uint8_t> pixels,
                                     TextureMode mode, float cutoff) {
  const uint32_t levels = mip_level_count(width, height);
  std::vector<uint8_t> chain;
  chain.reserve(mip_chain_size(width, height, levels).value_or(0));
  std::vector<size_t> offsets(levels, 0);
  chain.assign(pixels.begin(), pixels.end());
  {
    const std::array<float, 256> to_linear = srgb_to_linear_table();
    for (uint32_t l = 1; l < levels; ++l) {
      const LevelSize src = level_size(width, height, l - 1), dst = level_size(width, height, l);
      offsets[l] = chain.size();
      chain.resize(chain.size() + size_t{dst.width} * dst.height * 4);
      filter_level(chain.data() + offsets[l - 1], src.width, src.height, chain.data() + offsets[l], dst.width,
                   dst.height, to_linear);
    }
  }
  if (mode == TextureMode::Cutout && cutoff > 0.0f) keep_cutout_coverage(chain, offsets, width, height, levels, cutoff);
  return chain;
}

std::expected<std::vector<uint8_t>, BcError> encode_mip_chain(std::string_view name, uint32_t width,
                                                              uint32_t height, std::span<const uint8_t> pixels,
                                                              TextureMode mode, float cutoff) {
  BcError error;
  error.name = std::string(name);
  error.width = width;
  error.height = height;
  if (width == 0 || height == 0) {
    error.kind = BcErrorKind::NoTexels;
    return std::unexpected(error);
  }
  const uint64_t expected_bytes = uint64_t{width} * height * 4;
  if (pixels.size() != expected_bytes) {
    error.kind = BcErrorKind::LevelBytes;
    error.expected_bytes = expected_bytes;
    error.actual_bytes = pixels.size();
    return std::unexpected(error);
  }
  const uint32_t levels = mip_level_count(width, height);

  std::vector<uint8_t> chain = build_mip_chain(width, height, pixels, mode, cutoff);
  std::vector<size_t> offsets(levels, 0);
  for (uint32_t l = 1; l < levels; ++l) {
    const LevelSize above = level_size(width, height, l - 1);
    offsets[l] = offsets[l - 1] + size_t{above.width} * above.height * 4;
  }
  const BlockFormat format = mode == TextureMode::NormalBc5 ? BlockFormat::BC5 : BlockFormat::BC7;
  uint64_t output_size = 0;
  for (uint32_t l = 0; l < levels; ++l) {
    const LevelSize s = level_size(width, height, l);
    output_size += uint64_t{(s.width + 3) / 4} * ((s.height + 3) / 4) * 16;
  }
  std::vector<uint8_t> output;
  output.reserve(output_size);
  for (uint32_t l = 0; l < levels; ++l) {
    const LevelSize s = level_size(width, height, l);
    const size_t start = output.size();
    output.resize(start + size_t{(s.width + 3) / 4} * ((s.height + 3) / 4) * 16, 0);
    const std::span<const uint8_t> texels(chain.data() + offsets[l], size_t{s.width} * s.height * 4);
    compress_level(format, s, texels, std::span<uint8_t>(output).subspan(start));
  }
  return output;
}

}  // namespace moltravine::bc
