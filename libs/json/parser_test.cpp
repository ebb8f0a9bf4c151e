#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "json/json.hpp"

namespace moltravine::json {
namespace {

using K = JsonErrorKind;

struct Refused {
  std::string_view input;
  JsonErrorKind kind;
  uint64_t offset;
};

const Refused kRefused[] = {
    {"", K::UnexpectedEnd, 0},
    {"   ", K::UnexpectedEnd, 3},
    {"\xEF\xBB\xBF" "1", K::UnexpectedToken, 0},
    {"1\f", K::TrailingData, 1},
    {"1 2", K::TrailingData, 2},
    {"[1 2]", K::UnexpectedToken, 3},
    {"[1,2", K::UnexpectedEnd, 4},
    {"[", K::UnexpectedEnd, 1},
    {"[1,]", K::UnexpectedToken, 3},
    {"{\"a\" 1}", K::UnexpectedToken, 5},
    {"{\"a\":1,\"a\":2}", K::DuplicateKey, 10},
    {"{\"a\":1,\"a\":x}", K::DuplicateKey, 10},
    {"{,}", K::UnexpectedToken, 1},
    {"{\"a\":1,}", K::UnexpectedToken, 7},
    {"{\"a\":1", K::UnexpectedEnd, 6},
    {"01", K::InvalidNumber, 1},
    {"1.", K::InvalidNumber, 2},
    {"1.x", K::InvalidNumber, 2},
    {"-", K::InvalidNumber, 1},
    {"-x", K::InvalidNumber, 1},
    {"1e+", K::InvalidNumber, 3},
    {"+1", K::UnexpectedToken, 0},
    {"tru", K::UnexpectedToken, 0},
    {"truex", K::TrailingData, 4},
    {"\"\\x\"", K::InvalidEscape, 2},
    {"\"\\u12G4\"", K::InvalidEscape, 5},
    {"\"\\u12", K::InvalidEscape, 5},
    {"\"\\", K::InvalidEscape, 2},
    {"\"\\uD800\"", K::InvalidSurrogate, 7},
    {"\"\\uDC00\"", K::InvalidSurrogate, 7},
    {"\"\\uD800\\u0041\"", K::InvalidSurrogate, 13},
    {"\"a\tb\"", K::ControlCharacter, 2},
    {"\"abc", K::UnexpectedEnd, 4},
    {"[1]x", K::TrailingData, 3},
};

TEST(ParseJson, RefusesWithKindAndOffset) {
  for (const auto& c : kRefused) {
    auto r = parse_json(c.input, default_json_limits());
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(json_error_kind_name(r.error().kind), json_error_kind_name(c.kind)) << c.input;
    EXPECT_EQ(r.error().offset, c.offset) << c.input;
  }
}

TEST(ParseJson, KeepsNumberTextAndDecodesStrings) {
  for (std::string_view n : {"-0", "0.5e-3", "2E10", "1.50", "2E+3"}) {
    auto r = parse_json(n, default_json_limits());
    ASSERT_TRUE(r) << n;
    EXPECT_EQ(r->number_text(), n);
  }
  auto s = parse_json("\"\\uD83D\\uDE00\\u0000\\/\\b\"", default_json_limits());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->as_string(), std::string("\xF0\x9F\x98\x80\0/\b", 7));
}

struct LimitCase {
  std::string_view input;
  JsonLimits limits;
  bool ok;
  JsonErrorKind kind;
  uint64_t offset;
};

TEST(ParseJson, EnforcesLimits) {
  const JsonLimits d = default_json_limits();
  auto with = [&](auto field, uint64_t v) {
    JsonLimits l = d;
    l.*field = v;
    return l;
  };
  const LimitCase cases[] = {
      {"\"abc\"", with(&JsonLimits::max_string_bytes, 3), true, {}, 0},
      {"\"abcd\"", with(&JsonLimits::max_string_bytes, 3), false, K::StringLimit, 5},
      {"{\"abcd\":1}", with(&JsonLimits::max_string_bytes, 3), false, K::StringLimit, 6},
      {"\"a\xC3\xA9\"", with(&JsonLimits::max_string_bytes, 2), false, K::StringLimit, 4},
      {"\"\\n\\n\\n\\n\"", with(&JsonLimits::max_string_bytes, 3), false, K::StringLimit, 9},
      {"[]", with(&JsonLimits::max_depth, 0), true, {}, 0},
      {"{}", with(&JsonLimits::max_depth, 0), true, {}, 0},
      {"[1]", with(&JsonLimits::max_depth, 0), false, K::DepthLimit, 1},
      {"[", with(&JsonLimits::max_depth, 0), false, K::DepthLimit, 1},
      {"[]", with(&JsonLimits::max_nodes, 1), true, {}, 0},
      {"[1]", with(&JsonLimits::max_nodes, 1), false, K::NodeLimit, 1},
      {"{\"a\":1}", with(&JsonLimits::max_nodes, 2), true, {}, 0},
      {"1234", with(&JsonLimits::max_bytes, 4), true, {}, 0},
      {"12345", with(&JsonLimits::max_bytes, 4), false, K::ByteLimit, 4},
      {"1", with(&JsonLimits::max_depth, 129), false, K::InvalidLimits, 0},
      {"1", with(&JsonLimits::max_nodes, 0), false, K::InvalidLimits, 0},
      {"1", JsonLimits{10, 128, 1, 0}, true, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.input, c.limits);
    EXPECT_EQ(bool(r), c.ok) << c.input;
    if (!r && !c.ok) {
      EXPECT_EQ(json_error_kind_name(r.error().kind), json_error_kind_name(c.kind)) << c.input;
      EXPECT_EQ(r.error().offset, c.offset) << c.input;
    }
  }
}

TEST(ParseJsonBytes, ChecksUtf8First) {
  JsonLimits invalid = default_json_limits();
  invalid.max_depth = 200;
  auto r = parse_json_bytes(std::string_view("[\"a\xFF\"]"), invalid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (JsonError{3, K::InvalidUtf8}));
  EXPECT_EQ(r.error().message(), "JSON InvalidUtf8 at byte 3");
}

TEST(ParseJson, ObjectsIterateInByteOrder) {
  auto r = parse_json("{\"b\":1,\"ab\":2,\"a\":3,\"A\":4,\"\xC3\xA9\":5}", default_json_limits());
  ASSERT_TRUE(r);
  std::string order;
  for (const auto& [k, v] : r->as_object()) order += k + ",";
  EXPECT_EQ(order, "A,a,ab,b,\xC3\xA9,");
}

// Objects that repeat the keys of the object before them at the same depth take a shorter path
// (matched input bytes, remembered order); every way of departing from the repeated keys must
// still give the sorted members or the duplicate at its offset.
TEST(ParseJson, RepeatedObjectShapes) {
  const Refused refused[] = {
      {R"([{"a":1,"b":2},{"a":1,"a":2}])", K::DuplicateKey, 25},
      {R"([{"a":1,"b":2},{"a":1,"b":2,"a":3}])", K::DuplicateKey, 31},
      {R"([{"a":1,"b":2},{"a":1,"b":2,"b":x}])", K::DuplicateKey, 31},
      {R"([{"a":1,"b":2},{"a":1,"\u0062":2,"b":3}])", K::DuplicateKey, 36},
      {R"([{"\u0061":1},{"a":2,"a":3}])", K::DuplicateKey, 24},
      {R"([{"a":1},{"a":1,}])", K::UnexpectedToken, 16},
      {R"([{"a":1},{"a" 1}])", K::UnexpectedToken, 14},
      {R"([{"a":1},{"a)", K::UnexpectedEnd, 12},
      {R"([{"a":1},{"a":)", K::UnexpectedEnd, 14},
  };
  for (const auto& c : refused) {
    auto r = parse_json(c.input, default_json_limits());
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(json_error_kind_name(r.error().kind), json_error_kind_name(c.kind)) << c.input;
    EXPECT_EQ(r.error().offset, c.offset) << c.input;
  }
  const std::pair<std::string_view, std::string_view> parsed[] = {
      {R"([{"b":1,"a":2},{"b":3,"a":4},{"a":5},{"b":6,"a":7,"c":8},{"b":9,"a":0}])",
       R"([{"a":2,"b":1},{"a":4,"b":3},{"a":5},{"a":7,"b":6,"c":8},{"a":0,"b":9}])"},
      {R"([{"ab":1,"a":2},{"a":3,"ab":4},{"a":5,"ab":6,"abc":7}])", R"([{"a":2,"ab":1},{"a":3,"ab":4},{"a":5,"ab":6,"abc":7}])"},
      {R"([{"\u0062":1,"a":2},{"b":3,"a":4},{"\u0062":5,"a":6}])", R"([{"a":2,"b":1},{"a":4,"b":3},{"a":6,"b":5}])"},
      {R"([{"k":{"y":1,"x":2}},{"k":{"y":3,"x":4}},{"k":{"x":5}}])", R"([{"k":{"x":2,"y":1}},{"k":{"x":4,"y":3}},{"k":{"x":5}}])"},
  };
  for (const auto& [input, expected] : parsed) {
    auto r = parse_json(input, default_json_limits());
    ASSERT_TRUE(r) << input;
    EXPECT_EQ(*json_to_string(*r), expected) << input;
  }
}

// Random arrays of objects with keys from a small pool (escaped forms, prefixes, a non-ASCII key,
// large objects, occasional duplicates) parsed whole, against each object parsed on its own, which
// never has an earlier object to repeat.
TEST(ParseJson, RepeatedShapesMatchObjectsParsedAlone) {
  const std::vector<std::string> pool = {"a", "ab", "b", "", "\\u0061", "\\n", "\xC3\xA9", "key", "k\\\"q"};
  std::mt19937 rng(7);
  const JsonLimits limits{1u << 20, 16, 1u << 20, 1u << 20};
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> objects;
    std::vector<std::string> previous_keys;
    const int count = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> keys;
      if (!previous_keys.empty() && rng() % 3 != 0) {
        keys = previous_keys;  // the same keys again, perhaps changed below
        if (rng() % 3 == 0) keys.resize(rng() % (keys.size() + 1));
        if (rng() % 3 == 0) keys.push_back(pool[rng() % pool.size()]);
        if (rng() % 4 == 0 && !keys.empty()) keys[rng() % keys.size()] = pool[rng() % pool.size()];
      } else if (rng() % 8 == 0) {
        for (int k = 0; k < 40; ++k) keys.push_back("m" + std::to_string(k));
        if (rng() % 2 == 0) keys.push_back("m" + std::to_string(rng() % 40));
      } else {
        const size_t n = rng() % 5;
        for (size_t k = 0; k < n; ++k) keys.push_back(pool[rng() % pool.size()]);
      }
      std::string object = "{";
      for (size_t k = 0; k < keys.size(); ++k) {
        if (k > 0) object += ",";
        object += "\"" + keys[k] + "\":";
        object += rng() % 4 == 0 ? "{\"x\":" + std::to_string(k) + ",\"y\":[]}" : std::to_string(k);
      }
      object += "}";
      objects.push_back(object);
      previous_keys = keys;
    }
    std::string document = "[";
    std::vector<size_t> starts;
    for (const auto& object : objects) {
      if (document.size() > 1) document += ",";
      starts.push_back(document.size());
      document += object;
    }
    document += "]";

    auto whole = parse_json(document, limits);
    bool failed = false;
    for (size_t i = 0; i < objects.size() && !failed; ++i) {
      auto alone = parse_json(objects[i], limits);
      if (!alone) {
        failed = true;
        ASSERT_FALSE(whole) << document;
        EXPECT_EQ(whole.error(), (JsonError{starts[i] + alone.error().offset, alone.error().kind})) << document;
      } else if (whole) {
        EXPECT_EQ(whole->as_array()[i], *alone) << document;
      }
    }
    EXPECT_EQ(bool(whole), !failed) << document;
    if (whole) {
      EXPECT_EQ(whole->as_array().size(), objects.size());
    }
  }
}

// Arrays at a depth are built at the length of the one before them there; longer, shorter and
// broken ones must come out the same as without that guess.
TEST(ParseJson, ArraysOfChangingLengths) {
  const Refused refused[] = {
      {"[[1,2],[1,2,]]", K::UnexpectedToken, 12},
      {"[[1,2],[1 2]]", K::UnexpectedToken, 10},
      {"[[1,2],[1,2,3", K::UnexpectedEnd, 13},
      {"[[1],[1,x]]", K::UnexpectedToken, 8},
  };
  for (const auto& c : refused) {
    auto r = parse_json(c.input, default_json_limits());
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), (JsonError{c.offset, c.kind})) << c.input;
  }
  // Compact input with plain numbers and strings writes back unchanged.
  std::mt19937 rng(11);
  std::function<std::string(int)> make = [&](int depth) -> std::string {
    if (depth == 3 || rng() % 4 == 0) return rng() % 2 ? std::to_string(rng() % 1000) : "\"s" + std::to_string(rng() % 10) + "\"";
    std::string text = "[";
    const size_t length = rng() % 3 == 0 ? rng() % 40 : rng() % 4;
    for (size_t i = 0; i < length; ++i) text += (i ? "," : "") + make(depth + 1);
    return text + "]";
  };
  for (int round = 0; round < 200; ++round) {
    std::string document = "[";
    for (int i = 0; i < 6; ++i) document += (i ? "," : "") + make(1);
    document += "]";
    auto r = parse_json(document, default_json_limits());
    ASSERT_TRUE(r) << document;
    EXPECT_EQ(*json_to_string(*r), document);
  }
}

// Strings are scanned in blocks; a quote, backslash or control byte, or the string cap, must be
// found at its exact offset wherever it falls in a block and however close to the end of input.
TEST(ParseJson, StringScanFindsEveryByteOffset) {
  for (size_t before = 0; before < 40; ++before) {
    const std::string body(before, 'x');
    for (size_t after = 0; after < 20; ++after) {
      const std::string tail(after, 'y');
      auto ok = parse_json("\"" + body + "\\t" + tail + "\"", default_json_limits());
      ASSERT_TRUE(ok) << before << " " << after;
      EXPECT_EQ(ok->as_string(), body + "\t" + tail);
      auto control = parse_json("\"" + body + "\x01" + tail + "\"", default_json_limits());
      ASSERT_FALSE(control);
      EXPECT_EQ(control.error(), (JsonError{before + 1, K::ControlCharacter}));
      auto open = parse_json("\"" + body + tail, default_json_limits());
      ASSERT_FALSE(open);
      EXPECT_EQ(open.error(), (JsonError{before + after + 1, K::UnexpectedEnd}));
      JsonLimits capped = default_json_limits();
      capped.max_string_bytes = before;
      auto long_string = parse_json("\"" + body + "\xC3\xA9" + tail + "\"", capped);
      ASSERT_FALSE(long_string);
      EXPECT_EQ(long_string.error(), (JsonError{before + 3, K::StringLimit}));
    }
  }
}

TEST(ScanJsonNumber, ReportsPositionsInTheWholeText) {
  auto n = scan_json_number("[-12.5e+3]", 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, "-12.5e+3");
  EXPECT_EQ(n->end, 9u);
  EXPECT_EQ(scan_json_number("[1.]", 1).error(), (JsonError{3, K::InvalidNumber}));
  EXPECT_EQ(scan_json_number("1", 1).error(), (JsonError{1, K::InvalidNumber}));
  EXPECT_EQ(scan_json_number("1", 5).error(), (JsonError{5, K::InvalidNumber}));
}

}  // namespace
}  // namespace moltravine::json
