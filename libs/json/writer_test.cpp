#include <gtest/gtest.h>

#include <random>

#include "json/json.hpp"
#include "support/peer.hpp"

namespace moltravine::json {
namespace {

using K = JsonErrorKind;

JsonValue num(std::string_view text) { return JsonValue(JsonNumber{std::string(text)}); }

TEST(WriteJson, CompactInKeyOrder) {
  JsonObject o;
  o.emplace("b", num("1"));
  o.emplace("a", JsonArray{JsonValue(true), JsonValue()});
  auto text = json_to_string(JsonValue(std::move(o)));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"a\":[true,null],\"b\":1}");
  EXPECT_EQ(text->size(), 23u);
  EXPECT_EQ(*json_to_string(num("1.0E+2")), "1.0E+2");
  EXPECT_EQ(*json_to_string(JsonValue("\t\n\"\\/\b\xC3\xA9\x7F\x1F")), "\"\\t\\n\\\"\\\\/\\u0008\xC3\xA9\x7F\\u001f\"");
}

TEST(AppendJsonString, EscapesAsTheWriterWithTheChosenAdditions) {
  struct Case {
    std::string_view text;
    JsonStringEscapes escapes;
    std::string_view written;
  };
  const Case cases[] = {
      {"", {}, "\"\""},
      {"a+b/c", {}, "\"a+b/c\""},
      {"a+b", {.plus_as_unicode = true}, "\"a\\u002Bb\""},
      {"\b\f", {}, "\"\\u0008\\u000c\""},
      {"\b\f", {.short_backspace_formfeed = true}, "\"\\b\\f\""},
      {"\t\n\r\v\x1f", {.short_backspace_formfeed = true}, "\"\\t\\n\\r\\u000b\\u001f\""},
      {"\"\\", {}, "\"\\\"\\\\\""},
      {"\x7f\xC3\xA9", {}, "\"\x7f\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_json_string(out, c.text, c.escapes);
    EXPECT_EQ(out, "x" + std::string(c.written)) << c.written;
    // Without additions it is what the writer writes.
    if (!c.escapes.short_backspace_formfeed && !c.escapes.plus_as_unicode) {
      EXPECT_EQ(*json_to_string(JsonValue(c.text)), c.written) << c.written;
    }
  }
}

struct WriteCase {
  JsonValue value;
  JsonLimits limits;
  std::string_view expected;  // empty when the write fails
  JsonErrorKind kind;
  uint64_t offset;
};

TEST(WriteJson, EnforcesLimits) {
  const JsonLimits d = default_json_limits();
  auto with = [&](auto field, uint64_t v) {
    JsonLimits l = d;
    l.*field = v;
    return l;
  };
  std::vector<WriteCase> cases;
  cases.push_back({JsonValue(), with(&JsonLimits::max_bytes, 4), "null", {}, 0});
  cases.push_back({JsonValue(true), with(&JsonLimits::max_bytes, 4), "true", {}, 0});
  cases.push_back({JsonValue(false), with(&JsonLimits::max_bytes, 4), "", K::ByteLimit, 0});
  cases.push_back({JsonValue(JsonArray{}), with(&JsonLimits::max_bytes, 4), "[]", {}, 0});
  cases.push_back({JsonValue(JsonArray{num("12345")}), with(&JsonLimits::max_bytes, 4), "", K::ByteLimit, 1});
  cases.push_back({JsonValue("abcd"), with(&JsonLimits::max_string_bytes, 3), "", K::StringLimit, 0});
  cases.push_back({JsonValue(JsonArray{JsonValue("abcd")}), with(&JsonLimits::max_string_bytes, 3), "", K::StringLimit, 1});
  cases.push_back({JsonValue("\x01\x02\x03"), with(&JsonLimits::max_string_bytes, 3), "\"\\u0001\\u0002\\u0003\"", {}, 0});
  cases.push_back({JsonValue(JsonArray{JsonValue(JsonArray{})}), with(&JsonLimits::max_depth, 1), "[[]]", {}, 0});
  cases.push_back({JsonValue(JsonArray{JsonValue(JsonArray{JsonValue(JsonArray{})})}), with(&JsonLimits::max_depth, 1), "", K::DepthLimit, 2});
  cases.push_back({JsonValue(JsonArray{num("1"), num("2")}), with(&JsonLimits::max_nodes, 2), "", K::NodeLimit, 3});
  cases.push_back({JsonValue(), with(&JsonLimits::max_nodes, 0), "", K::InvalidLimits, 0});
  cases.push_back({JsonValue("abcdef"), with(&JsonLimits::max_bytes, 4), "", K::ByteLimit, 4});
  for (const auto& c : cases) {
    auto r = write_json(c.value, c.limits);
    if (c.expected.empty()) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(json_error_kind_name(r.error().kind), json_error_kind_name(c.kind));
      EXPECT_EQ(r.error().offset, c.offset) << json_error_kind_name(c.kind);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.expected);
    }
  }
}

TEST(JsonValue, HelpersAndEquality) {
  EXPECT_FALSE(json_value_eq(num("1"), num("1.0")));
  JsonObject x, y;
  x.emplace("b", num("1"));
  x.emplace("a", num("2"));
  y.emplace("a", num("2"));
  y.emplace("b", num("1"));
  EXPECT_TRUE(json_value_eq(JsonValue(x), JsonValue(y)));
  JsonValue obj(std::move(x));
  JsonValue copy = clone_json_value(obj);
  EXPECT_TRUE(json_value_eq(obj, copy));
  EXPECT_EQ(json_get(JsonValue(JsonArray{}), "a"), nullptr);
  EXPECT_EQ(json_get(JsonValue("a"), "a"), nullptr);
  EXPECT_EQ(json_get(JsonValue(), "a"), nullptr);
  EXPECT_EQ(json_get(obj, "c"), nullptr);
  ASSERT_NE(json_get(obj, "a"), nullptr);
  EXPECT_EQ(json_get(obj, "a")->number_text(), "2");
  JsonObject empty_key;
  empty_key.emplace("", num("0"));
  EXPECT_NE(json_get(JsonValue(empty_key), ""), nullptr);

  EXPECT_TRUE(number_text_is_i64("9223372036854775807"));
  EXPECT_TRUE(number_text_is_i64("-9223372036854775808"));
  EXPECT_TRUE(number_text_is_i64("-0"));
  EXPECT_FALSE(number_text_is_i64("9223372036854775808"));
  EXPECT_FALSE(number_text_is_i64("-9223372036854775809"));
  EXPECT_FALSE(number_text_is_i64("1.0"));
  EXPECT_FALSE(number_text_is_i64("1e3"));
  EXPECT_FALSE(number_text_is_i64("-"));
  EXPECT_FALSE(number_text_is_i64(""));
  EXPECT_EQ(number_text_from_i64(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(number_text_from_i64(0), "0");
  EXPECT_EQ(number_text_from_u64(UINT64_MAX), "18446744073709551615");
}

TEST(NumberTextToWhole, EverySpellingOfACount) {
  struct Case {
    std::string_view text;
    std::optional<WholeNumber> whole;
  };
  constexpr WholeNumber kBeyond{0, true};
  const Case cases[] = {
      {"0", WholeNumber{0}},
      {"-0", WholeNumber{0}},
      {"-0.0e-7", WholeNumber{0}},
      {"0e99999999999999999999999", WholeNumber{0}},
      {"100", WholeNumber{100}},
      {"1e2", WholeNumber{100}},
      {"1E+2", WholeNumber{100}},
      {"100.0", WholeNumber{100}},
      {"1000e-1", WholeNumber{100}},
      {"0.1e3", WholeNumber{100}},
      {"18446744073709551615", WholeNumber{UINT64_MAX}},
      {"1.8446744073709551615e19", WholeNumber{UINT64_MAX}},
      {"18446744073709551616", kBeyond},
      {"18446744073709551616.0", kBeyond},
      {"1e20", kBeyond},
      {"1.5e300", kBeyond},
      {"1e99999999999999999999999", kBeyond},
      {"100000000000000000000000000000e-10", WholeNumber{10000000000000000000u}},
      {"1000000000000000000000000000000e-10", kBeyond},
      {"-1", std::nullopt},
      {"-1e20", std::nullopt},
      {"1.5", std::nullopt},
      {"15e-1", std::nullopt},
      {"0.001", std::nullopt},
      {"1e-400", std::nullopt},
      {"1e-99999999999999999999999", std::nullopt},
      {"+1", std::nullopt},
      {"01", std::nullopt},
      {"1.", std::nullopt},
      {"1e", std::nullopt},
      {"", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(number_text_to_whole(c.text), c.whole) << c.text;
}

// Generates random documents, writes them, and asks Python's json module to read the text back
// and print it again with sorted keys: the texts must agree (and so must our own re-parse).
TEST(WriteJson, PythonReadsWhatWeWrite) {
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::function<JsonValue(int)> gen = [&](int depth) -> JsonValue {
    int k = depth > 3 ? pick(4) : pick(6);
    switch (k) {
      case 0: return JsonValue();
      case 1: return JsonValue(pick(2) == 0);
      case 2: return JsonValue::from_i64(static_cast<int64_t>(rng()) - (1ll << 31));
      case 3: {
        std::string s;
        int len = pick(8);
        const char* pieces[] = {"a", "\"", "\\", "\x01", "\n", "\xC3\xA9", "\xF0\x9F\x98\x80", "/", "\x7F", "Z"};
        for (int i = 0; i < len; ++i) s += pieces[pick(10)];
        return JsonValue(s);
      }
      case 4: {
        JsonArray a;
        int len = pick(5);
        for (int i = 0; i < len; ++i) a.push_back(gen(depth + 1));
        return JsonValue(std::move(a));
      }
      default: {
        JsonObject o;
        int len = pick(5);
        const char* keys[] = {"a", "B", "ab", "\xC3\xA9", "", "z\"", "b"};
        for (int i = 0; i < len; ++i) o.insert_or_assign(keys[pick(7)], gen(depth + 1));
        return JsonValue(std::move(o));
      }
    }
  };
  std::string lines;
  std::vector<std::string> ours;
  for (int i = 0; i < 200; ++i) {
    auto text = json_to_string(gen(0));
    ASSERT_TRUE(text);
    auto back = parse_json(*text, default_json_limits());
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*json_to_string(*back), *text);
    ours.push_back(*text);
    lines += *text + "\n";
  }
  auto peer = test::run_peer(std::string(test::python()) +
                                 " -c 'import sys,json\nfor l in sys.stdin: print(json.dumps(json.loads(l), "
                                 "sort_keys=True, separators=(\",\",\":\"), ensure_ascii=False))'",
                             lines);
  ASSERT_EQ(peer.status, 0);
  std::istringstream in(peer.output);
  std::string line;
  size_t i = 0;
  for (; std::getline(in, line); ++i) {
    ASSERT_LT(i, ours.size());
    // Python escapes U+007F and other controls the same way except \b and \f, which it writes
    // as short escapes; normalise those before comparing.
    std::string expected = ours[i];
    for (auto [from, to] : {std::pair{"\\u0008", "\\b"}, {"\\u000c", "\\f"}}) {
      for (size_t p; (p = expected.find(from)) != std::string::npos;) expected.replace(p, 6, to);
    }
    EXPECT_EQ(line, expected);
  }
  EXPECT_EQ(i, ours.size());
}

}  // namespace
}  // namespace moltravine::json
