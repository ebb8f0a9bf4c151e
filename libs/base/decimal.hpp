#pragma once
// Decimal integers written as text: the digits of HTTP status codes, lengths, ports, counts and
// the integers of JSON numbers.
//
// Only the ASCII digits 0-9 count as digits; no white space, no grouping, no other script's digits.
// A value that does not fit its type is refused, never wrapped or clamped.

#include <cstdint>
#include <optional>
#include <string_view>

namespace moltravine::base {

// True for an optional sign, digits with an optional fraction (".5" and "5." read, "." alone does
// not), and an optional exponent: "e" or "E", an optional sign and at least one digit.
bool is_decimal_text(std::string_view text);

// The value of an optional single "+" and digits fitting 64 bits unsigned; otherwise none.
std::optional<uint64_t> number_text_to_u64(std::string_view text);

}  // namespace moltravine::base
