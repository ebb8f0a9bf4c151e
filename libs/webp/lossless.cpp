/*
 * Decodes VP8L streams in resumable steps: a bit reader over the shared input, two-level lookup
 * tables for canonical prefix codes, the entropy-coded image decoder, the inverse transforms and
 * the top-level state machine. decode_vp8l reads the header, then alternates between transform
 * headers and transform sub-images, each sub-image with its own EntropyImageDecoder. It then
 * decodes the main image and undoes the transforms row by row, the last one read first. Every
 * stage returns false when the caller's units run out and continues on the next call from the
 * state kept in the decoder structs. Buffers are charged to the WorkBudget before they are
 * reserved and refunded when an entropy image is finished.
 */
#include "webp/internal/lossless.hpp"

#include <algorithm>
#include <cstring>

#include "base/bytes.hpp"
#include "base/endian.hpp"
#include "webp/internal/decoder_helpers.hpp"

namespace moltravine::webp {

using detail::fail;
using detail::lossless_error;
using detail::mul_sat;
using detail::spend;

// ---------------------------------------------------------------------------------------------
// Bit reader and prefix-code tables

void Vp8lBitReader::init(base::SharedBytes in, std::uint64_t stream_start, std::uint64_t stream_length) {
  // The reader keeps its own reference to the input, so `data` points into bytes it holds; `start`
  // must lie inside the input.
  input = std::move(in);
  start = stream_start;
  length = stream_length;
  data = input->data() + start;
  window = 0;
  // Preloads up to 8 bytes little-endian, so the first byte sits in the low bits and bits are read
  // from bit 0 upward. A stream shorter than 8 bytes leaves the high bytes zero and `position`
  // equal to `length` at once.
  const std::uint64_t first = std::min<std::uint64_t>(8, length);
  for (std::uint64_t i = 0; i < first; ++i) window |= std::uint64_t(data[i]) << (8 * i);
  position = first;
  bit_pos = 0;
  end_of_stream = false;
}

namespace {

// Mirrors the low `length` bits. Canonical codes are assigned most significant bit first, but the
// stream is read from the least significant bit, so table indexes use the reversed code. Example:
// 0b011 with length 3 becomes 0b110.
std::uint32_t reverse_bits(std::uint32_t code, unsigned length) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < length; ++i) r |= ((code >> i) & 1u) << (length - 1 - i);
  return r;
}

// Makes room for `needed` more entries: at least doubling, charged per added entry.
std::expected<void, WebpError> grow_table(std::vector<PrefixTableEntry>& table, std::uint64_t needed,
                                          WorkBudget* budget) {
  const std::uint64_t old_capacity = table.capacity();
  // If the spare capacity already covers the request, nothing is charged, so repeated builds into
  // one vector pay only when it has to grow.
  if (old_capacity - table.size() >= needed) return {};
  // Example: capacity 100, size 90 and 20 needed give max(110, 200) = 200 entries; the 100 added
  // entries are charged as 400 bytes.
  const std::uint64_t new_capacity = std::max<std::uint64_t>(table.size() + needed, 2 * old_capacity);
  if (budget) {
    if (auto r = budget->charge((new_capacity - old_capacity) * 4); !r) return r;
  }
  try {
    table.reserve(new_capacity);
  } catch (const std::bad_alloc&) {
    return fail(WebpErrorKind::Allocation);
  } catch (const std::length_error&) {
    return fail(WebpErrorKind::Allocation);
  }
  return {};
}

}  // namespace

std::expected<PrefixCode, WebpError> build_huffman_table(const std::uint8_t* lengths, std::uint32_t n,
                                                         std::vector<PrefixTableEntry>& table,
                                                         unsigned root_limit, WorkBudget* budget) {
  // Histogram of code lengths. Every length must be below 16, which holds for lengths taken from
  // code-length symbols 0..15 and from the 3-bit fields of the code-length code.
  std::uint32_t count[16] = {};
  for (std::uint32_t i = 0; i < n; ++i) ++count[lengths[i]];
  const std::uint32_t used = n - count[0];
  // With no symbol at all this returns the default PrefixCode, kind 2, which every caller turns
  // into an error.
  if (used == 0) return PrefixCode{};
  // A single used symbol costs no bits. One entry is appended, and root_width 0 makes
  // read_symbol's mask 0, so it returns `s` and advances by the entry's length 0. The symbol's own
  // length value is ignored.
  if (used == 1) {
    std::uint16_t s = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (lengths[i] != 0) s = static_cast<std::uint16_t>(i);
    }
    if (auto r = grow_table(table, 1, budget); !r) return std::unexpected(r.error());
    const auto offset = static_cast<std::uint32_t>(table.size());
    table.push_back({s, 0});
    return PrefixCode{1, s, offset, 0};
  }
  // Kraft check: `open` counts the unassigned codes at each length, starting with 2 at length 1
  // and doubling per level. A negative count means over-subscribed; a nonzero count after length
  // 15 means incomplete. Example: lengths {1, 2, 2} leave 2 - 1 = 1, then 2 * 1 - 2 = 0, so the
  // code is accepted.
  int open = 2 - static_cast<int>(count[1]);
  if (open < 0) return PrefixCode{};
  for (unsigned len = 2; len <= 15; ++len) {
    open = 2 * open - static_cast<int>(count[len]);
    if (open < 0) return PrefixCode{};
  }
  if (open != 0) return PrefixCode{};

  unsigned longest = 0;
  for (unsigned len = 1; len <= 15; ++len) {
    if (count[len]) longest = len;
  }
  // Root width is the longest code if it fits, else `root_limit`. Callers pass 7 or 8, so there
  // are at most 256 root slots, the size of `noted`. A second level arises only with codes longer
  // than 8 bits, when b is 8, which matches read_symbol skipping exactly 8 bits before its second
  // lookup.
  const unsigned b = std::min(root_limit, longest);
  std::uint32_t next[16] = {};
  // First canonical code of each length: next[1] = 0, and each length starts after the codes of
  // the previous length, doubled. Example: one code of length 1 and two of length 2 give next[2] =
  // 2, so the length-2 codes are 10 and 11.
  for (unsigned len = 2; len <= 15; ++len) next[len] = 2 * (next[len - 1] + count[len - 1]);

  // Reversed codes, in symbol order.
  std::vector<std::uint32_t> reversed(n);
  std::uint8_t noted[256] = {};
  // Within each length, codes are assigned in symbol order, as canonical codes require. For each
  // root slot, `noted` keeps the longest code that overflows it, which sets the size of that
  // slot's second-level table.
  for (std::uint32_t s = 0; s < n; ++s) {
    const unsigned len = lengths[s];
    if (!len) continue;
    reversed[s] = reverse_bits(next[len]++, len);
    if (len > b) {
      const std::uint32_t r = reversed[s] & ((1u << b) - 1);
      noted[r] = std::max<std::uint8_t>(noted[r], static_cast<std::uint8_t>(len));
    }
  }
  // Exact entry count for this code: the full root plus one second-level table of 2^(noted - b)
  // entries per overflowing slot. The single grow_table call therefore covers every resize below.
  std::uint64_t needed = 1ull << b;
  for (std::uint32_t r = 0; r < (1u << b); ++r) {
    if (noted[r]) needed += 1ull << (noted[r] - b);
  }
  if (auto r = grow_table(table, needed, budget); !r) return std::unexpected(r.error());
  const std::size_t base = table.size();
  // Root slots start as {0, 0}. For a complete code each slot ends up either a leaf or a pointer
  // to a second-level table.
  table.resize(base + (std::size_t(1) << b), PrefixTableEntry{0, 0});
  for (std::uint32_t r = 0; r < (1u << b); ++r) {
    if (!noted[r]) continue;
    // A pointer slot: `value` is the second-level table's offset from `base` and `length` is the
    // longest code length, above 8, which is how read_symbol tells it from a leaf. Each table is
    // appended right after the previous one.
    table[base + r] = {static_cast<std::uint16_t>(table.size() - base), noted[r]};
    table.resize(table.size() + (std::size_t(1) << (noted[r] - b)), PrefixTableEntry{0, 0});
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    const unsigned len = lengths[s];
    if (!len) continue;
    const std::uint32_t c = reversed[s];
    if (len <= b) {
      // A short code owns every root slot whose low `len` bits equal its reversed code, since the
      // bits above it belong to the next symbol. Example: b = 3, len 2 and c = 1 fill slots 1 and
      // 5.
      for (std::uint32_t r = c; r < (1u << b); r += 1u << len) {
        table[base + r] = {static_cast<std::uint16_t>(s), static_cast<std::uint8_t>(len)};
      }
    } else {
      // A long code goes into the second-level table of its root slot, indexed by its bits above
      // the root. It is repeated every 2^(len - b) entries when shorter than the longest code
      // sharing the slot, and its stored length counts only the bits past the root.
      const PrefixTableEntry root = table[base + (c & ((1u << b) - 1))];
      const std::size_t second = base + root.value;
      const std::uint32_t size = 1u << (root.length - b);
      for (std::uint32_t j = c >> b; j < size; j += 1u << (len - b)) {
        table[second + j] = {static_cast<std::uint16_t>(s), static_cast<std::uint8_t>(len - b)};
      }
    }
  }
  // Kind 0, a table code. It is located by an offset into the shared vector rather than a pointer,
  // so later growth of the vector leaves it usable.
  return PrefixCode{0, 0, static_cast<std::uint32_t>(base), static_cast<std::uint8_t>(b)};
}

// ---------------------------------------------------------------------------------------------
// Entropy-coded image

namespace {

// The order in which the 3-bit lengths of the code-length code are sent; lengths that are not sent
// stay 0.
constexpr std::uint8_t kCodeLengthOrder[19] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// (dx, dy) of the 120 short distance codes, nearest neighbourhood first.
constexpr std::int8_t kDistanceMap[120][2] = {
    {0, 1},  {1, 0},  {1, 1},  {-1, 1}, {0, 2},  {2, 0},  {1, 2},  {-1, 2}, {2, 1},  {-2, 1}, {2, 2},  {-2, 2},
    {0, 3},  {3, 0},  {1, 3},  {-1, 3}, {3, 1},  {-3, 1}, {2, 3},  {-2, 3}, {3, 2},  {-3, 2}, {0, 4},  {4, 0},
    {1, 4},  {-1, 4}, {4, 1},  {-4, 1}, {3, 3},  {-3, 3}, {2, 4},  {-2, 4}, {4, 2},  {-4, 2}, {0, 5},  {3, 4},
    {-3, 4}, {4, 3},  {-4, 3}, {5, 0},  {1, 5},  {-1, 5}, {5, 1},  {-5, 1}, {2, 5},  {-2, 5}, {5, 2},  {-5, 2},
    {4, 4},  {-4, 4}, {3, 5},  {-3, 5}, {5, 3},  {-5, 3}, {0, 6},  {6, 0},  {1, 6},  {-1, 6}, {6, 1},  {-6, 1},
    {2, 6},  {-2, 6}, {6, 2},  {-6, 2}, {4, 5},  {-4, 5}, {5, 4},  {-5, 4}, {3, 6},  {-3, 6}, {6, 3},  {-6, 3},
    {0, 7},  {7, 0},  {1, 7},  {-1, 7}, {5, 5},  {-5, 5}, {7, 1},  {-7, 1}, {4, 6},  {-4, 6}, {6, 4},  {-6, 4},
    {2, 7},  {-2, 7}, {7, 2},  {-7, 2}, {3, 7},  {-3, 7}, {7, 3},  {-7, 3}, {5, 6},  {-5, 6}, {6, 5},  {-6, 5},
    {8, 0},  {4, 7},  {-4, 7}, {7, 4},  {-7, 4}, {8, 1},  {8, 2},  {6, 6},  {-6, 6}, {8, 3},  {5, 7},  {-5, 7},
    {7, 5},  {-7, 5}, {8, 4},  {6, 7},  {-6, 7}, {7, 6},  {-7, 6}, {8, 5},  {7, 7},  {-7, 7}, {8, 6},  {8, 7}};

// Value of an LZ77 length or distance prefix. Prefixes 0..3 stand for 1..4; larger ones stand for
// a range whose low part is read as extra bits. Example: prefix 4 reads one bit for 5 or 6, and
// prefix 5 reads one bit for 7 or 8.
std::uint32_t prefix_value(std::uint32_t prefix, Vp8lBitReader& br) {
  if (prefix < 4) return prefix + 1;
  const unsigned extra = (prefix - 2) >> 1;
  return ((2 + (prefix & 1)) << extra) + br.read_bits(extra) + 1;
}

// Codes above 120 are plain distances plus 120. Codes 1..120 are neighbourhood offsets turned into
// a linear distance. Example: at width 100, code 1 is (0, 1), the pixel above, distance 100, and
// code 4 is (-1, 1), distance 99. A result below 1, such as (-1, 1) at width 1, becomes 1.
std::uint64_t plane_distance(std::uint64_t width, std::uint32_t code) {
  if (code > 120) return code - 120;
  const std::int64_t dx = kDistanceMap[code - 1][0];
  const std::int64_t dy = kDistanceMap[code - 1][1];
  const std::int64_t d = dy * static_cast<std::int64_t>(width) + dx;
  return d < 1 ? 1 : static_cast<std::uint64_t>(d);
}

// Alphabet of code `code` within a group. Green holds 256 literals, 24 length prefixes and one
// symbol per cache entry; distance (code 4) has 40 prefixes; red, blue and alpha have 256 each.
// Example: cache_bits 4 gives 280 + 16 = 296.
std::uint32_t alphabet_size(std::uint64_t code, std::uint32_t cache_bits) {
  switch (code) {
    case 0: return 280 + (cache_bits ? (1u << cache_bits) : 0);
    case 4: return 40;
    default: return 256;
  }
}

// Reads the code lengths of one prefix code into `d.code_lengths`.
std::expected<void, WebpError> read_code_lengths(EntropyImageDecoder& d, Vp8lBitReader& br, std::uint32_t alphabet) {
  // Lengths are reset first, so symbols the stream never reaches keep length 0.
  d.code_lengths.assign(alphabet, 0);
  // Simple code: one or two symbols of length 1. The first symbol takes 1 or 8 bits, the second
  // always 8. A symbol outside the alphabet is dropped, and two equal symbols leave one length
  // set, so the build then sees a single-symbol code.
  if (br.read_bits(1)) {
    const std::uint32_t symbols = br.read_bits(1) + 1;
    const std::uint32_t first_bits = br.read_bits(1) ? 8 : 1;
    const std::uint32_t s0 = br.read_bits(first_bits);
    if (s0 < alphabet) d.code_lengths[s0] = 1;
    if (symbols == 2) {
      const std::uint32_t s1 = br.read_bits(8);
      if (s1 < alphabet) d.code_lengths[s1] = 1;
    }
    return {};
  }
  std::uint8_t cl[19] = {};
  // 4..19 lengths of the code-length code are sent in kCodeLengthOrder. Each takes 3 bits, so none
  // exceeds 7.
  const std::uint32_t n = br.read_bits(4) + 4;
  for (std::uint32_t i = 0; i < n; ++i) cl[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(br.read_bits(3));
  std::vector<PrefixTableEntry> cl_table;
  // 2^7 entries hold the whole root table of a code whose lengths are at most 7, so this build
  // never grows the vector and needs no budget.
  cl_table.reserve(128);
  auto cl_code = build_huffman_table(cl, 19, cl_table, 7, nullptr);
  if (!cl_code) return std::unexpected(cl_code.error());
  if (cl_code->kind == 2) return lossless_error("invalid code length code");
  std::uint32_t max_symbol = alphabet;
  // Optional cap on how many code-length symbols are read, each repeat counting once: a value of 2
  // + 2k bits, plus 2. Example: k = 0 reads 2 bits for a cap of 2..5.
  if (br.read_bits(1)) {
    const unsigned k = br.read_bits(3);
    max_symbol = br.read_bits(2 + 2 * k) + 2;
    if (max_symbol > alphabet) return lossless_error("code length count");
  }
  std::uint32_t symbol = 0;
  // `previous` starts at 8 and tracks the last nonzero length, which symbol 16 repeats; zeros
  // never become `previous`.
  std::uint8_t previous = 8;
  while (symbol < alphabet) {
    // Stops once the cap is used up; the remaining lengths stay 0.
    if (max_symbol-- == 0) break;
    // The refill leaves at least 32 unread bits in the window, enough for a symbol of at most 7
    // bits. The repeat counts below use read_bits, which refills by itself.
    br.fill_window();
    const std::uint16_t s = read_symbol(br, cl_table.data(), *cl_code);
    if (s < 16) {
      d.code_lengths[symbol++] = static_cast<std::uint8_t>(s);
      if (s) previous = static_cast<std::uint8_t>(s);
      continue;
    }
    std::uint32_t repeat;
    std::uint8_t value = 0;
    // Symbol 16 repeats the previous nonzero length 3..6 times, 17 writes 3..10 zeros and 18
    // writes 11..138 zeros. A run past the end of the alphabet is an error, not truncated.
    if (s == 16) {
      repeat = 3 + br.read_bits(2);
      value = previous;
    } else if (s == 17) {
      repeat = 3 + br.read_bits(3);
    } else {
      repeat = 11 + br.read_bits(7);
    }
    if (symbol + repeat > alphabet) return lossless_error("code length repeat");
    std::fill_n(d.code_lengths.begin() + symbol, repeat, value);
    symbol += repeat;
  }
  return {};
}

std::expected<void, WebpError> read_prefix_code(EntropyImageDecoder& d, Vp8lBitReader& br, WorkBudget& budget) {
  const std::uint32_t alphabet = alphabet_size(d.current_code, d.cache_bits);
  // With a remap, groups the meta image never uses map to 0xFFFFFFFF. Their codes must still be
  // read to reach the next bits, but they are built into `discard_table`, which is cleared each
  // time and never stored.
  const bool retained = !d.group_remap || (*d.group_remap)[d.current_group] != 0xFFFFFFFFu;
  if (auto r = read_code_lengths(d, br, alphabet); !r) return r;
  // Lengths read past the end of the stream come out as zeros, so truncation is detected here,
  // before any table is built from them.
  if (br.end_of_stream) return lossless_error("truncated");
  std::vector<PrefixTableEntry>& target = retained ? d.table : d.discard_table;
  if (!retained) d.discard_table.clear();
  auto code = build_huffman_table(d.code_lengths.data(), alphabet, target, 8, &budget);
  if (!code) return std::unexpected(code.error());
  // An incomplete or over-subscribed code, or one with no symbol, is an error for each of the five
  // codes.
  if (code->kind == 2) return lossless_error("invalid prefix code");
  if (retained) d.group_under_construction.codes[d.current_code] = *code;
  if (++d.current_code < 5) return {};
  d.current_code = 0;
  if (!d.group_remap) {
    // Without a remap, groups are appended as they are read. Their capacity doubles from 4, and
    // each added slot is charged 60 bytes, the rate at which refund_entropy_image gives it back.
    if (d.groups.size() == d.groups.capacity()) {
      const std::uint64_t old_capacity = d.groups.capacity();
      const std::uint64_t new_capacity = old_capacity == 0 ? 4 : 2 * old_capacity;
      if (auto r = detail::reserve_charged(d.groups, new_capacity, 60 * (new_capacity - old_capacity), budget); !r) {
        return r;
      }
    }
    d.groups.push_back(d.group_under_construction);
  } else if (retained) {
    // With a remap, finish_meta_image already sized `groups` to the distinct count, so a kept
    // group is written at its compacted index.
    d.groups[(*d.group_remap)[d.current_group]] = d.group_under_construction;
  }
  d.group_under_construction = PrefixCodeGroup{};
  if (++d.current_group < d.group_count) return {};

  // All groups read: decide the decoding mode and reserve the image.
  if (d.green_only_allowed && d.cache_bits == 0) {
    bool trivial = true;
    for (const auto& g : d.groups) {
      for (int c = 1; c <= 3; ++c) trivial = trivial && g.codes[c].kind == 1;
    }
    d.green_only = trivial;
  }
  if (d.cache_bits) {
    const std::uint64_t size = 1ull << d.cache_bits;
    // The cache is charged only now, once every code has proved valid. The pixels are reserved
    // here and resized when decoding starts.
    if (auto r = detail::zeroed_charged(d.color_cache, size, 4 * size, budget); !r) return r;
  }
  if (auto r = detail::reserve_charged(d.pixels, d.total_pixels, mul_sat(4, d.total_pixels), budget); !r) return r;
  d.state = EntropyImageDecoder::State::Pixels;
  return {};
}

std::expected<void, WebpError> finish_meta_image(EntropyImageDecoder& d, WorkBudget& budget) {
  // The meta decoder's tables and cache are given back; its pixels move into `meta_image` and stay
  // charged.
  refund_entropy_image(*d.meta_decoder, budget);
  std::vector<std::uint32_t> meta = std::move(d.meta_decoder->pixels);
  std::uint32_t largest = 0;
  for (auto& v : meta) {
    // A block's group index sits in the red and green bytes, bits 8..23. Example: 0x00012300 gives
    // group 0x0123 = 291.
    v = (v >> 8) & 0xFFFF;
    largest = std::max(largest, v);
  }
  d.group_count = std::uint64_t(largest) + 1;
  // Large index ranges are compacted. Distinct indexes are numbered in order of first appearance
  // and `meta_image` is rewritten. Example: {5000, 7, 5000} becomes {0, 1, 0} with 2 stored
  // groups, while all 5001 groups are still read from the stream.
  if (largest > 999 || largest >= d.width * d.height) {
    std::vector<std::uint32_t> remap;
    if (auto r = detail::reserve_charged(remap, d.group_count, 4 * d.group_count, budget); !r) return r;
    remap.assign(d.group_count, 0xFFFFFFFFu);
    std::uint32_t distinct = 0;
    for (auto& v : meta) {
      if (remap[v] == 0xFFFFFFFFu) remap[v] = distinct++;
      v = remap[v];
    }
    if (auto r = detail::reserve_charged(d.groups, distinct, 60ull * distinct, budget); !r) return r;
    d.groups.assign(distinct, PrefixCodeGroup{});
    d.group_remap = std::move(remap);
  }
  d.meta_image = std::move(meta);
  d.meta_decoder.reset();
  return {};
}

inline void cache_insert(std::uint32_t* cache, std::uint32_t shift, std::uint32_t value) {
  // Multiplicative hash that keeps the top cache_bits bits of the 32-bit product, so the index
  // stays below 2^cache_bits. Example: cache_bits 1 gives shift 31 and index 0 or 1.
  cache[(0x1E35A7BDu * value) >> shift] = value;
}

std::expected<bool, WebpError> decode_pixels(EntropyImageDecoder& d, Vp8lBitReader& br, std::uint64_t& units) {
  std::uint32_t* const out = d.pixels.data();
  std::uint64_t p = d.pixels_decoded;
  const std::uint64_t total = d.total_pixels;
  const std::uint64_t width = d.width;
  const bool green_only = d.green_only;
  std::uint32_t* const cache = d.cache_bits ? d.color_cache.data() : nullptr;
  const std::uint32_t cache_shift = 32 - d.cache_bits;
  const std::uint32_t cache_size = d.cache_bits ? (1u << d.cache_bits) : 0;
  const PrefixTableEntry* const table = d.table.data();
  const bool has_meta = !d.meta_image.empty();
  const std::uint32_t meta_bits = d.meta_bits;
  // Resumes from `pixels_decoded`. The position and the current meta group are recomputed from it,
  // so nothing else needs saving between calls.
  std::uint64_t x = p % width, y = p / width;
  const PrefixCodeGroup* group = &d.groups[0];
  // Groups are chosen per block of 2^meta_bits x 2^meta_bits pixels; without a meta image every
  // pixel uses group 0.
  if (has_meta) group = &d.groups[d.meta_image[(y >> meta_bits) * d.meta_width + (x >> meta_bits)]];
  auto truncated = [&]() { return lossless_error("truncated"); };

  while (p < total) {
    // Units are checked before each symbol, so a backward reference is never split across calls.
    if (units == 0) {
      d.pixels_decoded = p;
      return false;
    }
    // Green-only mode fails only once the reader has marked the end of the stream. Full mode fails
    // as soon as the bit position has run past the last byte, checked after green, after alpha and
    // after a distance.
    if (green_only && br.end_of_stream) return truncated();
    // After a refill at most 31 bits are consumed, so two symbols of up to 15 bits stay within the
    // 64-bit window. That is why there is a refill before green and again before blue.
    br.fill_window();
    const std::uint32_t g = read_symbol(br, table, group->codes[0]);
    if (!green_only && br.at_end()) return truncated();
    std::uint64_t advance;
    if (g < 256) {
      --units;
      std::uint32_t value;
      if (green_only) {
        // A green-only pixel carries only green, with alpha 0; the colour-indexing transform reads
        // nothing else.
        value = g << 8;
      } else {
        const std::uint32_t r = read_symbol(br, table, group->codes[1]);
        br.fill_window();
        const std::uint32_t b = read_symbol(br, table, group->codes[2]);
        const std::uint32_t a = read_symbol(br, table, group->codes[3]);
        if (br.at_end()) return truncated();
        value = (a << 24) | (r << 16) | (g << 8) | b;
      }
      out[p] = value;
      if (cache) cache_insert(cache, cache_shift, value);
      advance = 1;
    } else if (g < 280) {
      // Symbols 256..279 are length prefixes; the distance symbol then comes from the group's
      // fifth code.
      const std::uint32_t length = prefix_value(g - 256, br);
      const std::uint32_t dist_symbol = read_symbol(br, table, group->codes[4]);
      br.fill_window();
      const std::uint32_t dist_code = prefix_value(dist_symbol, br);
      if (!green_only && br.at_end()) return truncated();
      const std::uint64_t distance = plane_distance(width, dist_code);
      // The copy must stay inside the image and must not start before pixel 0. Example: at p = 10,
      // distance 11 is refused.
      if (length > total - p || distance > p) return lossless_error("backward reference out of range");
      spend(units, length);
      std::uint32_t* dst = out + p;
      const std::uint32_t* src = dst - distance;
      // An overlapping copy, with distance below length, goes element by element so the copied
      // pixels repeat. Example: distance 1 with length 5 writes the previous pixel five times.
      if (distance >= length) {
        std::memcpy(dst, src, length * sizeof(std::uint32_t));
      } else {
        for (std::uint32_t i = 0; i < length; ++i) dst[i] = src[i];
      }
      // Each copied pixel enters the cache in order, as if it had been decoded as a literal.
      if (cache) {
        for (std::uint32_t i = 0; i < length; ++i) cache_insert(cache, cache_shift, dst[i]);
      }
      advance = length;
    } else {
      const std::uint32_t index = g - 280;
      // Symbols from 280 up index the colour cache. Without a cache, cache_size is 0, so any such
      // symbol is refused.
      if (index >= cache_size) return lossless_error("invalid symbol");
      --units;
      const std::uint32_t value = cache[index];
      out[p] = value;
      cache_insert(cache, cache_shift, value);
      advance = 1;
    }
    p += advance;
    // A backward reference can cross several rows. Example: width 10, x = 8 and advance 25 give x
    // = 33, so y grows by 3 and x becomes 3.
    x += advance;
    if (x >= width) {
      y += x / width;
      x %= width;
    }
    // Skipped once the image is full, where (x, y) could lie past the meta image.
    if (has_meta && p < total) group = &d.groups[d.meta_image[(y >> meta_bits) * d.meta_width + (x >> meta_bits)]];
  }
  d.pixels_decoded = p;
  // The last symbol must not have needed bits past the end of the stream.
  if (!green_only && br.at_end()) return truncated();
  // Buffers needed only while reading codes are freed.
  d.discard_table = {};
  d.code_lengths = {};
  d.state = EntropyImageDecoder::State::Done;
  return true;
}

}  // namespace

EntropyImageDecoder entropy_image_new(std::uint64_t width, std::uint64_t height, bool meta_allowed,
                                      bool green_only_allowed) {
  EntropyImageDecoder d;
  d.width = width;
  d.height = height;
  // total_pixels sets both the reservation in read_prefix_code and the end of decode_pixels.
  d.total_pixels = width * height;
  d.meta_allowed = meta_allowed;
  d.green_only_allowed = green_only_allowed;
  return d;
}

void refund_entropy_image(EntropyImageDecoder& d, WorkBudget& budget) {
  // Refunds at the rates used when charging: 4 bytes per cache, meta or table entry and 60 per
  // group, counted by capacity so growth slack is included. `pixels` is left for the caller to
  // move out.
  std::uint64_t bytes = 4 * (d.color_cache.capacity() + d.meta_image.capacity() + d.table.capacity()) +
                        60 * d.groups.capacity();
  if (d.group_remap) bytes += 4 * d.group_remap->capacity();
  budget.refund(bytes);
  d.color_cache = {};
  d.meta_image = {};
  d.table = {};
  d.groups = {};
  d.group_remap.reset();
}

std::expected<bool, WebpError> decode_entropy_image(EntropyImageDecoder& d, Vp8lBitReader& br, std::uint64_t& units,
                                                    WorkBudget& budget) {
  using State = EntropyImageDecoder::State;
  for (;;) {
    // Loops until the image is done or the units are spent. Each state keeps its progress in `d`,
    // so a later call continues in the same state.
    if (d.state == State::Done) return true;
    if (units == 0) return false;
    switch (d.state) {
      case State::ColorCache: {
        spend(units, 1);
        // A sub-image, where meta is not allowed, must not reach the end of the stream during this
        // bit. The main image checks truncation in MetaPrefix instead.
        const bool began_at_end = br.end_of_stream;
        if (br.read_bits(1)) {
          const std::uint32_t bits = br.read_bits(4);
          // Cache bits must be 1..11, giving 2..2048 entries.
          if (bits < 1 || bits > 11) return lossless_error("color cache size");
          d.cache_bits = bits;
        }
        if ((began_at_end || br.end_of_stream) && !d.meta_allowed) return lossless_error("truncated");
        d.state = d.meta_allowed ? State::MetaPrefix : State::PrefixCodes;
        break;
      }
      case State::MetaPrefix: {
        spend(units, 1);
        if (br.end_of_stream) return lossless_error("truncated");
        if (!br.read_bits(1)) {
          if (br.end_of_stream) return lossless_error("truncated");
          d.state = State::PrefixCodes;
          break;
        }
        // meta_bits is 2..9, and the meta image has one pixel per block, rounded up. Example:
        // width 100 with meta_bits 3 gives 13 columns.
        d.meta_bits = br.read_bits(3) + 2;
        d.meta_width = (d.width + (1ull << d.meta_bits) - 1) >> d.meta_bits;
        const std::uint64_t meta_height = (d.height + (1ull << d.meta_bits) - 1) >> d.meta_bits;
        // The meta image is itself entropy coded, with no meta image of its own and never
        // green-only. It shares the same reader, units and budget.
        d.meta_decoder = std::make_unique<EntropyImageDecoder>(entropy_image_new(d.meta_width, meta_height, false, false));
        d.state = State::MetaImage;
        break;
      }
      case State::MetaImage: {
        auto r = decode_entropy_image(*d.meta_decoder, br, units, budget);
        if (!r) return r;
        if (!*r) return false;
        if (auto f = finish_meta_image(d, budget); !f) return std::unexpected(f.error());
        if (br.end_of_stream) return lossless_error("truncated");
        d.state = State::PrefixCodes;
        break;
      }
      case State::PrefixCodes: {
        // Each prefix code costs its full alphabet size, spent before the code is read; the whole
        // code is then read in one go.
        spend(units, alphabet_size(d.current_code, d.cache_bits));
        if (auto r = read_prefix_code(d, br, budget); !r) return std::unexpected(r.error());
        break;
      }
      case State::Pixels: {
        // Resized only on first entry. On resumption the vector is already full size, so the
        // decoded pixels are kept.
        if (d.pixels.empty() && d.total_pixels) d.pixels.resize(d.total_pixels);
        auto r = decode_pixels(d, br, units);
        if (!r) return r;
        if (!*r) return false;
        break;
      }
      case State::Done:
        return true;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Transforms

namespace {

inline std::uint32_t add_pixels(std::uint32_t a, std::uint32_t b) {
  // Per-channel addition modulo 256. Alpha and red, then green and blue, are added in two masked
  // halves, so carries cannot cross into the next channel. Example: 0x00FF0001 + 0x00010001 =
  // 0x00000002.
  return (((a & 0xff00ff00u) + (b & 0xff00ff00u)) & 0xff00ff00u) | (((a & 0x00ff00ffu) + (b & 0x00ff00ffu)) & 0x00ff00ffu);
}
// Per-channel floor of the mean without overflow: the shared bits plus half the differing bits,
// masked so no bit shifts into the channel below. Example: channels 3 and 6 give 4.
inline std::uint32_t average2(std::uint32_t a, std::uint32_t b) { return (((a ^ b) & 0xfefefefeu) >> 1) + (a & b); }
inline int channel(std::uint32_t v, int shift) { return static_cast<int>((v >> shift) & 0xff); }
inline std::uint32_t clamp255(int v) { return static_cast<std::uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Sums the absolute differences over all four channels and returns L when T is strictly closer to
// TL than L is; a tie returns T.
inline std::uint32_t select_predictor(std::uint32_t l, std::uint32_t t, std::uint32_t tl) {
  int dist_t = 0, dist_l = 0;  // distance of T to TL, and of L to TL
  for (int s = 0; s < 32; s += 8) {
    dist_t += std::abs(channel(t, s) - channel(tl, s));
    dist_l += std::abs(channel(l, s) - channel(tl, s));
  }
  return dist_t < dist_l ? l : t;
}
inline std::uint32_t clamp_add_subtract_full(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::uint32_t r = 0;
  for (int s = 0; s < 32; s += 8) r |= clamp255(channel(a, s) + channel(b, s) - channel(c, s)) << s;
  return r;
}
// Per channel a + (a - b) / 2, clamped; the division truncates toward zero. Example: a = 10 and b
// = 13 give 10 + (-1) = 9.
inline std::uint32_t clamp_add_subtract_half(std::uint32_t a, std::uint32_t b) {
  std::uint32_t r = 0;
  for (int s = 0; s < 32; s += 8) r |= clamp255(channel(a, s) + (channel(a, s) - channel(b, s)) / 2) << s;
  return r;
}

// Predictors 0..13 by mode number; 0 and the values 14 and 15 predict opaque black. `top` is the
// row above, already in final form, and x is at least 1 here, so top[x - 1] is valid.
inline std::uint32_t predict(unsigned mode, std::uint32_t l, const std::uint32_t* top, std::uint64_t x) {
  switch (mode) {
    case 1: return l;
    case 2: return top[x];
    case 3: return top[x + 1];
    case 4: return top[x - 1];
    case 5: return average2(average2(l, top[x + 1]), top[x]);
    case 6: return average2(l, top[x - 1]);
    case 7: return average2(l, top[x]);
    case 8: return average2(top[x - 1], top[x]);
    case 9: return average2(top[x], top[x + 1]);
    case 10: return average2(average2(l, top[x - 1]), average2(top[x], top[x + 1]));
    case 11: return select_predictor(l, top[x], top[x - 1]);
    case 12: return clamp_add_subtract_full(l, top[x], top[x - 1]);
    case 13: return clamp_add_subtract_half(average2(l, top[x]), top[x - 1]);
    default: return 0xff000000u;
  }
}

void undo_predictor_row(const Vp8lTransform& t, std::uint32_t* pixels, std::uint64_t y) {
  const std::uint64_t w = t.xsize;
  std::uint32_t* row = pixels + y * w;
  // Row 0 has no row above: its first pixel is predicted as opaque black and every later one from
  // its left neighbour.
  if (y == 0) {
    row[0] = add_pixels(row[0], 0xff000000u);
    for (std::uint64_t x = 1; x < w; ++x) row[x] = add_pixels(row[x], row[x - 1]);
    return;
  }
  // The row above is followed in memory by the current row, so TR of the last pixel is row[0].
  const std::uint32_t* top = row - w;
  // Column 0 of every later row uses the pixel above, whatever the block's mode.
  row[0] = add_pixels(row[0], top[0]);
  const std::uint64_t block_width = (w + (1ull << t.bits) - 1) >> t.bits;
  const std::uint32_t* modes = t.data.data() + (y >> t.bits) * block_width;
  for (std::uint64_t x = 1; x < w;) {
    // The mode sits in bits 8..11, the green byte, of the block's transform-image pixel. The inner
    // loop covers one block's pixels and ends at the block edge or the row end.
    const unsigned mode = (modes[x >> t.bits] >> 8) & 0xf;
    const std::uint64_t end = std::min(w, ((x >> t.bits) + 1) << t.bits);
    std::uint32_t l = row[x - 1];
    for (; x < end; ++x) {
      l = add_pixels(row[x], predict(mode, l, top, x));
      row[x] = l;
    }
  }
}

// Signed 8-bit product, shifted arithmetically by 5. Example: 64 and -3 give -192 >> 5 = -6.
inline int color_delta(std::int8_t t, std::int8_t c) { return (static_cast<int>(t) * static_cast<int>(c)) >> 5; }

void undo_color_row(const Vp8lTransform& t, std::uint32_t* pixels, std::uint64_t y) {
  const std::uint64_t w = t.xsize;
  std::uint32_t* row = pixels + y * w;
  const std::uint64_t block_width = (w + (1ull << t.bits) - 1) >> t.bits;
  const std::uint32_t* elements = t.data.data() + (y >> t.bits) * block_width;
  for (std::uint64_t x = 0; x < w; ++x) {
    // Each block's element holds green-to-red in the blue byte, green-to-blue in the green byte
    // and red-to-blue in the red byte; all three are signed.
    const std::uint32_t e = elements[x >> t.bits];
    const auto g2r = static_cast<std::int8_t>(e & 0xff);
    const auto g2b = static_cast<std::int8_t>((e >> 8) & 0xff);
    const auto r2b = static_cast<std::int8_t>((e >> 16) & 0xff);
    const std::uint32_t v = row[x];
    const auto g = static_cast<std::int8_t>((v >> 8) & 0xff);
    int r = static_cast<int>((v >> 16) & 0xff) + color_delta(g2r, g);
    r &= 0xff;
    // Blue uses the red value already restored just above, so the two updates must stay in this
    // order. Green and alpha are left unchanged.
    int b = static_cast<int>(v & 0xff) + color_delta(g2b, g) + color_delta(r2b, static_cast<std::int8_t>(r));
    b &= 0xff;
    row[x] = (v & 0xff00ff00u) | (static_cast<std::uint32_t>(r) << 16) | static_cast<std::uint32_t>(b);
  }
}

void undo_subtract_green_row(const Vp8lTransform& t, std::uint32_t* pixels, std::uint64_t y) {
  std::uint32_t* row = pixels + y * t.xsize;
  for (std::uint64_t x = 0; x < t.xsize; ++x) {
    const std::uint32_t v = row[x];
    const std::uint32_t g = (v >> 8) & 0xff;
    // Adds green to red and to blue in one masked add, each modulo 256. Example: green 0x10 and
    // red 0xF8 give red 0x08.
    row[x] = (v & 0xff00ff00u) | (((v & 0x00ff00ffu) + ((g << 16) | g)) & 0x00ff00ffu);
  }
}

std::expected<void, WebpError> undo_transform_row(Vp8lDecoder& d, const Vp8lTransform& t, std::uint64_t y,
                                                  WorkBudget& budget) {
  switch (t.kind) {
    case 0: undo_predictor_row(t, d.pixels.data(), y); return {};
    case 1: undo_color_row(t, d.pixels.data(), y); return {};
    case 2: undo_subtract_green_row(t, d.pixels.data(), y); return {};
    default: break;
  }
  // At the first row the packed image becomes the source, and a new buffer of height x xsize
  // output pixels is charged. Both exist until the last row, after which decode_vp8l refunds the
  // source.
  if (y == 0) {
    d.color_indexing_source = std::move(d.pixels);
    d.pixels = {};
    const std::uint64_t count = mul_sat(d.height, t.xsize);
    if (auto r = detail::reserve_charged(d.pixels, count, mul_sat(4, count), budget); !r) return r;
  }
  const std::uint64_t w = t.xsize;
  // The output grows by one row per call, so each row is written once and a resumed decode
  // continues where it stopped.
  d.pixels.resize((y + 1) * w, 0);
  std::uint32_t* out = d.pixels.data() + y * w;
  // The source row width is its size divided by the height.
  const std::uint64_t source_width = d.height ? d.color_indexing_source.size() / d.height : 0;
  const std::uint32_t* src = d.color_indexing_source.data() + y * source_width;
  const std::uint32_t* table = t.data.data();
  // With bits 0 there is one output pixel per source pixel, and the green byte indexes a 256-entry
  // table.
  if (t.bits == 0) {
    const std::uint64_t n = std::min(w, source_width);
    for (std::uint64_t x = 0; x < n; ++x) out[x] = table[(src[x] >> 8) & 0xff];
    return {};
  }
  // Packed rows: each source green byte holds 2^bits indices of 8 >> bits bits, lowest first.
  // Example: bits 2 gives four 2-bit indices, and green 0b11100100 yields 0, 1, 2, 3. The mask
  // never exceeds the table size 1 << (8 >> bits).
  const unsigned bits_per_index = 8 >> t.bits;
  const std::uint32_t mask = (1u << bits_per_index) - 1;
  const std::uint64_t per_packed = 1ull << t.bits;
  std::uint32_t packed = 0;
  for (std::uint64_t x = 0; x < w; ++x) {
    if ((x & (per_packed - 1)) == 0) packed = (src[x >> t.bits] >> 8) & 0xff;
    out[x] = table[packed & mask];
    packed >>= bits_per_index;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Decoder

std::expected<std::unique_ptr<Vp8lDecoder>, WebpError> vp8l_decoder_new(base::SharedBytes input, std::uint64_t start,
                                                                        std::uint64_t length, bool headerless,
                                                                        std::uint64_t width, std::uint64_t height) {
  auto d = std::make_unique<Vp8lDecoder>();
  // A VP8L payload starts with the 0x2F signature, then 14 bits of width - 1, 14 of height - 1, an
  // alpha bit and a 3-bit version. They are read here so the size is known before decoding; the
  // Header state checks them again in the bit stream.
  if (!headerless) {
    if (length < 5) return fail(WebpErrorKind::Truncated);
    const std::uint8_t* p = input->data() + start;
    if (p[0] != 0x2F || p[4] >= 0x20) return lossless_error("bad signature or version");
    // Example: bytes 0x63 0x00 0x00 0x00 after the signature give width 100 and height 1.
    const std::uint32_t bits = base::load_le32(p + 1);
    width = 1 + (bits & 0x3FFF);
    height = 1 + ((bits >> 14) & 0x3FFF);
  }
  d->width = d->full_width = width;
  d->height = height;
  d->headerless = headerless;
  // A headerless stream starts directly with its transforms and takes its size from the caller.
  d->state = headerless ? Vp8lDecoder::State::TransformHeaders : Vp8lDecoder::State::Header;
  d->reader.init(std::move(input), start, length);
  return d;
}

namespace {

std::expected<void, WebpError> transform_header_step(Vp8lDecoder& d) {
  Vp8lBitReader& br = d.reader;
  // At the end of the stream no further transform is read and the main image begins; its
  // MetaPrefix check then reports the truncation.
  if (!br.end_of_stream && br.read_bits(1)) {
    const std::uint8_t kind = static_cast<std::uint8_t>(br.read_bits(2));
    // Each of the four kinds may appear once, tracked in a bitmask, which bounds the list at four
    // transforms.
    if (d.kinds_seen & (1u << kind)) return lossless_error("repeated transform");
    d.kinds_seen |= static_cast<std::uint8_t>(1u << kind);
    if (kind == 2) {
      d.transforms.push_back(Vp8lTransform{{}, d.width, 0, 2});
      return {};
    }
    if (kind == 3) {
      // 1..256 colours. Fewer colours pack more pixels into one: 8 per pixel for up to 2 colours,
      // 4 for up to 4 and 2 for up to 16, and the width shrinks to match. Example: width 10 with 3
      // colours gives bits 2 and width 3.
      const std::uint32_t colors = br.read_bits(8) + 1;
      const std::uint32_t bits = colors <= 2 ? 3 : colors <= 4 ? 2 : colors <= 16 ? 1 : 0;
      // The palette is coded as a colours x 1 image; `xsize` keeps the unpacked width that the
      // inverse must produce.
      d.pending.emplace(Vp8lDecoder::Pending{d.width, bits, kind, entropy_image_new(colors, 1, false, false)});
      d.width = (d.width + (1ull << bits) - 1) >> bits;
    } else {
      // Predictor and colour transforms use one transform-image pixel per block of 2^bits pixels,
      // with bits 2..9.
      const std::uint32_t bits = br.read_bits(3) + 2;
      const std::uint64_t sw = (d.width + (1ull << bits) - 1) >> bits;
      const std::uint64_t sh = (d.height + (1ull << bits) - 1) >> bits;
      d.pending.emplace(Vp8lDecoder::Pending{d.width, bits, kind, entropy_image_new(sw, sh, false, false)});
    }
    d.state = Vp8lDecoder::State::TransformImage;
    return {};
  }
  // Green-only decoding is offered only to a headerless stream whose single transform is colour
  // indexing.
  const bool green_only = d.headerless && d.transforms.size() == 1 && d.transforms[0].kind == 3;
  d.main_decoder.emplace(entropy_image_new(d.width, d.height, true, green_only));
  d.state = Vp8lDecoder::State::MainImage;
  return {};
}

std::expected<void, WebpError> build_color_table(Vp8lDecoder& d, std::vector<std::uint32_t> colors,
                                                 std::uint32_t bits, std::uint64_t xsize, WorkBudget& budget) {
  // The table has 256 entries when unpacked, else as many as an index of 8 >> bits bits can
  // address. Entries past the coded colours stay 0, so indices outside the palette yield
  // transparent black.
  const std::uint64_t size = 1ull << (8 >> bits);
  Vp8lTransform t{{}, xsize, bits, 3};
  if (auto r = detail::zeroed_charged(t.data, size, 4 * size, budget); !r) return r;
  for (std::size_t i = 0; i < colors.size() && i < size; ++i) {
    // Colours are delta coded: each is added channel by channel to the previous one. Example:
    // 0xff000010 then 0x00000005 give 0xff000010 and 0xff000015.
    t.data[i] = i == 0 ? colors[0] : add_pixels(colors[i], t.data[i - 1]);
  }
  // The sub-image pixels, charged when they were reserved, are given back now that the table holds
  // the colours.
  budget.refund(4 * colors.capacity());
  d.transforms.push_back(std::move(t));
  return {};
}

}  // namespace

std::expected<bool, WebpError> decode_vp8l(Vp8lDecoder& d, std::uint64_t& units, WorkBudget& budget) {
  using State = Vp8lDecoder::State;
  Vp8lBitReader& br = d.reader;
  for (;;) {
    if (d.state == State::Done) return true;
    if (units == 0) return false;
    switch (d.state) {
      case State::Header: {
        // The header costs one unit. Its 40 bits repeat what vp8l_decoder_new already parsed, so
        // only the signature and version are checked.
        spend(units, 1);
        if (br.end_of_stream) return lossless_error("signature");
        if (br.read_bits(8) != 0x2F) return lossless_error("signature");
        br.read_bits(14);
        br.read_bits(14);
        br.read_bits(1);
        const std::uint32_t version = br.read_bits(3);
        if (version != 0 || br.end_of_stream) return lossless_error("version");
        d.state = State::TransformHeaders;
        break;
      }
      case State::TransformHeaders: {
        spend(units, 1);
        if (auto r = transform_header_step(d); !r) return std::unexpected(r.error());
        break;
      }
      case State::TransformImage: {
        auto r = decode_entropy_image(d.pending->decoder, br, units, budget);
        if (!r) return r;
        if (!*r) return false;
        // The pending transform is moved out before the reset, so its sub-image pixels survive as
        // the transform's data.
        Vp8lDecoder::Pending pending = std::move(*d.pending);
        d.pending.reset();
        refund_entropy_image(pending.decoder, budget);
        if (pending.kind == 3) {
          if (auto c = build_color_table(d, std::move(pending.decoder.pixels), pending.bits, pending.xsize, budget); !c) {
            return std::unexpected(c.error());
          }
        } else {
          d.transforms.push_back(
              Vp8lTransform{std::move(pending.decoder.pixels), pending.xsize, pending.bits, pending.kind});
        }
        d.state = State::TransformHeaders;
        break;
      }
      case State::MainImage: {
        auto r = decode_entropy_image(*d.main_decoder, br, units, budget);
        if (!r) return r;
        if (!*r) return false;
        refund_entropy_image(*d.main_decoder, budget);
        d.pixels = std::move(d.main_decoder->pixels);
        d.main_decoder.reset();
        // Transforms are undone in reverse order of reading. Each covers every row before the next
        // one starts, because the predictor needs the finished row above.
        d.transforms_left = d.transforms.size();
        d.row = 0;
        d.state = State::InverseTransforms;
        break;
      }
      case State::InverseTransforms: {
        if (d.transforms_left == 0) {
          d.state = State::Done;
          break;
        }
        const Vp8lTransform& t = d.transforms[d.transforms_left - 1];
        // Each row costs the transform's output width in units.
        spend(units, t.xsize);
        if (auto r = undo_transform_row(d, t, d.row, budget); !r) return std::unexpected(r.error());
        if (++d.row == d.height) {
          if (t.kind == 3) {
            // Once colour indexing has produced every row, its packed source is freed and
            // refunded.
            budget.refund(4 * d.color_indexing_source.capacity());
            d.color_indexing_source = {};
          }
          d.row = 0;
          --d.transforms_left;
        }
        break;
      }
      case State::Done:
        return true;
    }
  }
}

}  // namespace moltravine::webp
