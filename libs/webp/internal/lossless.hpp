#pragma once
// The lossless (VP8L) bitstream: bit reader, prefix-code tables, entropy-coded images, the four
// transforms and the resumable decoder that ties them together. Used for VP8L image chunks and for
// the compressed payload of ALPH chunks (headerless streams).
//
// The decoder produces 32-bit ARGB values (alpha in bits 24-31, then red, green, blue). It spends
// work units from the caller's counter: 1 per header field group, the alphabet size per prefix
// code, 1 per literal or cached pixel, the length per backward reference and the row width per
// undone transform row. Every large buffer is charged to the caller's WorkBudget first.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "webp/webp.hpp"

namespace moltravine::webp {

struct Vp8lBitReader {
  base::SharedBytes input;
  const std::uint8_t* data = nullptr;  // first byte of the stream
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::uint64_t window = 0;
  std::uint64_t position = 0;
  std::uint32_t bit_pos = 0;
  bool end_of_stream = false;

  void init(base::SharedBytes in, std::uint64_t stream_start, std::uint64_t stream_length);

  void shift_bytes() {
    while (bit_pos >= 8 && position < length) {
      window = (window >> 8) | (std::uint64_t(data[position]) << 56);
      ++position;
      bit_pos -= 8;
    }
    if (position == length && bit_pos > 64) {
      end_of_stream = true;
      bit_pos = 0;
    }
  }
  // Bits past the end read as the window holds them; once at the end, as 0.
  std::uint32_t read_bits(unsigned n) {
    if (end_of_stream) return 0;
    std::uint32_t v = static_cast<std::uint32_t>(window >> (bit_pos & 63)) & ((1u << n) - 1);
    bit_pos += n;
    shift_bytes();
    return v;
  }
  void fill_window() {
    if (bit_pos >= 32) shift_bytes();
  }
  std::uint32_t peek() const { return static_cast<std::uint32_t>(window >> (bit_pos & 63)); }
  // At the end, or would be at the next refill.
  bool at_end() const { return end_of_stream || (position == length && bit_pos > 64); }
};

struct PrefixTableEntry {
  std::uint16_t value;
  std::uint8_t length;
  std::uint8_t pad = 0;
};

struct PrefixCode {
  std::uint16_t kind = 2;  // 0 table, 1 single symbol, 2 invalid
  std::uint16_t symbol = 0;
  std::uint32_t offset = 0;
  std::uint8_t root_width = 0;
};

inline std::uint16_t read_symbol(Vp8lBitReader& br, const PrefixTableEntry* table, const PrefixCode& code) {
  std::uint32_t bits = br.peek();
  const PrefixTableEntry* e = table + code.offset + (bits & ((1u << code.root_width) - 1));
  if (e->length <= 8) {
    br.bit_pos += e->length;
    return e->value;
  }
  br.bit_pos += 8;
  bits = br.peek();
  const PrefixTableEntry* e2 = table + code.offset + e->value + (bits & ((1u << (e->length - 8)) - 1));
  br.bit_pos += e2->length;
  return e2->value;
}

// Builds the table of a canonical prefix code from `lengths[0..n)` and appends it to `table`.
// Returns kind 2 (invalid) for no symbol or lengths that are over-subscribed or incomplete.
// With a budget, 4 bytes per entry of added capacity are charged.
std::expected<PrefixCode, WebpError> build_huffman_table(const std::uint8_t* lengths, std::uint32_t n,
                                                         std::vector<PrefixTableEntry>& table,
                                                         unsigned root_limit, WorkBudget* budget);

struct PrefixCodeGroup {
  PrefixCode codes[5];  // green, red, blue, alpha, distance
};

struct EntropyImageDecoder {
  enum class State : std::uint8_t { ColorCache, MetaPrefix, MetaImage, PrefixCodes, Pixels, Done };

  std::vector<std::uint32_t> color_cache;
  std::vector<std::uint32_t> meta_image;
  std::vector<PrefixCodeGroup> groups;
  std::vector<PrefixTableEntry> table;
  std::vector<PrefixTableEntry> discard_table;
  std::vector<std::uint8_t> code_lengths;
  std::vector<std::uint32_t> pixels;
  std::optional<std::vector<std::uint32_t>> group_remap;
  std::uint64_t width = 0, height = 0;
  std::uint64_t meta_width = 0;
  std::unique_ptr<EntropyImageDecoder> meta_decoder;
  std::uint64_t group_count = 1;
  std::uint64_t current_group = 0;
  std::uint64_t current_code = 0;
  std::uint64_t pixels_decoded = 0;
  std::uint64_t total_pixels = 0;
  PrefixCodeGroup group_under_construction;
  std::uint32_t cache_bits = 0;
  std::uint32_t meta_bits = 0;
  bool meta_allowed = false;
  bool green_only = false;
  bool green_only_allowed = false;
  State state = State::ColorCache;
};

EntropyImageDecoder entropy_image_new(std::uint64_t width, std::uint64_t height, bool meta_allowed,
                                      bool green_only_allowed);
std::expected<bool, WebpError> decode_entropy_image(EntropyImageDecoder& d, Vp8lBitReader& br, std::uint64_t& units,
                                                    WorkBudget& budget);
void refund_entropy_image(EntropyImageDecoder& d, WorkBudget& budget);

struct Vp8lTransform {
  std::vector<std::uint32_t> data;
  std::uint64_t xsize = 0;
  std::uint32_t bits = 0;
  std::uint8_t kind = 0;  // 0 predictor, 1 colour, 2 subtract green, 3 colour indexing
};

struct Vp8lDecoder {
  enum class State : std::uint8_t { Header, TransformHeaders, TransformImage, MainImage, InverseTransforms, Done };
  struct Pending {
    std::uint64_t xsize;
    std::uint32_t bits;
    std::uint8_t kind;
    EntropyImageDecoder decoder;
  };

  std::vector<Vp8lTransform> transforms;
  std::vector<std::uint32_t> pixels;
  std::vector<std::uint32_t> color_indexing_source;
  std::optional<Pending> pending;
  std::optional<EntropyImageDecoder> main_decoder;
  Vp8lBitReader reader;
  std::uint64_t height = 0;
  std::uint64_t width = 0;
  std::uint64_t full_width = 0;
  std::uint64_t transforms_left = 0;
  std::uint64_t row = 0;
  bool headerless = false;
  State state = State::Header;
  std::uint8_t kinds_seen = 0;
};

// Over the stream [start, start + length) of `input`. Not headerless: the stream is a VP8L chunk
// payload, whose header gives the size. Headerless: an ALPH payload after its header byte.
std::expected<std::unique_ptr<Vp8lDecoder>, WebpError> vp8l_decoder_new(base::SharedBytes input, std::uint64_t start,
                                                                        std::uint64_t length, bool headerless,
                                                                        std::uint64_t width = 0,
                                                                        std::uint64_t height = 0);

// Advances; true once `pixels` holds width x height ARGB values.
std::expected<bool, WebpError> decode_vp8l(Vp8lDecoder& d, std::uint64_t& units, WorkBudget& budget);

}  // namespace moltravine::webp
