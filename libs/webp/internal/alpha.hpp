#pragma once
// The ALPH chunk of a lossy frame: raw or lossless-compressed alpha values, unfiltered row by row
// into a plane of width x height bytes.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "base/bytes.hpp"
#include "webp/internal/lossless.hpp"
#include "webp/webp.hpp"

namespace moltravine::webp {

struct AlphaDecoder {
  std::vector<std::uint8_t> row_buffer;
  std::vector<std::uint8_t> plane;
  std::unique_ptr<Vp8lDecoder> lossless;
  bool lossless_finished = false;
  base::SharedBytes input;
  std::uint64_t width = 0, height = 0;
  std::uint64_t raw_start = 0;
  std::uint64_t row = 0;
  std::uint8_t filtering = 0;  // 0 none, 1 horizontal, 2 vertical, 3 gradient
};

// Over the ALPH payload [start, end) of a frame of `width` x `height` pixels.
std::expected<std::unique_ptr<AlphaDecoder>, WebpError> alpha_decoder_new(base::SharedBytes input, std::uint64_t start,
                                                                          std::uint64_t end, std::uint64_t width,
                                                                          std::uint64_t height, WorkBudget& budget);

// Advances; true once the plane is complete.
std::expected<bool, WebpError> alpha_decoder_step(AlphaDecoder& a, std::uint64_t& units, WorkBudget& budget);

}  // namespace moltravine::webp
