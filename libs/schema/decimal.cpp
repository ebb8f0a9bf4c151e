/*
 * Turns JSON number texts into exact sign, digit and power-of-ten values, then answers order,
 * `multipleOf` and equality questions on them without rounding. parse_decimal strips the sign and
 * splits off the exponent, which it range-checks. It then folds the fraction length into the
 * exponent and trims zeros, so equal values get equal Decimals; compare_decimals and json_equal
 * depend on that unique form. is_multiple_of scales both operands to a common exponent and runs a
 * base-10^9 long division whose remainder decides, giving up past kMaxMultipleDigits digits.
 * number_is_multiple_of then falls back to a double quotient read from the texts.
 */
#include "schema/internal/decimal.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace moltravine::schema {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads an optional sign and a non-empty run of ASCII digits as an int64_t; none for anything else
// or for a value outside the signed 64-bit range.
std::optional<int64_t> parse_exponent(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate negatively so that the minimum of the range is reachable.
  int64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const int digit = c - '0';
    // Refuses before `value * 10 - digit` could fall below INT64_MIN; the bound is found by
    // dividing, so the check itself cannot overflow.
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // The magnitude 9223372036854775808 exists only negated, so "-9223372036854775808" is kept
    // while the same digits without a minus are refused.
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Magnitude order of two non-zero decimals.
std::strong_ordering compare_magnitudes(const Decimal& a, const Decimal& b) {
  // One past the position of the leading digit: 12.5 ({1,2,5}, exponent -1) gives 2 and 100 ({1},
  // exponent 2) gives 3, so 100 is larger before any digit is read. 128 bits are used because
  // exponent plus length can pass INT64_MAX.
  const __int128 top_a = static_cast<__int128>(a.exponent) + static_cast<__int128>(a.digits.size());
  const __int128 top_b = static_cast<__int128>(b.exponent) + static_cast<__int128>(b.digits.size());
  if (top_a != top_b) return top_a < top_b ? std::strong_ordering::less : std::strong_ordering::greater;
  // Same leading position: digits are compared one by one, with the shorter padded by zeros; since
  // the last digit is never zero, a longer form with an equal prefix is the larger.
  const size_t n = std::max(a.digits.size(), b.digits.size());
  for (size_t i = 0; i < n; ++i) {
    const uint8_t da = i < a.digits.size() ? a.digits[i] : 0;
    const uint8_t db = i < b.digits.size() ? b.digits[i] : 0;
    if (da != db) return da < db ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return std::strong_ordering::equal;
}

// An unsigned integer in base 10^9 limbs, least significant first; just enough for a remainder.
class BigUnsigned {
 public:
  static constexpr uint32_t kBase = 1000000000;

  // The integer `digits` × 10^zeros, built one decimal digit at a time.
  static BigUnsigned from_digits(const std::vector<uint8_t>& digits, uint64_t zeros) {
    BigUnsigned n;
    for (const uint8_t d : digits) n.times_ten_plus(d);
    for (uint64_t i = 0; i < zeros; ++i) n.times_ten_plus(0);
    return n;
  }

  // Multiplies by ten and adds `digit`, carrying through the limbs; a limb is below 10^9, so
  // limb*10+carry fits in 64 bits. Zero stays an empty limb list, because a zero carry pushes
  // nothing.
  void times_ten_plus(uint32_t digit) {
    uint64_t carry = digit;
    for (uint32_t& limb : limbs_) {
      const uint64_t v = uint64_t{limb} * 10 + carry;
      limb = static_cast<uint32_t>(v % kBase);
      carry = v / kBase;
    }
    if (carry) limbs_.push_back(static_cast<uint32_t>(carry));
  }

  bool is_zero() const { return limbs_.empty(); }

  // Limbs never have high zeros: times_ten_plus never adds one and subtract pops them. So more
  // limbs means a larger number, and equal counts compare from the top limb.
  bool less_than(const BigUnsigned& other) const {
    if (limbs_.size() != other.limbs_.size()) return limbs_.size() < other.limbs_.size();
    for (size_t i = limbs_.size(); i-- > 0;) {
      if (limbs_[i] != other.limbs_[i]) return limbs_[i] < other.limbs_[i];
    }
    return false;
  }

  // Requires other <= *this.
  void subtract(const BigUnsigned& other) {
    // Limb-wise subtraction with a borrow of 0 or 1; popping high zero limbs afterwards keeps the
    // form that less_than and is_zero rely on.
    int64_t borrow = 0;
    for (size_t i = 0; i < limbs_.size(); ++i) {
      int64_t v = int64_t{limbs_[i]} - borrow - (i < other.limbs_.size() ? int64_t{other.limbs_[i]} : 0);
      borrow = v < 0;
      if (v < 0) v += kBase;
      limbs_[i] = static_cast<uint32_t>(v);
    }
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }

 private:
  std::vector<uint32_t> limbs_;
};

// Digit-by-digit remainder: the running remainder stays below the divisor, so after each new
// digit at most nine subtractions bring it back.
bool divides(const std::vector<uint8_t>& value_digits, uint64_t value_zeros, const BigUnsigned& divisor) {
  // The divisor must be non-zero, which is_multiple_of ensures before calling.
  BigUnsigned remainder;
  auto step = [&](uint32_t digit) {
    remainder.times_ten_plus(digit);
    while (!remainder.less_than(divisor)) remainder.subtract(divisor);
  };
  for (const uint8_t d : value_digits) step(d);
  for (uint64_t i = 0; i < value_zeros; ++i) step(0);
  return remainder.is_zero();
}

// The number's text read whole by strtod; none when the value has no number text or strtod stops
// before the end.
std::optional<double> read_double(const json::JsonValue& value) {
  const std::string* text = value.if_number_text();
  if (!text) return std::nullopt;
  // Number texts are plain ASCII in the C locale's format; strtod gives infinity when too large
  // and zero when too small, which the fallback wants.
  char* end = nullptr;
  const double d = std::strtod(text->c_str(), &end);
  if (end != text->c_str() + text->size()) return std::nullopt;
  return d;
}

}  // namespace

// Example: "-12.50" splits into integer "12" and fraction "50", giving exponent 0 - 2 = -2;
// dropping the trailing zero then leaves digits {1,2,5} and exponent -1. A leading `+`, `.5`, `1.`
// and an empty integer part are refused.
std::optional<Decimal> parse_decimal(std::string_view text) {
  Decimal d;
  if (text.starts_with('-')) {
    d.negative = true;
    text.remove_prefix(1);
  }
  std::string_view mantissa = text;
  int64_t exponent = 0;
  if (const size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    const auto parsed = parse_exponent(text.substr(e + 1));
    if (!parsed) return std::nullopt;
    exponent = *parsed;
  }
  std::string_view integer = mantissa;
  std::string_view fraction;
  if (const size_t dot = mantissa.find('.'); dot != std::string_view::npos) {
    integer = mantissa.substr(0, dot);
    fraction = mantissa.substr(dot + 1);
    if (fraction.empty()) return std::nullopt;
  }
  if (integer.empty() || !all_digits(integer) || !all_digits(fraction)) return std::nullopt;
  // Each fraction digit moves the point one place, so the exponent drops by the fraction's length;
  // the overflow check refuses "0.1e-9223372036854775808".
  if (__builtin_sub_overflow(exponent, static_cast<int64_t>(fraction.size()), &exponent)) return std::nullopt;

  size_t first = 0;
  std::string all = std::string(integer) + std::string(fraction);
  while (first < all.size() && all[first] == '0') ++first;
  // All digits zero gives the zero form, which also drops any minus sign, so "-0.0" equals "0".
  if (first == all.size()) return Decimal{};
  size_t last = all.size();
  // This ends because `all[first]` is non-zero. Each trailing zero removed raises the exponent by
  // one, which can overflow: "10e9223372036854775807" is refused.
  while (all[last - 1] == '0') {
    --last;
    if (__builtin_add_overflow(exponent, int64_t{1}, &exponent)) return std::nullopt;
  }
  for (size_t i = first; i < last; ++i) d.digits.push_back(static_cast<uint8_t>(all[i] - '0'));
  d.exponent = exponent;
  return d;
}

// Signs decide first, and zero is never negative in the unique form, so a negative value is below
// zero. For two negatives the magnitude order is reversed by swapping the arguments.
std::strong_ordering compare_decimals(const Decimal& a, const Decimal& b) {
  if (a.negative && !b.negative) return std::strong_ordering::less;
  if (b.negative && !a.negative) return std::strong_ordering::greater;
  if (!a.negative) {
    if (a.is_zero()) return b.is_zero() ? std::strong_ordering::equal : std::strong_ordering::less;
    if (b.is_zero()) return std::strong_ordering::greater;
    return compare_magnitudes(a, b);
  }
  return compare_magnitudes(b, a);
}

MultipleAnswer is_multiple_of(const Decimal& value, const Decimal& divisor) {
  // Zero and negative divisors go to the fallback, which answers false for both. Zero is a
  // multiple of every positive divisor.
  if (divisor.is_zero() || divisor.negative) return MultipleAnswer::Undecided;
  if (value.is_zero()) return MultipleAnswer::Yes;
  // Example 7.5 / 0.25: value {7,5} with exponent -1 and divisor {2,5} with exponent -2 give e =
  // -2, value_zeros 1 and divisor_zeros 0. The integers 750 and 25 leave remainder 0, so the
  // answer is Yes. Signs are ignored, so -4 is a multiple of 2.
  const int64_t e = std::min(value.exponent, divisor.exponent);
  // Differences of two 64-bit exponents fit in 128 bits; counted exactly before anything is built.
  const __int128 value_zeros = static_cast<__int128>(value.exponent) - e;
  const __int128 divisor_zeros = static_cast<__int128>(divisor.exponent) - e;
  // Counts the digits of each scaled integer before building it: 1e2000 against 1 needs 2001 and
  // is Undecided, while 1e1999 needs exactly the limit and is decided.
  if (value_zeros + static_cast<__int128>(value.digits.size()) > static_cast<__int128>(kMaxMultipleDigits) ||
      divisor_zeros + static_cast<__int128>(divisor.digits.size()) > static_cast<__int128>(kMaxMultipleDigits)) {
    return MultipleAnswer::Undecided;
  }
  const BigUnsigned d = BigUnsigned::from_digits(divisor.digits, static_cast<uint64_t>(divisor_zeros));
  return divides(value.digits, static_cast<uint64_t>(value_zeros), d) ? MultipleAnswer::Yes : MultipleAnswer::No;
}

// Example: 1e-3000 / 1 is too long for the exact test; strtod reads the value as 0, whose quotient
// is integral, so the answer is true. 1e3000 reads as infinity and is refused.
bool multiple_of_fallback(const json::JsonValue& value, const json::JsonValue& divisor) {
  const auto x = read_double(value);
  const auto d = read_double(divisor);
  if (!x || !d) return false;
  if (!(*d > 0) || std::isinf(*x) || std::isnan(*x)) return false;
  const double q = *x / *d;
  if (std::isinf(q) || std::isnan(q)) return false;
  // An integral q equals its own rounding in any rounding mode, so only integral quotients pass.
  return q == std::nearbyint(q);
}

// Both texts that fail to parse as Decimal and Undecided answers go to the double test.
bool number_is_multiple_of(const json::JsonValue& value, const json::JsonValue& divisor) {
  const auto v = parse_decimal(value.number_text());
  const auto d = parse_decimal(divisor.number_text());
  if (v && d) {
    const MultipleAnswer answer = is_multiple_of(*v, *d);
    if (answer != MultipleAnswer::Undecided) return answer == MultipleAnswer::Yes;
  }
  return multiple_of_fallback(value, divisor);
}

bool json_equal(const json::JsonValue& a, const json::JsonValue& b) {
  using json::JsonType;
  // Different JSON types are never equal, so true and 1, or {} and [], differ.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case JsonType::Null: return true;
    case JsonType::Bool: return a.as_bool() == b.as_bool();
    case JsonType::String: return a.as_string() == b.as_string();
    case JsonType::Number: {
      const auto da = parse_decimal(a.number_text());
      const auto db = parse_decimal(b.number_text());
      // The unique form makes member-wise equality the same as equality of value, so 1, 1.0 and
      // 10e-1 agree. Out-of-range texts compare by bytes, so 1e99999999999999999999 and
      // 10e99999999999999999998 differ.
      if (da && db) return *da == *db;
      return a.number_text() == b.number_text();
    }
    case JsonType::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case JsonType::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      // Equal member counts, plus every member of `a` found by name in `b` with an equal value;
      // member order does not matter.
      if (x.size() != y.size()) return false;
      for (const auto& [name, value] : x) {
        const auto it = y.find(name);
        if (it == y.end() || !json_equal(value, it->second)) return false;
      }
      return true;
    }
  }
  // Reached only for a type value outside the enumerators.
  return false;
}

}  // namespace moltravine::schema
