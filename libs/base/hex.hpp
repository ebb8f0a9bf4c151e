#pragma once
// Hexadecimal digits read back, and the percent-encoding of URL text.
//
// Only 0-9, a-f and A-F are digits (a-f alone where a function says lower case); no other script's
// digits, no white space, no "0x". Writing bytes as hexadecimal is `hex_lower` in base/format.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace moltravine::base {

// The value 0-15 of a hexadecimal digit of either case; -1 for any other character.
constexpr int hex_digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

constexpr bool is_hex_digit(char32_t c) { return hex_digit_value(c) >= 0; }

// As `hex_digit_value`, but -1 for the capitals A-F: for digests, whose one spelling is lower case.
constexpr int lower_hex_digit_value(char32_t c) { return c >= 'A' && c <= 'F' ? -1 : hex_digit_value(c); }

// Fills `out` from exactly two lower-case hexadecimal digits a byte, high nibble first; false,
// with `out` left in an unspecified state, for any other length or character.
bool decode_lower_hex(std::string_view text, std::span<uint8_t> out);

// The value of an optional single "+" and hexadecimal digits of either case fitting 64 bits
// unsigned; otherwise none.
std::optional<uint64_t> hex_text_to_u64(std::string_view text);

// `text` with every byte but the unreserved ones of URLs (letters, digits, `-` `.` `_` `~`) and
// those of `also_kept` written as %HH, upper-case digits.
std::string percent_encode(std::string_view text, std::string_view also_kept);

}  // namespace moltravine::base
