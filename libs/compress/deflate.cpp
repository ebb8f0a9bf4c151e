#include "compress/deflate.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>

#include "base/bytes.hpp"
#include "base/endian.hpp"
#include "compress/checksum.hpp"

namespace moltravine::compress {
namespace {

constexpr std::size_t kHashSize = 32768;
constexpr std::size_t kWindow = 32768;
constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
constexpr unsigned kMaxMatch = 258;
constexpr unsigned kMinMatch = 3;

// A code ready for the least-significant-first bit stream: the Huffman code already reversed,
// its extra bits above it, and the total width.
struct Code {
  std::uint32_t bits = 0;
  std::uint32_t width = 0;
};

constexpr std::uint32_t reversed(std::uint32_t code, unsigned width) {
  std::uint32_t r = 0;
  for (unsigned i = 0; i < width; ++i) r |= ((code >> i) & 1) << (width - 1 - i);
  return r;
}

// The fixed literal/length code of RFC 1951 section 3.2.6.
constexpr Code fixed_literal_code(unsigned symbol) {
  if (symbol < 144) return {reversed(0x30 + symbol, 8), 8};
  if (symbol < 256) return {reversed(0x190 + symbol - 144, 9), 9};
  if (symbol < 280) return {reversed(symbol - 256, 7), 7};
  return {reversed(0xC0 + symbol - 280, 8), 8};
}

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                         33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                         1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct CodeTables {
  std::array<Code, 256> literal{};
  std::array<Code, kMaxMatch + 1> length{};  // indexed by match length 3..258, extra bits included
  // Distance symbol of distance d: small[d - 1] for d <= 256, large[(d - 1) >> 7] above.
  std::array<std::uint8_t, 256> small_distance{};
  std::array<std::uint8_t, 256> large_distance{};
};

constexpr CodeTables make_code_tables() {
  CodeTables t{};
  for (unsigned s = 0; s < 256; ++s) t.literal[s] = fixed_literal_code(s);
  for (unsigned sym = 0; sym < 29; ++sym) {
    const Code c = fixed_literal_code(257 + sym);
    const unsigned last = sym == 28 ? 258 : (sym == 27 ? 257 : kLengthBase[sym + 1] - 1);
    for (unsigned len = kLengthBase[sym]; len <= last; ++len)
      t.length[len] = {c.bits | (len - kLengthBase[sym]) << c.width, c.width + kLengthExtra[sym]};
  }
  for (unsigned sym = 0; sym < 30; ++sym) {
    const unsigned first = kDistanceBase[sym];
    const unsigned last = sym == 29 ? 32768 : kDistanceBase[sym + 1] - 1;
    for (unsigned d = first; d <= last; ++d) {
      if (d <= 256) t.small_distance[d - 1] = static_cast<std::uint8_t>(sym);
      else t.large_distance[(d - 1) >> 7] = static_cast<std::uint8_t>(sym);
    }
  }
  return t;
}

constexpr CodeTables kCodes = make_code_tables();

inline Code distance_code(unsigned distance) {
  const unsigned sym = distance <= 256 ? kCodes.small_distance[distance - 1] : kCodes.large_distance[(distance - 1) >> 7];
  return {reversed(sym, 5) | (distance - kDistanceBase[sym]) << 5, 5u + kDistanceExtra[sym]};
}

inline std::uint32_t hash_at(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} * 251 + std::uint32_t{p[1]} * 31 + p[2]) % kHashSize;
}

// The number of equal leading bytes of a and b, at most `limit`.
inline unsigned match_length(const std::uint8_t* a, const std::uint8_t* b, unsigned limit) {
  unsigned k = 0;
  while (k + 8 <= limit) {
    const std::uint64_t diff = base::load_le64(a + k) ^ base::load_le64(b + k);
    if (diff != 0) return k + static_cast<unsigned>(std::countr_zero(diff) >> 3);
    k += 8;
  }
  while (k < limit && a[k] == b[k]) ++k;
  return k;
}

enum class Phase : std::uint8_t { Header, BlockStart, Symbol, Insert, Trailer, Done, Failed };

// Input taken per round of a streaming write, so that the kept bytes stay small.
constexpr std::size_t kStreamPiece = 256 * 1024;

}  // namespace

struct DeflateEncoder::State {
  // The whole input, or (streaming) the bytes kept of it: the window behind `pos` and what has
  // arrived after it. `in` points at input position `in_origin`; `arrived` positions are known.
  base::SharedBytes input;
  std::vector<std::uint8_t> kept;
  bool streaming = false;
  const std::uint8_t* in = nullptr;
  std::uint64_t in_origin = 0;
  std::uint64_t arrived = 0;
  std::uint64_t size = 0;  // the whole input's length, known from the start
  DeflateOptions options;
  bool zlib = false;
  std::unique_ptr<std::uint64_t[]> heads;
  std::unique_ptr<std::uint64_t[]> chain;

  std::vector<std::uint8_t> out;  // its size is the capacity; `out_size` bytes are written
  std::size_t out_size = 0;
  std::uint64_t out_cap = 0;      // what the output may still grow to: the cap less what was taken
  std::uint64_t first_out = 0;    // the output's first allocation
  std::uint64_t bitbuf = 0;  // pending bits, least significant first; fewer than 8 between codes
  unsigned nbits = 0;

  Phase phase = Phase::Header;
  std::uint64_t pos = 0;
  std::uint64_t block_end = 0;
  std::uint64_t blocks = 0;
  std::uint64_t insert_target = 0;
  std::uint32_t adler = 1;
  std::uint64_t adler_done = 0;
  bool starved = false;  // a block waits for input that has not arrived
  DeflateError error = DeflateError::NotFinished;

  const std::uint8_t* at(std::uint64_t p) const { return in + (p - in_origin); }

  // Grows the output so that at least `extra` more bytes fit, never beyond the cap.
  bool grow(std::size_t extra) {
    const std::uint64_t cap = out_cap;
    std::uint64_t want = std::max<std::uint64_t>(std::max<std::uint64_t>(first_out, std::uint64_t{out.size()} * 2),
                                                 out_size + std::max<std::size_t>(extra, 4096));
    want = std::min(want, cap);
    if (want <= out.size()) return true;
    try {
      out.resize(static_cast<std::size_t>(want));
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    return true;
  }

  // Moves the whole bytes of the bit buffer to the output.
  std::optional<DeflateError> flush_bytes() {
    if (nbits < 8) return std::nullopt;
    if (out.size() - out_size < 8 && out.size() < out_cap) {
      if (!grow(8)) return DeflateError::Allocation;
    }
    if (out.size() - out_size >= 8) {
      // Fast path: one 8-byte store, of which the whole bytes count.
      std::uint64_t v = bitbuf;
      if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
      std::memcpy(out.data() + out_size, &v, 8);
      const unsigned whole = nbits >> 3;
      out_size += whole;
      bitbuf = whole == 8 ? 0 : bitbuf >> (whole * 8);
      nbits &= 7;
      return std::nullopt;
    }
    // Near the cap: byte by byte, so that the cap is met exactly.
    while (nbits >= 8) {
      if (out_size >= out_cap) return DeflateError::OutputBudget;
      if (out_size == out.size() && !grow(1)) return DeflateError::Allocation;
      out[out_size++] = static_cast<std::uint8_t>(bitbuf);
      bitbuf >>= 8;
      nbits -= 8;
    }
    return std::nullopt;
  }

  std::optional<DeflateError> put(std::uint32_t bits, unsigned width) {
    bitbuf |= std::uint64_t{bits} << nbits;
    nbits += width;
    return flush_bytes();
  }

  void insert(std::uint64_t p) {
    const std::uint32_t h = hash_at(at(p));
    chain[p % kWindow] = heads[h];
    heads[h] = p;
  }

  DeflateError fail(DeflateError e) {
    error = e;
    phase = Phase::Failed;
    input.reset();
    kept = {};
    in = nullptr;
    heads.reset();
    chain.reset();
    out = {};
    out_size = 0;
    return e;
  }

  struct Match {
    unsigned length;  // below kMinMatch: no match, write a literal
    std::uint64_t distance;
  };

  // Greedy search along the chain at `p` for a match of at most `limit` bytes: the nearest of the
  // longest candidates wins. Charges its comparisons to `units`.
  Match search(std::uint64_t p, unsigned limit, std::int64_t& units) const {
    const std::uint8_t* here = at(p);
    std::uint64_t candidate = heads[hash_at(here)];
    unsigned best = kMinMatch - 1;
    std::uint64_t best_distance = 0;
    std::uint64_t examined = 0;
    while (candidate < p && p - candidate <= kWindow && best < limit && examined < options.max_chain) {
      const std::uint8_t* there = at(candidate);
      // Only a candidate that also matches at `best` can be longer than the best so far.
      if (there[best] == here[best]) {
        const unsigned len = match_length(there, here, limit);
        units -= len / 8 + 1;
        if (len > best) {
          best = len;
          best_distance = p - candidate;
        }
      }
      candidate = chain[candidate % kWindow];
      ++examined;
      --units;
    }
    return {best, best_distance};
  }

  std::optional<DeflateError> fast_symbols(std::int64_t& units);
  std::optional<DeflateError> run(std::int64_t units);
  static std::expected<std::unique_ptr<State>, DeflateError> make(std::uint64_t total, const DeflateOptions& options,
                                                                 bool zlib);
  void follow_adler();
  void take_input(std::span<const std::uint8_t> piece);
  void hand_out(std::vector<std::uint8_t>& to);
};

// The common case in one tight loop: at least three bytes left in the block and room in the
// output for the widest symbol and an 8-byte store, so no budget check can fail inside. It makes
// exactly the choices of the state-by-state path.
std::optional<DeflateError> DeflateEncoder::State::fast_symbols(std::int64_t& units) {
  constexpr std::size_t kRoom = 16;
  if (out.size() - out_size < kRoom && out.size() < out_cap && !grow(kRoom))
    return DeflateError::Allocation;
  const std::uint64_t hashable_end = size >= 2 ? size - 2 : 0;
  std::uint64_t bb = bitbuf;
  unsigned nb = nbits;
  std::size_t o = out_size;
  std::uint8_t* dst = out.data();
  const std::size_t o_limit = out.size() >= kRoom ? out.size() - kRoom : 0;
  std::uint64_t p = pos;
  const std::uint64_t end = block_end;
  // A local count: through the reference, every store into the tables could change it.
  std::int64_t u = units;
  while (u > 0 && end - p >= kMinMatch && o <= o_limit && out.size() >= kRoom) {
    const unsigned limit = static_cast<unsigned>(std::min<std::uint64_t>(kMaxMatch, end - p));
    const Match m = search(p, limit, u);
    std::uint64_t target;
    if (m.length >= kMinMatch) {
      const Code lc = kCodes.length[m.length];
      const Code dc = distance_code(static_cast<unsigned>(m.distance));
      bb |= std::uint64_t{lc.bits} << nb;
      nb += lc.width;
      bb |= std::uint64_t{dc.bits} << nb;
      nb += dc.width;
      target = p + m.length;
    } else {
      const Code c = kCodes.literal[*at(p)];
      bb |= std::uint64_t{c.bits} << nb;
      nb += c.width;
      target = p + 1;
    }
    std::uint64_t v = bb;
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(dst + o, &v, 8);
    o += nb >> 3;
    bb >>= nb & ~7u;
    nb &= 7;
    u -= static_cast<std::int64_t>(target - p) + 1;
    for (; p < target; ++p)
      if (p < hashable_end) insert(p);
  }
  units = u;
  bitbuf = bb;
  nbits = nb;
  out_size = o;
  pos = p;
  return std::nullopt;
}

std::optional<DeflateError> DeflateEncoder::State::run(std::int64_t units) {
  while (units > 0) {
    switch (phase) {
      case Phase::Header:
        if (zlib) {
          // 32 KiB window, fastest level, no dictionary; 0x7801 is a multiple of 31.
          if (auto e = put(0x0178, 16)) return e;
        }
        phase = Phase::BlockStart;
        --units;
        break;
      case Phase::BlockStart: {
        // A block starts once all its bytes and the two its last positions hash are here.
        if (arrived < size && arrived - pos < options.block_bytes + 2) {
          starved = true;
          return std::nullopt;
        }
        if (blocks >= options.max_blocks) return DeflateError::BlockBudget;
        ++blocks;
        block_end = pos + std::min(options.block_bytes, size - pos);
        const bool final_block = block_end == size;
        if (auto e = put((final_block ? 1u : 0u) | 1u << 1, 3)) return e;
        phase = Phase::Symbol;
        --units;
        break;
      }
      case Phase::Symbol: {
        if (auto e = fast_symbols(units)) return e;
        if (units <= 0) break;
        if (pos == block_end) {
          if (auto e = put(0, 7)) return e;  // end of block: symbol 256, seven 0 bits
          phase = pos == size ? Phase::Trailer : Phase::BlockStart;
          --units;
          break;
        }
        const std::uint64_t left = block_end - pos;
        if (left < kMinMatch) {
          const Code c = kCodes.literal[*at(pos)];
          if (auto e = put(c.bits, c.width)) return e;
          insert_target = pos + 1;
          phase = Phase::Insert;
          --units;
          break;
        }
        const unsigned limit = static_cast<unsigned>(std::min<std::uint64_t>(kMaxMatch, left));
        const Match m = search(pos, limit, units);
        const unsigned best = m.length;
        const std::uint64_t best_distance = m.distance;
        const std::uint8_t* here = at(pos);
        if (best >= kMinMatch) {
          const Code lc = kCodes.length[best];
          if (auto e = put(lc.bits, lc.width)) return e;
          const Code dc = distance_code(static_cast<unsigned>(best_distance));
          if (auto e = put(dc.bits, dc.width)) return e;
          insert_target = pos + best;
        } else {
          const Code c = kCodes.literal[*here];
          if (auto e = put(c.bits, c.width)) return e;
          insert_target = pos + 1;
        }
        phase = Phase::Insert;
        --units;
        break;
      }
      case Phase::Insert: {
        // Positions whose three hashed bytes are not all in the input are never inserted.
        const std::uint64_t hashable_end = size >= 2 ? size - 2 : 0;
        while (pos < insert_target && units > 0) {
          if (pos < hashable_end) insert(pos);
          ++pos;
          --units;
        }
        if (pos == insert_target) phase = Phase::Symbol;
        break;
      }
      case Phase::Trailer: {
        if (nbits > 0) {
          if (auto e = put(0, 8 - nbits)) return e;
        }
        if (zlib) {
          adler = adler32_update(adler, std::span(at(adler_done), size - adler_done));
          adler_done = size;
          for (int shift = 24; shift >= 0; shift -= 8)
            if (auto e = put((adler >> shift) & 0xFF, 8)) return e;
        }
        phase = Phase::Done;
        return std::nullopt;
      }
      case Phase::Done:
      case Phase::Failed:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

DeflateEncoder::DeflateEncoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
DeflateEncoder::DeflateEncoder(DeflateEncoder&&) noexcept = default;
DeflateEncoder& DeflateEncoder::operator=(DeflateEncoder&&) noexcept = default;
DeflateEncoder::~DeflateEncoder() = default;

std::string_view deflate_error_name(DeflateError error) {
  switch (error) {
    case DeflateError::InvalidBudget: return "InvalidBudget";
    case DeflateError::InputBudget: return "InputBudget";
    case DeflateError::OutputBudget: return "OutputBudget";
    case DeflateError::BlockBudget: return "BlockBudget";
    case DeflateError::Allocation: return "Allocation";
    case DeflateError::Cancelled: return "Cancelled";
    case DeflateError::NotFinished: return "NotFinished";
  }
  return "Unknown";
}

std::string deflate_error_message(DeflateError error) {
  std::string message = "DEFLATE encoding: ";
  message.append(deflate_error_name(error));
  return message;
}

// The checks both kinds of encoder share, in their order, and the tables.
std::expected<std::unique_ptr<DeflateEncoder::State>, DeflateError> DeflateEncoder::State::make(
    std::uint64_t total, const DeflateOptions& options, bool zlib) {
  if (options.block_bytes < 1 || options.block_bytes > 65535) return std::unexpected(DeflateError::InvalidBudget);
  if (options.max_chain < 1 || options.max_chain > 256 || options.max_blocks == 0)
    return std::unexpected(DeflateError::InvalidBudget);
  if (total > options.max_input_bytes) return std::unexpected(DeflateError::InputBudget);
  std::unique_ptr<DeflateEncoder::State> s(new (std::nothrow) DeflateEncoder::State);
  if (!s) return std::unexpected(DeflateError::Allocation);
  s->heads.reset(new (std::nothrow) std::uint64_t[kHashSize]);
  s->chain.reset(new (std::nothrow) std::uint64_t[kWindow]);
  if (!s->heads || !s->chain) return std::unexpected(DeflateError::Allocation);
  std::fill_n(s->heads.get(), kHashSize, kEmpty);
  std::fill_n(s->chain.get(), kWindow, kEmpty);
  s->size = total;
  s->options = options;
  s->out_cap = options.max_output_bytes;
  s->zlib = zlib;
  return s;
}

// The Adler-32 follows the input as it is consumed, so that no single step sums all of it and a
// streaming encoder may drop what it has summed.
void DeflateEncoder::State::follow_adler() {
  if (zlib && phase != Phase::Done && adler_done < pos) {
    adler = adler32_update(adler, std::span(at(adler_done), pos - adler_done));
    adler_done = pos;
  }
}

// Drops what no match can reach back to any more, then keeps `piece` after what has arrived.
void DeflateEncoder::State::take_input(std::span<const std::uint8_t> piece) {
  const std::uint64_t needed = zlib ? std::min(pos, adler_done) : pos;
  const std::uint64_t from = std::max(in_origin, needed > kWindow ? needed - kWindow : 0);
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(from - in_origin));
  in_origin = from;
  kept.insert(kept.end(), piece.begin(), piece.end());
  in = kept.data();
  arrived += piece.size();
}

// Moves the whole bytes written so far to `to`; the cap then counts them as taken.
void DeflateEncoder::State::hand_out(std::vector<std::uint8_t>& to) {
  to.insert(to.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out_size));
  out_cap -= out_size;
  out_size = 0;
  if (out.size() > out_cap) out.resize(static_cast<std::size_t>(out_cap));
}

std::expected<DeflateEncoder, DeflateError> deflate_encoder_new(base::SharedBytes input, const DeflateOptions& options,
                                                                bool zlib) {
  if (!input) throw std::logic_error("deflate_encoder_new: no input");
  auto s = DeflateEncoder::State::make(input->size(), options, zlib);
  if (!s) return std::unexpected(s.error());
  DeflateEncoder::State& state = **s;
  // The first allocation guesses half the input (bounded), sparing the early doublings.
  state.first_out = std::clamp<std::uint64_t>(state.size / 2, 4096, std::uint64_t{64} << 20);
  state.in = input->data();
  state.arrived = state.size;
  state.input = std::move(input);
  return DeflateEncoder(std::move(*s));
}

std::expected<DeflateEncoder, DeflateError> deflate_stream_new(std::uint64_t total, const DeflateOptions& options,
                                                               bool zlib) {
  auto s = DeflateEncoder::State::make(total, options, zlib);
  if (!s) return std::unexpected(s.error());
  (*s)->streaming = true;
  (*s)->first_out = 65536;
  return DeflateEncoder(std::move(*s));
}

std::expected<bool, DeflateError> deflate_step(DeflateEncoder& encoder, std::uint64_t units) {
  if (!encoder.state_) throw std::logic_error("deflate_step: the encoder was moved from");
  DeflateEncoder::State& s = *encoder.state_;
  if (s.streaming) throw std::logic_error("deflate_step: the encoder takes its input in pieces");
  if (s.phase == Phase::Failed) return std::unexpected(s.error);
  if (s.phase == Phase::Done) return true;
  const auto budget = static_cast<std::int64_t>(std::min<std::uint64_t>(units, std::uint64_t{1} << 62));
  if (auto e = s.run(budget)) return std::unexpected(s.fail(*e));
  s.follow_adler();
  return s.phase == Phase::Done;
}

std::expected<void, DeflateError> deflate_write(DeflateEncoder& encoder, std::span<const std::uint8_t> data,
                                                std::vector<std::uint8_t>& out) {
  if (!encoder.state_) throw std::logic_error("deflate_write: the encoder was moved from");
  DeflateEncoder::State& s = *encoder.state_;
  if (!s.streaming) throw std::logic_error("deflate_write: the encoder holds its whole input");
  if (s.phase == Phase::Failed) return std::unexpected(s.error);
  if (data.size() > s.size - s.arrived) throw std::logic_error("deflate_write: more input than announced");
  do {
    const std::span<const std::uint8_t> piece = data.first(std::min(data.size(), kStreamPiece));
    data = data.subspan(piece.size());
    try {
      s.take_input(piece);
    } catch (const std::bad_alloc&) {
      return std::unexpected(s.fail(DeflateError::Allocation));
    }
    s.starved = false;
    while (!s.starved && s.phase != Phase::Done) {
      if (auto e = s.run(static_cast<std::int64_t>(kDeflateStepUnits))) return std::unexpected(s.fail(*e));
      s.follow_adler();
    }
    try {
      s.hand_out(out);
    } catch (const std::bad_alloc&) {
      return std::unexpected(s.fail(DeflateError::Allocation));
    } catch (const std::length_error&) {
      return std::unexpected(s.fail(DeflateError::Allocation));
    }
  } while (!data.empty());
  return {};
}

std::expected<std::vector<std::uint8_t>, DeflateError> finish_deflate(DeflateEncoder&& encoder) {
  if (!encoder.state_) throw std::logic_error("finish_deflate: the encoder was moved from");
  if (encoder.state_->streaming) throw std::logic_error("finish_deflate: the encoder hands its output out as it goes");
  std::unique_ptr<DeflateEncoder::State> s = std::move(encoder.state_);
  if (s->phase == Phase::Failed) return std::unexpected(s->error);
  if (s->phase != Phase::Done) return std::unexpected(DeflateError::NotFinished);
  s->out.resize(s->out_size);
  return std::move(s->out);
}

}  // namespace moltravine::compress
