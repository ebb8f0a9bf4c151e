#pragma once
// Test helpers of this library: hand-made DEFLATE bit streams and generated inputs. Used by the
// tests only.

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"

namespace moltravine::compress::test_streams {

using Bytes = std::vector<std::uint8_t>;

// "01 ff" → {0x01, 0xff}; spaces are ignored.
inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  int high = -1;
  for (char c : hex) {
    const int v = base::hex_digit_value(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::string to_hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// Writes a DEFLATE bit stream: fields least significant bit first, Huffman codes most
// significant bit first.
class BitWriter {
 public:
  void put(std::uint32_t value, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i) bit((value >> i) & 1);
  }
  void put_code(std::uint32_t code, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) bit((code >> i) & 1);
  }
  // A literal/length symbol of the fixed code.
  void fixed_literal(unsigned symbol) {
    if (symbol < 144) put_code(0x30 + symbol, 8);
    else if (symbol < 256) put_code(0x190 + symbol - 144, 9);
    else if (symbol < 280) put_code(symbol - 256, 7);
    else put_code(0xC0 + symbol - 280, 8);
  }
  // A length/distance pair of the fixed code.
  void fixed_match(unsigned length, unsigned distance) {
    static constexpr unsigned kLengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr unsigned kDistanceBase[] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                                 33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                                 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    if (length < 3 || length > 258 || distance < 1 || distance > 32768) throw std::logic_error("fixed_match");
    unsigned sym = 28;
    while (kLengthBase[sym] > length) --sym;
    fixed_literal(257 + sym);
    if (sym < 28) put(length - kLengthBase[sym], sym < 8 ? 0 : sym / 4 - 1);
    unsigned code = 29;
    while (kDistanceBase[code] > distance) --code;
    put_code(code, 5);
    put(distance - kDistanceBase[code], code < 4 ? 0 : code / 2 - 1);
  }
  // The bytes written, the last one padded with zero bits.
  Bytes finish() {
    Bytes out = bytes_;
    if (nbits_ != 0) out.push_back(cur_);
    return out;
  }

 private:
  void bit(unsigned b) {
    cur_ = static_cast<std::uint8_t>(cur_ | (b << nbits_));
    if (++nbits_ == 8) {
      bytes_.push_back(cur_);
      cur_ = 0;
      nbits_ = 0;
    }
  }
  Bytes bytes_;
  std::uint8_t cur_ = 0;
  unsigned nbits_ = 0;
};

// A deterministic mix of what real inputs hold: text made of repeated words, random bytes,
// long runs and short periodic patterns (like pixel rows).
inline Bytes mixed_corpus(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* words[] = {"the ", "game ", "moltravine ", "package ", "texture ", "of ", "and ",
                                "compress ", "\n", "{\"key\": ", "1234", ", ", "]}", "data "};
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const std::size_t want = std::min<std::size_t>(size - out.size(), 1 + rng() % 3000);
    switch (rng() % 4) {
      case 0:
        while (out.size() < size && want > 0) {
          std::string_view w = words[rng() % std::size(words)];
          for (char c : w) {
            if (out.size() < size) out.push_back(static_cast<std::uint8_t>(c));
          }
          if (rng() % 8 == 0) break;
        }
        break;
      case 1:
        for (std::size_t i = 0; i < want; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
        break;
      case 2:
        out.insert(out.end(), want, static_cast<std::uint8_t>(rng()));
        break;
      default: {
        const std::size_t period = 2 + rng() % 7;
        std::uint8_t pattern[8];
        for (auto& p : pattern) p = static_cast<std::uint8_t>(rng());
        for (std::size_t i = 0; i < want; ++i)
          out.push_back(static_cast<std::uint8_t>(pattern[i % period] + (rng() % 16 == 0 ? 1 : 0)));
        break;
      }
    }
  }
  out.resize(size);
  return out;
}

}  // namespace moltravine::compress::test_streams
