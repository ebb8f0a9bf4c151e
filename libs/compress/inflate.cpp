#include "compress/inflate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/bytes.hpp"
#include "base/endian.hpp"
#include "compress/internal/processor.hpp"
#include "sys/large_pages.hpp"

namespace moltravine::compress {
namespace {

// ---- Decode tables -------------------------------------------------------------------------
//
// One 32-bit entry per table slot:
//   bits 0-3   code length in bits (for a link: unused)
//   bits 4-7   kind
//   bits 8-11  extra bits that follow the code (for a link: the index bits of its subtable)
//   bits 16-31 value: the literal, the base length or distance, a code-length symbol, or the
//              offset of a subtable
// The root table is indexed by the next `root_bits` input bits; codes longer than that go
// through one subtable indexed by the bits after them, as in the usual two-level scheme.

enum Kind : std::uint32_t {
  kLiteral = 0,
  kLength = 1,
  kEndOfBlock = 2,
  kLink = 3,
  kReserved = 4,  // literal/length 286-287, distance 30-31
  kInvalid = 5,   // a bit pattern no code starts with
  kDistance = 6,
  kCodeLength = 7,
};

constexpr std::uint32_t make_entry(std::uint32_t kind, std::uint32_t code_bits, std::uint32_t extra,
                                   std::uint32_t value) {
  return value << 16 | extra << 8 | kind << 4 | code_bits;
}
constexpr std::uint32_t entry_bits(std::uint32_t e) { return e & 0xF; }
constexpr std::uint32_t entry_kind(std::uint32_t e) { return (e >> 4) & 0xF; }
constexpr std::uint32_t entry_extra(std::uint32_t e) { return (e >> 8) & 0xF; }
constexpr std::uint32_t entry_value(std::uint32_t e) { return e >> 16; }

constexpr std::uint32_t kInvalidEntry = make_entry(kInvalid, 0, 0, 0);

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                         33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The order in which the code lengths of the code-length alphabet are stored.
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class TableKind { CodeLength, LiteralLength, Distance };

struct HuffmanTable {
  std::vector<std::uint32_t> entries;
  unsigned root_bits = 0;
};

std::uint32_t symbol_entry(TableKind kind, unsigned symbol, unsigned code_bits) {
  switch (kind) {
    case TableKind::CodeLength:
      return make_entry(kCodeLength, code_bits, 0, symbol);
    case TableKind::LiteralLength:
      if (symbol < 256) return make_entry(kLiteral, code_bits, 0, symbol);
      if (symbol == 256) return make_entry(kEndOfBlock, code_bits, 0, 0);
      if (symbol <= 285) return make_entry(kLength, code_bits, kLengthExtra[symbol - 257], kLengthBase[symbol - 257]);
      return make_entry(kReserved, code_bits, 0, 0);
    case TableKind::Distance:
      if (symbol < 30) return make_entry(kDistance, code_bits, kDistanceExtra[symbol], kDistanceBase[symbol]);
      return make_entry(kReserved, code_bits, 0, 0);
  }
  return kInvalidEntry;
}

std::uint32_t reverse_bits(std::uint32_t code, unsigned bits) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < bits; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// Builds the canonical code of `lengths` (RFC 1951 section 3.2.2) into `table`.
std::optional<InflateError> build_table(std::span<const std::uint8_t> lengths, TableKind kind, unsigned max_root,
                                        HuffmanTable& table) {
  std::array<unsigned, 16> count{};
  for (std::uint8_t l : lengths) {
    if (l > 15) return InflateError::InvalidTree;
    ++count[l];
  }
  count[0] = 0;
  unsigned max_len = 0;
  for (unsigned l = 15; l >= 1; --l) {
    if (count[l] != 0) {
      max_len = l;
      break;
    }
  }
  if (max_len == 0) {
    // A block that never uses a distance may say so with no distance codes at all.
    if (kind != TableKind::Distance) return InflateError::InvalidTree;
    table.root_bits = 0;
    table.entries.assign(1, kInvalidEntry);
    return std::nullopt;
  }
  int left = 1;
  for (unsigned l = 1; l <= 15; ++l) {
    left = (left << 1) - static_cast<int>(count[l]);
    if (left < 0) return InflateError::InvalidTree;
  }
  // A lone one-bit code is how encoders write an alphabet with a single symbol in use.
  if (left > 0 && !(kind != TableKind::CodeLength && max_len == 1)) return InflateError::IncompleteTree;

  std::array<std::uint32_t, 16> next_code{};
  std::uint32_t code = 0;
  for (unsigned l = 1; l <= 15; ++l) {
    code = (code + count[l - 1]) << 1;
    next_code[l] = code;
  }
  std::array<unsigned, 16> offsets{};
  for (unsigned l = 1; l < 15; ++l) offsets[l + 1] = offsets[l] + count[l];
  std::array<std::uint16_t, 320> sorted{};
  for (unsigned sym = 0; sym < lengths.size(); ++sym)
    if (lengths[sym] != 0) sorted[offsets[lengths[sym]]++] = static_cast<std::uint16_t>(sym);
  unsigned total = 0;
  for (unsigned l = 1; l <= 15; ++l) total += count[l];

  const unsigned root = std::min(max_len, max_root);
  const std::uint32_t root_size = 1u << root;
  table.root_bits = root;
  table.entries.assign(root_size, kInvalidEntry);

  std::array<unsigned, 16> remaining = count;
  std::uint32_t sub_prefix = ~0u;
  std::uint32_t sub_offset = 0;
  unsigned sub_bits = 0;
  for (unsigned i = 0; i < total; ++i) {
    const unsigned sym = sorted[i];
    const unsigned len = lengths[sym];
    const std::uint32_t reversed = reverse_bits(next_code[len]++, len);
    const std::uint32_t entry = symbol_entry(kind, sym, len);
    if (len <= root) {
      for (std::uint32_t k = reversed; k < root_size; k += 1u << len) table.entries[k] = entry;
    } else {
      const std::uint32_t prefix = reversed & (root_size - 1);
      if (prefix != sub_prefix) {
        // The subtable must hold every code that shares this prefix; they come next in canonical
        // order, so grow its index width until the remaining codes fill it.
        unsigned bits = len - root;
        int room = 1 << bits;
        while (bits + root < max_len) {
          room -= static_cast<int>(remaining[bits + root]);
          if (room <= 0) break;
          ++bits;
          room <<= 1;
        }
        sub_prefix = prefix;
        sub_bits = bits;
        sub_offset = static_cast<std::uint32_t>(table.entries.size());
        table.entries.resize(table.entries.size() + (std::size_t{1} << bits), kInvalidEntry);
        table.entries[prefix] = make_entry(kLink, root, bits, sub_offset);
      }
      for (std::uint32_t k = reversed >> root; k < (1u << sub_bits); k += 1u << (len - root))
        table.entries[sub_offset + k] = entry;
    }
    --remaining[len];
  }
  return std::nullopt;
}

inline std::uint32_t lookup(const std::uint32_t* entries, unsigned root_bits, std::uint64_t bits) {
  std::uint32_t e = entries[bits & ((std::uint64_t{1} << root_bits) - 1)];
  if (entry_kind(e) == kLink) e = entries[entry_value(e) + ((bits >> root_bits) & ((1u << entry_extra(e)) - 1))];
  return e;
}

// Copies a match whose distance is at least `Piece`: each piece is read from output written
// before it, and the copy may run up to Piece - 1 bytes past the match, inside the room kept
// free. Most matches take one piece.
template <std::size_t Piece>
inline void copy_match_in_pieces(std::uint8_t* to, const std::uint8_t* from, std::size_t length) {
  std::uint8_t* const stop = to + length;
  do {
    std::memcpy(to, from, Piece);
    to += Piece;
    from += Piece;
  } while (to < stop);
}

enum class Phase : std::uint8_t {
  BlockHeader,
  StoredCopy,
  CodeLengthCode,
  CodeLengths,
  Symbols,
  MatchCopy,
  Trailer,
  Done,
  Failed,
};

// Room the fast decoding loop wants in the output: two literals, the longest match and the
// overrun of its piecewise copy.
constexpr std::size_t kFastOutputRoom = 2 + 258 + 16;
// How far ahead of the output its room is zeroed: little enough to stay in cache until written.
constexpr std::size_t kFillAhead = 32768;
// Units the fast loop must have left before one round: two literals and the longest match.
constexpr std::uint64_t kFastUnits = 2 + 1 + 258;
// Input the fast loop must have left before one round: two 8-byte loads.
constexpr std::uint64_t kFastInput = 16;

}  // namespace

struct Inflater::State {
  base::SharedBytes input;
  const std::uint8_t* in = nullptr;
  std::uint64_t end = 0;
  std::uint64_t pos = 0;  // next input byte to load into the bit buffer
  // Bits not yet consumed, least significant first. Above `bitsleft` the buffer holds either
  // zeros or the low bits of in[pos], never anything else, so loading in[pos] again at
  // `bitsleft` is harmless.
  std::uint64_t bitbuf = 0;
  unsigned bitsleft = 0;

  // `out_size` bytes are real; the vector's size runs a little ahead of them (zeros: the room
  // the decoder may write into) and its capacity is the output allocation.
  std::vector<std::uint8_t> out;
  std::size_t out_size = 0;
  // The first allocation: a guess at the output from the input's length, so that typical
  // streams need one or two allocations instead of a dozen doublings (each a copy, a zero fill
  // and fresh pages). Bounded, so a short stream with a large budget cannot reserve much.
  std::uint64_t first_capacity = 1024;

  std::uint32_t window = 32768;
  std::optional<std::uint32_t> expected_adler;
  std::uint32_t adler = 1;
  std::size_t adler_done = 0;

  InflateBudget budget;
  std::uint64_t blocks = 0;
  bool final_block = false;
  Phase phase = Phase::BlockHeader;
  InflateError error = InflateError::NotFinished;

  HuffmanTable fixed_literal;
  HuffmanTable fixed_distance;
  bool fixed_built = false;
  HuffmanTable dynamic_literal;
  HuffmanTable dynamic_distance;
  HuffmanTable code_length_table;
  const HuffmanTable* literal = nullptr;
  const HuffmanTable* distance = nullptr;

  unsigned hlit = 0;
  unsigned hdist = 0;
  unsigned hclen = 0;
  unsigned header_count = 0;
  std::array<std::uint8_t, 320> lengths{};

  std::uint32_t copy_remaining = 0;
  std::uint32_t copy_distance = 0;

  // Loads input bytes until at least 57 bits are buffered or the input is used up.
  void refill() {
    if (end - pos >= 8) {
      bitbuf |= base::load_le64(in + pos) << bitsleft;
      pos += (63 - bitsleft) >> 3;
      bitsleft |= 56;
    } else {
      while (bitsleft <= 56 && pos < end) {
        bitbuf |= std::uint64_t{in[pos++]} << bitsleft;
        bitsleft += 8;
      }
    }
  }
  void consume(unsigned n) {
    bitbuf >>= n;
    bitsleft -= n;
  }
  // The next `n` bits (n at most 32), or nothing when the input ends first.
  std::optional<std::uint32_t> read_bits(unsigned n) {
    if (bitsleft < n) refill();
    if (bitsleft < n) return std::nullopt;
    auto v = static_cast<std::uint32_t>(bitbuf & ((std::uint64_t{1} << n) - 1));
    consume(n);
    return v;
  }
  // Drops the bits up to the next byte boundary and hands the whole bytes still buffered back to
  // the input, so that `pos` is the next unread byte.
  void align_to_byte() {
    consume(bitsleft & 7);
    pos -= bitsleft >> 3;
    bitbuf = 0;
    bitsleft = 0;
  }

  // Decodes one symbol with the slow, fully checked path: the entry of the symbol, or the error.
  std::expected<std::uint32_t, InflateError> decode(const HuffmanTable& table) {
    refill();
    const std::uint32_t e = lookup(table.entries.data(), table.root_bits, bitbuf);
    if (entry_kind(e) == kInvalid) return std::unexpected(InflateError::InvalidCode);
    // Bits past the end of the input read as zeros; a code that needs them is cut off.
    if (entry_bits(e) > bitsleft) return std::unexpected(InflateError::Truncated);
    consume(entry_bits(e));
    return e;
  }

  // Makes room for `extra` more output bytes (the caller has checked the output budget). The
  // capacity grows by the rule above; the zero fill a vector needs before its bytes may be
  // written is done only a little ahead of the output, where it costs a pass over bytes about to
  // be overwritten while they are in cache rather than over the whole capacity at once.
  bool reserve(std::size_t extra) {
    const std::size_t needed = out_size + extra;
    if (needed <= out.size()) return true;
    try {
      if (needed > out.capacity()) {
        const std::uint64_t cap = budget.max_output_bytes;
        std::uint64_t grown = std::max<std::uint64_t>(first_capacity, std::uint64_t{out.capacity()} * 2);
        grown = std::max<std::uint64_t>(needed, std::min<std::uint64_t>(cap, grown));
        out.reserve(static_cast<std::size_t>(grown));
        sys::advise_large_pages(out.data(), out.capacity());
      }
      out.resize(std::min(out.capacity(), std::max(needed, out.size() + kFillAhead)));
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    return true;
  }

  InflateError fail(InflateError e) {
    error = e;
    phase = Phase::Failed;
    input.reset();
    in = nullptr;
    out = {};
    out_size = 0;
    fixed_literal = {};
    fixed_distance = {};
    dynamic_literal = {};
    dynamic_distance = {};
    code_length_table = {};
    return e;
  }

  void build_fixed_tables() {
    std::array<std::uint8_t, 288> lit{};
    std::fill(lit.begin(), lit.begin() + 144, 8);
    std::fill(lit.begin() + 144, lit.begin() + 256, 9);
    std::fill(lit.begin() + 256, lit.begin() + 280, 7);
    std::fill(lit.begin() + 280, lit.end(), 8);
    std::array<std::uint8_t, 32> dist{};
    dist.fill(5);
    // The fixed code is complete and valid, so neither build can fail.
    (void)build_table(lit, TableKind::LiteralLength, 10, fixed_literal);
    (void)build_table(dist, TableKind::Distance, 8, fixed_distance);
    fixed_built = true;
  }

  std::optional<InflateError> run(std::uint64_t& units);
  std::optional<InflateError> block_header(std::uint64_t& units);
  std::optional<InflateError> symbols(std::uint64_t& units);
  std::optional<InflateError> fast_symbols(std::uint64_t& units);
  std::optional<InflateError> trailer();
};

Inflater::Inflater(std::unique_ptr<State> state) : state_(std::move(state)) {}
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;
Inflater::~Inflater() = default;

std::optional<InflateError> Inflater::State::block_header(std::uint64_t& units) {
  if (blocks >= budget.max_blocks) return InflateError::BlockBudget;
  ++blocks;
  auto header = read_bits(3);
  if (!header) return InflateError::Truncated;
  --units;
  final_block = (*header & 1) != 0;
  switch (*header >> 1) {
    case 0: {
      align_to_byte();
      if (end - pos < 4) return InflateError::Truncated;
      const std::uint32_t len = in[pos] | std::uint32_t{in[pos + 1]} << 8;
      const std::uint32_t nlen = in[pos + 2] | std::uint32_t{in[pos + 3]} << 8;
      pos += 4;
      if ((len ^ 0xFFFF) != nlen) return InflateError::StoredLength;
      if (out_size + len > budget.max_output_bytes) return InflateError::OutputBudget;
      if (!reserve(len)) return InflateError::Allocation;
      copy_remaining = len;
      phase = Phase::StoredCopy;
      return std::nullopt;
    }
    case 1:
      if (!fixed_built) build_fixed_tables();
      literal = &fixed_literal;
      distance = &fixed_distance;
      phase = Phase::Symbols;
      return std::nullopt;
    case 2: {
      auto counts = read_bits(14);
      if (!counts) return InflateError::Truncated;
      hlit = (*counts & 0x1F) + 257;
      hdist = ((*counts >> 5) & 0x1F) + 1;
      hclen = ((*counts >> 10) & 0xF) + 4;
      if (hlit > 286) return InflateError::InvalidTree;
      header_count = 0;
      std::fill(lengths.begin(), lengths.begin() + 19, 0);
      phase = Phase::CodeLengthCode;
      return std::nullopt;
    }
    default:
      return InflateError::ReservedBlock;
  }
}

std::optional<InflateError> Inflater::State::trailer() {
  consume(bitsleft & 7);
  if (pos - (bitsleft >> 3) != end) return InflateError::TrailingData;
  if (expected_adler) {
    adler = adler32_update(adler, std::span(out.data() + adler_done, out_size - adler_done));
    adler_done = out_size;
    if (adler != *expected_adler) return InflateError::Checksum;
  }
  phase = Phase::Done;
  return std::nullopt;
}

namespace {

// The state the hot loop works on, copied in and out so that it lives in registers.
struct FastLoop {
  const std::uint32_t* lit;
  unsigned lit_root;
  const std::uint32_t* dist;
  unsigned dist_root;
  std::uint32_t window;
  const std::uint8_t* src;
  std::uint64_t in_limit;  // the last input position a round may start at: two loads still fit
  std::uint8_t* dst;
  std::size_t out_limit;  // the last output position that still has the room for one round
  std::uint64_t p;
  std::uint64_t bb;
  unsigned bl;
  std::size_t n;
  std::uint64_t u;
  bool end_of_block = false;
  std::optional<InflateError> result;
};

// The hot loop: runs while sixteen input bytes can be loaded, the output has room for two
// literals and the longest match and the units cover them, so that no check inside can fail
// except the stream's own errors. Every bit it reads lies before `end`.
//
// One round refills the bit buffer to at least 56 bits and decodes up to three literals (15 bits
// each at most), or up to two literals and then a length and distance, which may take 48 bits and
// so get a second refill. A code looked up with at least 15 real bits buffered is the true code.
[[gnu::always_inline]] inline void run_fast_loop(FastLoop& s) {
  const std::uint32_t* const lit = s.lit;
  const unsigned lit_root = s.lit_root;
  const std::uint64_t lit_mask = (std::uint64_t{1} << lit_root) - 1;
  const std::uint32_t* const dist = s.dist;
  const unsigned dist_root = s.dist_root;
  const std::uint64_t dist_mask = (std::uint64_t{1} << dist_root) - 1;
  const std::uint8_t* const src = s.src;
  const std::uint64_t in_limit = s.in_limit;
  std::uint8_t* const dst = s.dst;
  const std::size_t out_limit = s.out_limit;
  std::uint64_t p = s.p;
  std::uint64_t bb = s.bb;
  unsigned bl = s.bl;
  std::size_t n = s.n;
  std::uint64_t u = s.u;

  auto refill = [&] {
    bb |= base::load_le64(src + p) << bl;
    p += (63 - bl) >> 3;
    bl |= 56;
  };
  auto literal_entry = [&] {
    std::uint32_t e = lit[bb & lit_mask];
    if (entry_kind(e) == kLink) [[unlikely]]
      e = lit[entry_value(e) + ((bb >> lit_root) & ((1u << entry_extra(e)) - 1))];
    return e;
  };

  while (p <= in_limit && n <= out_limit && u >= kFastUnits) {
    refill();
    std::uint32_t e = literal_entry();
    if (entry_kind(e) == kLiteral) {
      bb >>= entry_bits(e);
      bl -= entry_bits(e);
      dst[n++] = static_cast<std::uint8_t>(entry_value(e));
      e = literal_entry();
      if (entry_kind(e) == kLiteral) {
        bb >>= entry_bits(e);
        bl -= entry_bits(e);
        dst[n++] = static_cast<std::uint8_t>(entry_value(e));
        e = literal_entry();
        if (entry_kind(e) == kLiteral) {
          bb >>= entry_bits(e);
          bl -= entry_bits(e);
          dst[n++] = static_cast<std::uint8_t>(entry_value(e));
          u -= 3;
          continue;
        }
        --u;
      }
      --u;
      // A length needs up to 48 more bits; refilling keeps the low bits, so `e` stays right.
      refill();
    }
    if (entry_kind(e) != kLength) {
      if (entry_kind(e) == kEndOfBlock) {
        bb >>= entry_bits(e);
        bl -= entry_bits(e);
        --u;
        s.end_of_block = true;
      } else {
        // Every bit of the buffer up to `bl` is real input, so the code is truly bad.
        s.result = entry_kind(e) == kReserved ? InflateError::ReservedSymbol : InflateError::InvalidCode;
      }
      break;
    }
    bb >>= entry_bits(e);
    bl -= entry_bits(e);
    const std::uint32_t length = entry_value(e) + static_cast<std::uint32_t>(bb & ((1u << entry_extra(e)) - 1));
    bb >>= entry_extra(e);
    bl -= entry_extra(e);
    std::uint32_t d = dist[bb & dist_mask];
    if (entry_kind(d) == kLink) d = dist[entry_value(d) + ((bb >> dist_root) & ((1u << entry_extra(d)) - 1))];
    if (entry_kind(d) != kDistance) {
      s.result = entry_kind(d) == kReserved ? InflateError::ReservedSymbol : InflateError::InvalidCode;
      break;
    }
    bb >>= entry_bits(d);
    bl -= entry_bits(d);
    const std::uint32_t distance_value =
        entry_value(d) + static_cast<std::uint32_t>(bb & ((1u << entry_extra(d)) - 1));
    bb >>= entry_extra(d);
    bl -= entry_extra(d);
    if (distance_value > s.window || distance_value > n) {
      s.result = InflateError::InvalidDistance;
      break;
    }
    std::uint8_t* to = dst + n;
    const std::uint8_t* from = to - distance_value;
    if (distance_value >= 16) {
      copy_match_in_pieces<16>(to, from, length);
    } else if (distance_value >= 8) {
      copy_match_in_pieces<8>(to, from, length);
    } else if (distance_value == 1) {
      std::memset(to, *from, length);
    } else {
      // A short period: build one 8-byte word of the repeating pattern and store it at steps
      // of the largest multiple of the period that fits in 8 bytes.
      std::uint8_t pattern[8];
      for (unsigned i = 0; i < 8; ++i) pattern[i] = from[i % distance_value];
      const unsigned step = 8 - 8 % distance_value;
      std::uint8_t* const stop = to + length;
      do {
        std::memcpy(to, pattern, 8);
        to += step;
      } while (to < stop);
    }
    n += length;
    u -= 1 + length;
  }

  s.p = p;
  s.bb = bb;
  s.bl = bl;
  s.n = n;
  s.u = u;
}

#if defined(__x86_64__)
// The same loop where the processor has flag-free shifts by any register, which the variable
// shifts of the bit buffer use on every code.
__attribute__((target("bmi2"))) void run_fast_loop_bmi2(FastLoop& s) { run_fast_loop(s); }
#endif
void run_fast_loop_baseline(FastLoop& s) { run_fast_loop(s); }

using FastLoopKernel = void (*)(FastLoop&);

FastLoopKernel pick_fast_loop() {
#if defined(__x86_64__)
  if (detail::hw_bmi2_capable()) return run_fast_loop_bmi2;
#endif
  return run_fast_loop_baseline;
}

}  // namespace

std::optional<InflateError> Inflater::State::fast_symbols(std::uint64_t& units) {
  if (end - pos < kFastInput || units < kFastUnits) return std::nullopt;
  if (out.size() - out_size < kFastOutputRoom && out.size() < budget.max_output_bytes) {
    const std::uint64_t want = std::min<std::uint64_t>(budget.max_output_bytes - out_size, kFastOutputRoom);
    if (!reserve(static_cast<std::size_t>(want))) return InflateError::Allocation;
  }
  if (out.size() - out_size < kFastOutputRoom) return std::nullopt;

  FastLoop loop{literal->entries.data(), literal->root_bits, distance->entries.data(), distance->root_bits, window,
                in, end - kFastInput, out.data(), out.size() - kFastOutputRoom, pos, bitbuf, bitsleft, out_size, units,
                false, std::nullopt};
  static const FastLoopKernel fast_loop = pick_fast_loop();
  fast_loop(loop);
  pos = loop.p;
  bitbuf = loop.bb;
  bitsleft = loop.bl;
  out_size = loop.n;
  units = loop.u;
  if (loop.end_of_block) phase = final_block ? Phase::Trailer : Phase::BlockHeader;
  return loop.result;
}

std::optional<InflateError> Inflater::State::symbols(std::uint64_t& units) {
  while (phase == Phase::Symbols) {
    if (auto e = fast_symbols(units)) return e;
    if (phase != Phase::Symbols || units == 0) return std::nullopt;

    auto e = decode(*literal);
    if (!e) return e.error();
    switch (entry_kind(*e)) {
      case kLiteral:
        if (out_size >= budget.max_output_bytes) return InflateError::OutputBudget;
        if (!reserve(1)) return InflateError::Allocation;
        out[out_size++] = static_cast<std::uint8_t>(entry_value(*e));
        --units;
        break;
      case kEndOfBlock:
        --units;
        phase = final_block ? Phase::Trailer : Phase::BlockHeader;
        break;
      case kLength: {
        auto extra = read_bits(entry_extra(*e));
        if (!extra) return InflateError::Truncated;
        const std::uint32_t length = entry_value(*e) + *extra;
        auto d = decode(*distance);
        if (!d) return d.error();
        if (entry_kind(*d) != kDistance) return InflateError::ReservedSymbol;
        auto dextra = read_bits(entry_extra(*d));
        if (!dextra) return InflateError::Truncated;
        const std::uint32_t dist = entry_value(*d) + *dextra;
        if (dist > window || dist > out_size) return InflateError::InvalidDistance;
        if (out_size + length > budget.max_output_bytes) return InflateError::OutputBudget;
        if (!reserve(length)) return InflateError::Allocation;
        --units;
        copy_remaining = length;
        copy_distance = dist;
        phase = Phase::MatchCopy;
        break;
      }
      default:
        return InflateError::ReservedSymbol;
    }
  }
  return std::nullopt;
}

std::optional<InflateError> Inflater::State::run(std::uint64_t& units) {
  for (;;) {
    switch (phase) {
      case Phase::BlockHeader:
        if (units == 0) return std::nullopt;
        if (auto e = block_header(units)) return e;
        break;
      case Phase::StoredCopy: {
        if (copy_remaining == 0) {
          phase = final_block ? Phase::Trailer : Phase::BlockHeader;
          break;
        }
        if (pos == end) return InflateError::Truncated;
        if (units == 0) return std::nullopt;
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>({units, copy_remaining, end - pos}));
        std::memcpy(out.data() + out_size, in + pos, n);
        out_size += n;
        pos += n;
        copy_remaining -= static_cast<std::uint32_t>(n);
        units -= n;
        break;
      }
      case Phase::CodeLengthCode:
        while (header_count < hclen) {
          if (units == 0) return std::nullopt;
          auto len = read_bits(3);
          if (!len) return InflateError::Truncated;
          lengths[kCodeLengthOrder[header_count++]] = static_cast<std::uint8_t>(*len);
          --units;
        }
        if (auto e = build_table(std::span(lengths.data(), 19), TableKind::CodeLength, 7, code_length_table)) return e;
        header_count = 0;
        std::fill(lengths.begin(), lengths.end(), 0);
        phase = Phase::CodeLengths;
        break;
      case Phase::CodeLengths: {
        const unsigned total = hlit + hdist;
        while (header_count < total) {
          if (units == 0) return std::nullopt;
          auto e = decode(code_length_table);
          if (!e) return e.error();
          const unsigned sym = entry_value(*e);
          --units;
          if (sym < 16) {
            lengths[header_count++] = static_cast<std::uint8_t>(sym);
            continue;
          }
          std::uint8_t value = 0;
          unsigned repeat = 0;
          if (sym == 16) {
            if (header_count == 0) return InflateError::InvalidRepeat;
            auto bits = read_bits(2);
            if (!bits) return InflateError::Truncated;
            value = lengths[header_count - 1];
            repeat = 3 + *bits;
          } else if (sym == 17) {
            auto bits = read_bits(3);
            if (!bits) return InflateError::Truncated;
            repeat = 3 + *bits;
          } else {
            auto bits = read_bits(7);
            if (!bits) return InflateError::Truncated;
            repeat = 11 + *bits;
          }
          if (header_count + repeat > total) return InflateError::InvalidRepeat;
          std::fill_n(lengths.begin() + header_count, repeat, value);
          header_count += repeat;
        }
        if (lengths[256] == 0) return InflateError::MissingEndCode;
        if (auto e = build_table(std::span(lengths.data(), hlit), TableKind::LiteralLength, 10, dynamic_literal))
          return e;
        if (auto e = build_table(std::span(lengths.data() + hlit, hdist), TableKind::Distance, 8, dynamic_distance))
          return e;
        literal = &dynamic_literal;
        distance = &dynamic_distance;
        phase = Phase::Symbols;
        break;
      }
      case Phase::Symbols:
        if (auto e = symbols(units)) return e;
        if (phase == Phase::Symbols) return std::nullopt;
        break;
      case Phase::MatchCopy: {
        if (copy_remaining == 0) {
          phase = Phase::Symbols;
          break;
        }
        if (units == 0) return std::nullopt;
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(units, copy_remaining));
        std::uint8_t* to = out.data() + out_size;
        const std::uint8_t* from = to - copy_distance;
        for (std::uint32_t i = 0; i < n; ++i) to[i] = from[i];
        out_size += n;
        copy_remaining -= n;
        units -= n;
        break;
      }
      case Phase::Trailer:
        if (auto e = trailer()) return e;
        break;
      case Phase::Done:
      case Phase::Failed:
        return std::nullopt;
    }
  }
}

std::string_view inflate_error_name(InflateError error) {
  switch (error) {
    case InflateError::InvalidBudget: return "InvalidBudget";
    case InflateError::InputBudget: return "InputBudget";
    case InflateError::OutputBudget: return "OutputBudget";
    case InflateError::DictionaryBudget: return "DictionaryBudget";
    case InflateError::BlockBudget: return "BlockBudget";
    case InflateError::Allocation: return "Allocation";
    case InflateError::Truncated: return "Truncated";
    case InflateError::InvalidHeader: return "InvalidHeader";
    case InflateError::DictionaryRequired: return "DictionaryRequired";
    case InflateError::DictionaryMismatch: return "DictionaryMismatch";
    case InflateError::ReservedBlock: return "ReservedBlock";
    case InflateError::StoredLength: return "StoredLength";
    case InflateError::InvalidTree: return "InvalidTree";
    case InflateError::IncompleteTree: return "IncompleteTree";
    case InflateError::InvalidCode: return "InvalidCode";
    case InflateError::MissingEndCode: return "MissingEndCode";
    case InflateError::InvalidRepeat: return "InvalidRepeat";
    case InflateError::ReservedSymbol: return "ReservedSymbol";
    case InflateError::InvalidDistance: return "InvalidDistance";
    case InflateError::Checksum: return "Checksum";
    case InflateError::TrailingData: return "TrailingData";
    case InflateError::NotFinished: return "NotFinished";
  }
  return "Unknown";
}

std::string_view inflate_error_text(InflateError error) {
  switch (error) {
    case InflateError::InvalidBudget: return "invalid work/block budget";
    case InflateError::InputBudget: return "input byte budget exceeded";
    case InflateError::OutputBudget: return "output byte budget exceeded";
    case InflateError::DictionaryBudget: return "dictionary byte budget exceeded";
    case InflateError::BlockBudget: return "block budget exceeded";
    case InflateError::Allocation: return "allocation failed";
    case InflateError::Truncated: return "truncated input";
    case InflateError::InvalidHeader: return "invalid zlib header";
    case InflateError::DictionaryRequired: return "preset dictionary required";
    case InflateError::DictionaryMismatch: return "preset dictionary checksum mismatch";
    case InflateError::ReservedBlock: return "reserved block type";
    case InflateError::StoredLength: return "stored length check failed";
    case InflateError::InvalidTree: return "oversubscribed or invalid Huffman tree";
    case InflateError::IncompleteTree: return "incomplete Huffman tree";
    case InflateError::InvalidCode: return "invalid Huffman code";
    case InflateError::MissingEndCode: return "missing end-of-block code";
    case InflateError::InvalidRepeat: return "invalid code-length repetition";
    case InflateError::ReservedSymbol: return "reserved length or distance symbol";
    case InflateError::InvalidDistance: return "invalid backward distance";
    case InflateError::Checksum: return "Adler-32 mismatch";
    case InflateError::TrailingData: return "trailing compressed data";
    case InflateError::NotFinished: return "output is not validated yet";
  }
  return "unknown error";
}

std::string inflate_error_message(InflateError error) {
  std::string message = "compressed stream: ";
  message.append(inflate_error_text(error));
  return message;
}

std::expected<Inflater, InflateError> inflater_new(base::SharedBytes input, std::uint64_t start_bit, std::uint64_t end,
                                                   std::uint32_t window_bytes,
                                                   std::optional<std::uint32_t> expected_adler32,
                                                   const InflateBudget& budget) {
  if (!input) throw std::logic_error("inflater_new: no input");
  if (end > input->size()) throw std::logic_error("inflater_new: end beyond the input");
  if (budget.max_blocks == 0) return std::unexpected(InflateError::InvalidBudget);
  if (input->size() > budget.max_input_bytes || input->size() >= (std::uint64_t{1} << 61))
    return std::unexpected(InflateError::InputBudget);
  std::unique_ptr<Inflater::State> s;
  try {
    s = std::make_unique<Inflater::State>();
  } catch (const std::bad_alloc&) {
    return std::unexpected(InflateError::Allocation);
  }
  s->in = input->data();
  s->input = std::move(input);
  s->end = end;
  s->pos = std::min<std::uint64_t>(start_bit >> 3, end);
  if ((start_bit & 7) != 0 && s->pos < end) {
    s->bitbuf = s->in[s->pos++] >> (start_bit & 7);
    s->bitsleft = 8 - static_cast<unsigned>(start_bit & 7);
  }
  constexpr std::uint64_t kMaxFirstCapacity = 64u << 20;
  s->first_capacity = std::clamp<std::uint64_t>(4 * (end - s->pos), 1024, kMaxFirstCapacity);
  // When the guess is already half the budget or more, a stream that fills its budget (an image's
  // exact scanlines) would grow once more and copy everything: take the whole budget at once.
  if (s->first_capacity * 2 >= budget.max_output_bytes) s->first_capacity = std::max<std::uint64_t>(budget.max_output_bytes, 1);
  s->window = window_bytes;
  s->expected_adler = expected_adler32;
  s->budget = budget;
  return Inflater(std::move(s));
}

std::expected<Inflater, InflateError> zlib_open(base::SharedBytes input, const InflateBudget& budget) {
  if (!input) throw std::logic_error("zlib_open: no input");
  const std::vector<std::uint8_t>& bytes = *input;
  const std::uint64_t n = bytes.size();
  if (n > budget.max_input_bytes) return std::unexpected(InflateError::InputBudget);
  if (n < 6) return std::unexpected(InflateError::Truncated);
  const unsigned cmf = bytes[0];
  const unsigned flg = bytes[1];
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0)
    return std::unexpected(InflateError::InvalidHeader);
  if ((flg & 0x20) != 0) return std::unexpected(n < 10 ? InflateError::Truncated : InflateError::DictionaryRequired);
  const std::uint32_t adler = base::load_be32(bytes.data() + n - 4);
  const std::uint32_t window = 1u << ((cmf >> 4) + 8);
  return inflater_new(std::move(input), 16, n - 4, window, adler, budget);
}

std::expected<InflateProgress, InflateError> inflate_step(Inflater& inflater, std::uint64_t units) {
  if (!inflater.state_) throw std::logic_error("inflate_step: the inflater was moved from");
  Inflater::State& s = *inflater.state_;
  if (s.phase == Phase::Failed) return std::unexpected(s.error);
  if (s.phase == Phase::Done) return InflateProgress{InflateStatus::Done, 0};
  std::uint64_t left = units;
  if (auto e = s.run(left)) return std::unexpected(s.fail(*e));
  // Checksumming what this step produced keeps the work of each step bounded and the bytes
  // still in cache.
  if (s.expected_adler && s.adler_done < s.out_size) {
    s.adler = adler32_update(s.adler, std::span(s.out.data() + s.adler_done, s.out_size - s.adler_done));
    s.adler_done = s.out_size;
  }
  return InflateProgress{s.phase == Phase::Done ? InflateStatus::Done : InflateStatus::Pending, units - left};
}

std::expected<std::vector<std::uint8_t>, InflateError> take_inflate_output(Inflater&& inflater) {
  if (!inflater.state_) throw std::logic_error("take_inflate_output: the inflater was moved from");
  std::unique_ptr<Inflater::State> s = std::move(inflater.state_);
  if (s->phase == Phase::Failed) return std::unexpected(s->error);
  if (s->phase != Phase::Done) return std::unexpected(InflateError::NotFinished);
  s->out.resize(s->out_size);
  return std::move(s->out);
}

}  // namespace moltravine::compress
