/*
 * Checks the decimal code against fixed cases and against Python's exact rational arithmetic. The
 * fixed tests cover the unique form and its exponent limits, signed ordering, exact and fallback
 * `multipleOf` answers, and json_equal over nested values. The generated test builds 3000 random
 * pairs of number texts plus three large ones and sends them to a Python peer on stdin. For each
 * pair the peer prints the value text, a comparison sign and a multiple flag. The test then checks
 * compare_decimals, Decimal equality and is_multiple_of against those lines in order.
 */
#include "schema/internal/decimal.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "support/peer.hpp"

namespace moltravine::schema {
namespace {

// Wraps a raw text as a JSON number value without going through the JSON parser.
json::JsonValue number(std::string text) { return json::JsonValue(json::JsonNumber{std::move(text)}); }

TEST(ParseDecimal, UniqueForm) {
  struct Case {
    std::string_view text;
    std::vector<uint8_t> digits;
    int64_t exponent;
    bool negative;
  };
  // Each row gives the text, then the expected digits, exponent and sign. "12.5e1" is 125, so it
  // has digits {1,2,5} and exponent 0; the last two rows reach INT64_MIN and INT64_MAX exactly.
  const Case cases[] = {
      {"0.10", {1}, -1, false},   {"100", {1}, 2, false},        {"12.5e1", {1, 2, 5}, 0, false},
      {"1E+2", {1}, 2, false},    {"-0.0", {}, 0, false},        {"-0", {}, 0, false},
      {"-12.50", {1, 2, 5}, -1, true}, {"0.000", {}, 0, false},  {"10e-2", {1}, -1, false},
      {"1e-9223372036854775808", {1}, INT64_MIN, false},
      {"10e9223372036854775806", {1}, INT64_MAX, false},
  };
  for (const auto& c : cases) {
    const auto d = parse_decimal(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->digits, c.digits) << c.text;
    EXPECT_EQ(d->exponent, c.exponent) << c.text;
    EXPECT_EQ(d->negative, c.negative) << c.text;
  }
  // Refused: exponents beyond 64 bits, texts outside the grammar, and "0.1e-9223372036854775808",
  // whose exponent drops one below INT64_MIN once the fraction digit is counted.
  for (const char* bad : {"1e99999999999999999999", ".5", "1.", "+1", "", "-", "1e", "1e+", "1x", "0x1",
                          "10e9223372036854775807", "0.1e-9223372036854775808"}) {
    EXPECT_FALSE(parse_decimal(bad)) << bad;
  }
}

TEST(CompareDecimals, Order) {
  const auto cmp = [](const char* a, const char* b) { return compare_decimals(*parse_decimal(a), *parse_decimal(b)); };
  EXPECT_EQ(cmp("1e2", "100"), std::strong_ordering::equal);
  EXPECT_EQ(cmp("-2", "-1"), std::strong_ordering::less);
  EXPECT_EQ(cmp("0.1", "0.10000001"), std::strong_ordering::less);
  EXPECT_EQ(cmp("-0", "0"), std::strong_ordering::equal);
  EXPECT_EQ(cmp("1e400", "1e399"), std::strong_ordering::greater);
  // Exponents at both ends of the range, so the leading-position sum must not overflow.
  EXPECT_EQ(cmp("1e-9223372036854775808", "1e9223372036854775807"), std::strong_ordering::less);
}

TEST(MultipleOf, ExactAndFallback) {
  struct Case {
    const char* value;
    const char* divisor;
    bool multiple;
  };
  // "0.3" / "0.1" is decided exactly. "1e3000" and "1e-3000" exceed the digit limit and take the
  // double fallback, which refuses infinity and accepts an underflow to zero. Zero and negative
  // divisors give false.
  const Case cases[] = {
      {"0.3", "0.1", true},   {"1e-7", "1e-9", true}, {"-4", "2", true},     {"7.5", "2.5e-1", true},
      {"7.6", "2.5e-1", false}, {"1e3000", "1", false}, {"1e-3000", "1", true}, {"10", "0", false},
      {"0", "0", false},      {"4", "-2", false},     {"0", "7", true},      {"1e1999", "1", true},
      {"19.99", "0.01", true}, {"0.0075", "0.0001", true}, {"4.5", "0.5", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number_is_multiple_of(number(c.value), number(c.divisor)), c.multiple) << c.value << " / " << c.divisor;
  }
  // Direct calls on both sides of the 2000-digit limit; the last pair's exponent gap is near 2^64
  // and must be counted without overflow.
  EXPECT_EQ(is_multiple_of(*parse_decimal("1e2000"), *parse_decimal("1")), MultipleAnswer::Undecided);
  EXPECT_EQ(is_multiple_of(*parse_decimal("1e1999"), *parse_decimal("1")), MultipleAnswer::Yes);
  EXPECT_EQ(is_multiple_of(*parse_decimal("1"), *parse_decimal("1e-1999")), MultipleAnswer::Yes);
  EXPECT_EQ(is_multiple_of(*parse_decimal("1"), *parse_decimal("3e-1999")), MultipleAnswer::No);
  EXPECT_EQ(is_multiple_of(*parse_decimal("1e-9223372036854775808"), *parse_decimal("1e9223372036854775807")),
            MultipleAnswer::Undecided);
}

TEST(JsonEqual, ExactNumbers) {
  // Parsed with the JSON parser, so these cases also cover texts that parse_decimal refuses and
  // that therefore compare by bytes.
  const auto parse = [](const char* text) { return *json::parse_json(text, json::default_json_limits()); };
  const std::pair<const char*, const char*> equal[] = {
      {"1", "1.0"}, {"[1,2]", "[1.0,2e0]"}, {"{\"a\":1,\"b\":[0]}", "{\"b\":[-0.0],\"a\":10e-1}"},
      {"1e99999999999999999999", "1e99999999999999999999"}, {"null", "null"}, {"\"x\"", "\"x\""},
  };
  const std::pair<const char*, const char*> different[] = {
      {"1", "\"1\""}, {"[1]", "[1,1]"}, {"1e99999999999999999999", "10e99999999999999999998"},
      {"{\"a\":1}", "{\"a\":1,\"b\":1}"}, {"true", "1"}, {"{}", "[]"}, {"false", "null"},
  };
  for (const auto& [a, b] : equal) EXPECT_TRUE(json_equal(parse(a), parse(b))) << a << " " << b;
  for (const auto& [a, b] : different) EXPECT_FALSE(json_equal(parse(a), parse(b))) << a << " " << b;
}

// Random number texts against python3's fractions.Fraction: order, equality and multiples.
TEST(DecimalAgainstFraction, GeneratedComparisons) {
  // A fixed seed makes the generated pairs the same on every run.
  std::mt19937 rng(7);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + pick(10)));
    return s;
  };
  // A minus one time in four, one to six integer digits, an optional fraction of one to eight
  // digits, and an optional `e` or `E` exponent, signed or not, from 0 to 24.
  const auto text = [&]() {
    std::string s = pick(4) == 0 ? "-" : "";
    s += digits(1 + pick(6));
    if (pick(2)) s += "." + digits(1 + pick(8));
    if (pick(2)) s += std::string(pick(2) ? "e" : "E") + (pick(2) ? "-" : "") + std::to_string(pick(25));
    return s;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 3000; ++i) {
    std::string a = text();
    std::string b = text();
    // Every third pair: b is one to three digits with an optional negative exponent up to 5, and a
    // is the text "(b)*k", with k from 1 to 999, for Python to expand.
    if (i % 3 == 0) {
      // A product, so that multiples are common: a = b × k scaled.
      b = digits(1 + pick(3)) + (pick(2) ? "e-" + std::to_string(pick(6)) : "");
      a = "(" + b + ")*" + std::to_string(1 + pick(999));
    }
    pairs.emplace_back(a, b);
  }
  // Large operands near the 2000-digit limit.
  pairs.emplace_back("(" + std::string("7") + digits(900) + ")*" + digits(1000), "7" + digits(900));
  pairs.emplace_back("1" + digits(1400) + "e-300", "3" + digits(50) + "e-800");
  pairs.emplace_back("9" + digits(1998), "3" + digits(990));

  // Python expands "(b)*k" into an exact product text, then answers for each pair.
  constexpr std::string_view kScript = R"py(
import sys
from fractions import Fraction
from decimal import Decimal
for line in sys.stdin.read().split('\n'):
    if not line: continue
    a, b = line.split(' ')
    if a.startswith('('):
        base, k = a[1:].split(')*')
        a = format(Decimal(base) * int(k), 'f')
    x, y = Fraction(a), Fraction(b)
    cmp = (x > y) - (x < y)
    mult = '-' if y <= 0 else ('1' if (x / y).denominator == 1 else '0')
    print(a, cmp, mult)
)py";
  moltravine::test::TempDir dir;
  moltravine::test::write_file(dir / "decimal_peer.py", kScript);
  std::string input;
  for (const auto& [a, b] : pairs) input += a + " " + b + "\n";
  // The script runs once with every pair on stdin and must exit with status 0.
  const auto result = moltravine::test::run_peer(std::string(moltravine::test::python()) + " " + (dir / "decimal_peer.py").string(), input);
  ASSERT_EQ(result.status, 0);
  std::istringstream lines(result.output);
  size_t multiples = 0;
  for (const auto& pair : pairs) {
    std::string a;
    int cmp;
    std::string mult;
    // Python echoes the value text, expanded for products, so `a` is read back from its output,
    // while the divisor is the generated text.
    ASSERT_TRUE(lines >> a >> cmp >> mult);
    const auto da = parse_decimal(a);
    const auto db = parse_decimal(pair.second);
    ASSERT_TRUE(da && db) << a << " " << pair.second;
    const auto order = compare_decimals(*da, *db);
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, cmp) << a << " vs " << pair.second;
    EXPECT_EQ(*da == *db, cmp == 0) << a << " vs " << pair.second;
    // "-" marks a divisor of zero or below, for which only order and equality are checked.
    if (mult == "-") continue;
    const MultipleAnswer answer = is_multiple_of(*da, *db);
    // No generated pair passes the digit limit, so every answer must be exact.
    ASSERT_NE(answer, MultipleAnswer::Undecided) << a << " / " << pair.second;
    EXPECT_EQ(answer == MultipleAnswer::Yes, mult == "1") << a << " / " << pair.second;
    multiples += mult == "1";
  }
  // Products make up about a third of the pairs, so more than a fifth of all pairs are expected to
  // be multiples.
  EXPECT_GT(multiples, pairs.size() / 5);
}

}  // namespace
}  // namespace moltravine::schema
