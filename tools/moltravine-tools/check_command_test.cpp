// The verdict of the check command on the sample game, as a directory and zipped.
#include "check_command.hpp"

#include <gtest/gtest.h>

#include "support/peer.hpp"

namespace moltravine::tools {
namespace {

using test::TempDir;

constexpr std::string_view kSampleVerdict =
    R"({"name":"Sample Game","scope":"Package structure and manifest; use run_checks for execution checks","valid":true})";

std::string sample_dir() { return std::string(MOLTRAVINE_SOURCE_DIR) + "/examples/sample-game"; }

TEST(CheckVerdict, SampleDirectoryAndItsZipGiveTheSameVerdict) {
  auto dir = check_verdict_text(sample_dir());
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, kSampleVerdict);

  TempDir tmp;
  std::string zip = (tmp / "sample.zip").string();
  auto made = test::run_peer("cd " + test::shell_quote(sample_dir()) + " && zip -q -r -X " + test::shell_quote(zip) +
                             " moltravine.txt main.js sprites");
  ASSERT_EQ(made.status, 0);
  auto zipped = check_verdict_text(zip);
  ASSERT_TRUE(zipped) << zipped.error();
  EXPECT_EQ(*zipped, kSampleVerdict);
}

TEST(CheckVerdict, NameIsEscapedAsTheJsonWriterDoes) {
  TempDir tmp;
  test::write_file(tmp / "moltravine.txt", "name=Dé \"mo\"\nengine.api=1\nengine.entry=main.js\n");
  test::write_file(tmp / "main.js", "");
  auto text = check_verdict_text(tmp.path().string());
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, R"({"name":"Dé \"mo\"","scope":"Package structure and manifest; use run_checks for execution checks","valid":true})");
}

// Characters a terminal acts on or reorders are JSON escapes in the printed line; a JSON reader
// still gets the name as written.
TEST(CheckVerdict, HiddenCharactersOfTheNameAreJsonEscapes) {
  struct Case {
    std::string name, shown;
  };
  const Case cases[] = {
      {"Adv\u202Egnp.exe", R"(Adv\u202egnp.exe)"},
      {"a\u2066b\u2069c\u200Bd", R"(a\u2066b\u2069c\u200bd)"},
      {"x\U000E0041y", R"(x\udb40\udc41y)"},
      {"Dé\u00A0中\u2028x", "Dé\u00A0中\u2028x"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    test::write_file(tmp / "moltravine.txt", "name=" + c.name + "\nengine.api=1\nengine.entry=main.js\n");
    test::write_file(tmp / "main.js", "");
    auto text = check_verdict_text(tmp.path().string());
    ASSERT_TRUE(text) << c.shown << ": " << text.error();
    EXPECT_EQ(*text, R"({"name":")" + c.shown + R"(","scope":")" + kCheckScope + R"(","valid":true})");
    auto parsed = json::parse_json(*text, json::default_json_limits());
    ASSERT_TRUE(parsed) << *text;
    EXPECT_EQ(parsed->get("name")->as_string(), c.name);
  }
}

TEST(CheckVerdict, FolderWithoutManifestIsThePackageError) {
  TempDir tmp;
  test::write_file(tmp / "main.js", "");
  auto text = check_verdict_text(tmp.path().string());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "the package has no moltravine.txt at its root");
}

}  // namespace
}  // namespace moltravine::tools
