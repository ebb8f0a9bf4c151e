#pragma once
// Exact decimal values of JSON number texts, their order, exact `multipleOf`, and the equality
// of JSON values under which 1 equals 1.0.

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace moltravine::schema {

// (-1 if negative) × digits × 10^exponent, in one unique form: no leading or trailing zero digit,
// and zero as empty digits, exponent 0, not negative.
struct Decimal {
  std::vector<uint8_t> digits;  // values 0 to 9, most significant first
  int64_t exponent = 0;
  bool negative = false;
  bool is_zero() const { return digits.empty(); }
  bool is_integral() const { return exponent >= 0; }
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

// The value of a JSON number text; none when the text is not a number or its exponent leaves the
// signed 64-bit range (as in 1e99999999999999999999).
std::optional<Decimal> parse_decimal(std::string_view text);

std::strong_ordering compare_decimals(const Decimal& a, const Decimal& b);

enum class MultipleAnswer : uint8_t { Yes, No, Undecided };

// Exact test with integers of at most kMaxMultipleDigits decimal digits each (the value and the
// divisor scaled to a common exponent); Undecided beyond that, or for a divisor of zero or below.
inline constexpr uint64_t kMaxMultipleDigits = 2000;
MultipleAnswer is_multiple_of(const Decimal& value, const Decimal& divisor);

// The double-precision answer used when the exact test is undecided: a multiple when both texts
// read as doubles, the divisor is above 0, and value / divisor is finite and integral.
bool multiple_of_fallback(const json::JsonValue& value, const json::JsonValue& divisor);

// The whole `multipleOf` rule: the exact test, then the fallback.
bool number_is_multiple_of(const json::JsonValue& value, const json::JsonValue& divisor);

// Equality for `const`, `enum` and `uniqueItems`: numbers by exact value (texts out of range by
// their bytes), strings by bytes, arrays in order, objects by member names and values.
bool json_equal(const json::JsonValue& a, const json::JsonValue& b);

}  // namespace moltravine::schema
