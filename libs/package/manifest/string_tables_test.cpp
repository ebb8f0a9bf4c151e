#include "package/manifest/string_tables.hpp"

#include <gtest/gtest.h>

namespace moltravine::package {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A manifest whose option `music` names `label` (and optionally a tip key) as message keys.
Manifest manifest_with_keys(std::string options, std::vector<std::string> files = {"s.json"}) {
  std::string text = "name=G\nengine.api=1\nengine.minor=51\nengine.entry=main.js\nengine.capabilities=storage\n";
  text += "engine.strings=";
  for (size_t i = 0; i < files.size(); ++i) text += (i ? "," : "") + files[i];
  text += "\n" + options;
  auto m = parse_manifest(text);
  EXPECT_TRUE(m) << m.error().message();
  return std::move(*m);
}

const std::string kMusicLabel = "engine.option.music=toggle | Music\nengine.option.music.label.key=menu.play\n";

std::string error_text(const std::expected<StringTables, PackageError>& r) {
  return r ? std::string("(accepted)") : r.error().message();
}

TEST(StringTables, MergesByNormalizedTagAndKeepsNamedKeys) {
  Manifest m = manifest_with_keys(kMusicLabel, {"a.json", "b.json"});
  auto r = check_string_tables({{"a.json", bytes_of(R"({"EN_us": {"menu": {"play": "Play", "other": "x"}}, "en-US": {"menu.play": "Play!"}, "de": {"menu.play": "Spielen"}})")},
                                {"b.json", bytes_of(R"({"de": {"menu.play": "Los"}, "fr": {}})")}},
                               m);
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_EQ(r->locales.size(), 3u);
  // Root keys come in byte order: EN_us, de, en-US; en-US then merges into the first locale.
  EXPECT_EQ(r->locales[0].tag, "en-US");
  EXPECT_EQ(r->locales[0].entries, (std::map<std::string, std::string, std::less<>>{{"menu.play", "Play!"}}));
  EXPECT_EQ(r->locales[1].tag, "de");
  EXPECT_EQ(r->locales[1].entries.at("menu.play"), "Los");
  EXPECT_EQ(r->locales[2].tag, "fr");
  EXPECT_TRUE(r->locales[2].entries.empty());
  EXPECT_EQ(m.warnings, std::vector<std::string>{
                            "engine.option.music.label.key: menu.play is missing from 1 of 3 locales (fr): those show "
                            "the next locale of their chain, else the manifest's words"});
}

TEST(StringTables, RefusesMalformedTables) {
  struct Case {
    std::string json;
    std::string message;
  };
  const std::string p = "moltravine.txt engine.strings: s.json: ";
  std::string deep = "\"x\"";
  for (int i = 0; i < 16; ++i) deep = "{\"k\":" + deep + "}";
  const Case cases[] = {
      {"[1]", p + "is an object of tables by language tag, as strings.load reads"},
      {"{", p + "is not JSON: JSON UnexpectedEnd at byte 1"},
      {R"({"engl": {}})", p + "engl is not a language tag (BCP 47)"},
      {R"({"en": "x"})", p + "the en table is an object of strings"},
      {R"({"en": {"a": 1}})", p + "en a is not a string or an object of strings"},
      {R"({"en": {"a": {"": "x"}}})", p + "en: a string key is not empty"},
      {R"({"en": {"menu.play": "a", "menu": {"play": "b"}}})", p + "en: the key menu.play is given twice (dotted and nested)"},
      {"{\"en\": {\"a\": " + deep + "}}", p + "string tables nest at most 16 deep"},
      {"{\"en\": {\"" + std::string(257, 'k') + "\": \"x\"}}", p + "a string key is at most 256 characters (" + std::string(64, 'k') + "\u2026)"},
  };
  for (const auto& c : cases) {
    Manifest m = manifest_with_keys("");
    auto r = check_string_tables({{"s.json", bytes_of(c.json)}}, m);
    EXPECT_EQ(error_text(r), c.message) << c.json;
  }
}

TEST(StringTables, NestingAndKeyLengthBoundaries) {
  // The table object is level 0; a string that is a member of a level-15 object is accepted.
  std::string level15 = "\"x\"";
  for (int i = 0; i < 15; ++i) level15 = "{\"k\":" + level15 + "}";
  Manifest m = manifest_with_keys("");
  EXPECT_TRUE(check_string_tables({{"s.json", bytes_of("{\"en\": " + level15 + "}")}}, m));
  // 256 characters (multi-byte) in a dotted key are accepted.
  std::string key;
  for (int i = 0; i < 127; ++i) key += "\xC3\xA9";
  std::string json = "{\"en\": {\"" + key + "\": {\"" + key + "\": \"x\"}}}";  // 127 + 1 + 127 = 255
  EXPECT_TRUE(check_string_tables({{"s.json", bytes_of(json)}}, m));
  json = "{\"en\": {\"" + key + "e\": {\"" + key + "\": \"x\"}}}";  // 256
  EXPECT_TRUE(check_string_tables({{"s.json", bytes_of(json)}}, m));
  json = "{\"en\": {\"" + key + "ee\": {\"" + key + "\": \"x\"}}}";  // 257
  EXPECT_FALSE(check_string_tables({{"s.json", bytes_of(json)}}, m));
}

TEST(StringTables, MessageKeysMissingEverywhereOrTooLong) {
  Manifest m = manifest_with_keys(kMusicLabel + "engine.option.music.tip.key=menu.tip\n", {"a.json", "b.json"});
  auto none = check_string_tables({{"a.json", bytes_of("{}")}, {"b.json", bytes_of("{}")}}, m);
  EXPECT_EQ(error_text(none),
            "moltravine.txt engine.option.music.label.key: names menu.play, which no table of engine.strings (a.json, "
            "b.json) has");
  EXPECT_EQ(m.warnings.size(), 0u);

  std::string long_label(65, 'L');
  std::string json = "{";
  for (std::string tag : {"aa", "ab", "ac", "ad", "ae", "af", "ag", "ah", "ai", "aj", "ak"}) {
    json += "\"" + tag + "\": {\"menu\": {\"play\": \"" + (tag < "ad" ? long_label : std::string("ok")) + "\"" +
            (tag == "aa" ? ", \"tip\": \"t\"" : "") + "}},";
  }
  json.back() = '}';
  auto r = check_string_tables({{"a.json", bytes_of(json)}}, m);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(m.warnings,
            (std::vector<std::string>{
                "engine.option.music.label.key: menu.play is longer than 64 characters in 3 locales (aa, ab, ac): the "
                "menu shows its start",
                "engine.option.music.tip.key: menu.tip is missing from 10 of 11 locales (ab, ac, ad, ae, af, ag, ah, "
                "ai and 2 more): those show the next locale of their chain, else the manifest's words"}));
}

TEST(StringTables, NoFilesReadWithoutStrings) {
  Manifest m = manifest_with_keys("", {"a.json"});
  m.strings.clear();
  PackageSource source{ArchiveSource{}};
  auto r = read_string_tables(source, {}, {}, m);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  Manifest missing = manifest_with_keys("", {"a.json"});
  auto gone = read_string_tables(source, {}, {}, missing);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is<PackageError::MissingFile>());
}

}  // namespace
}  // namespace moltravine::package
