#include <gtest/gtest.h>

#include "package/web/internal/web_loader.hpp"

namespace moltravine::package {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::map<std::string, ReleaseFile, std::less<>> release_files() {
  return {{"moltravine.js", ReleaseFile{3, release_file_sri(bytes_of("abc"))}}};
}

std::string page(std::string_view title, std::string_view icon = "data:,") {
  auto r = write_web_loader(title, *check_engine_base("http://localhost:80/rel"), {1, 58, 0}, release_files(),
                            release_file_sri(bytes_of("manifest")), icon);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : std::string();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text.substr(start, nl - start));
  return out;
}

TEST(WebLoader, PageLayout) {
  std::string text = page("Space Game");
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_TRUE(text.ends_with("</html>\n"));
  EXPECT_EQ(lines[0], "<!doctype html>");
  EXPECT_EQ(kLoaderMark.size(), 64u);
  EXPECT_TRUE(lines[1].starts_with(std::string(kLoaderMark) + " it pins the engine by hash"));
  EXPECT_EQ(lines[6], "<link rel=\"icon\" href=\"data:,\">");
  EXPECT_EQ(lines[7], "<title>Space Game</title>");
  EXPECT_EQ(lines[9], "<script type=\"module\" src=\"http://localhost:80/rel/1.58.0/moltravine.js\" integrity=\"" +
                          release_file_sri(bytes_of("abc")) + "\" crossorigin=\"anonymous\"></script>");
  EXPECT_EQ(lines[10], "<script type=\"application/json\" id=\"moltravine-config\">{\"manifest\":{\"integrity\":\"" +
                           release_file_sri(bytes_of("manifest")) +
                           "\",\"url\":\"http://localhost:80/rel/1.58.0/manifest.json\"}}</script>");
  EXPECT_NE(lines[14].find("Loading Space Game\xE2\x80\xA6</span>"), std::string::npos);
  EXPECT_NE(lines[14].find("(Moltravine 1.58.0)"), std::string::npos);
}

TEST(WebLoader, TitlesAreEscapedAndNeverMarkup) {
  std::string text = page("Tom & Jerry's <Game>\t\xE2\x80\x8B\xE2\x80\x8F!");
  EXPECT_NE(text.find("<title>Tom &amp; Jerry&#39;s &lt;Game&gt;!</title>"), std::string::npos);
  EXPECT_NE(text.find("Loading Tom &amp; Jerry&#39;s &lt;Game&gt;!\xE2\x80\xA6"), std::string::npos);
  // A title or icon that reads like a placeholder stays text: it is never expanded.
  std::string sneaky = page("__SCRIPTS__ __CONFIG__", "__MARK__");
  EXPECT_NE(sneaky.find("<title>__SCRIPTS__ __CONFIG__</title>"), std::string::npos);
  EXPECT_NE(sneaky.find("href=\"__MARK__\""), std::string::npos);
  EXPECT_EQ(lines_of(sneaky).size(), 18u);
  EXPECT_EQ(escape_html("a\"b\x7F\xC2\x85\xC2\xADz"), "a&quot;bz");
}

TEST(WebLoader, Refusals) {
  auto base = *check_engine_base("http://localhost");
  auto no_script = write_web_loader("t", base, {1, 0, 0}, {}, release_file_sri(bytes_of("m")), "data:,");
  EXPECT_EQ(no_script.error(), "the release manifest lists no moltravine.js");
  auto empty_sri = write_web_loader("t", base, {1, 0, 0}, release_files(), "", "data:,");
  EXPECT_EQ(empty_sri.error(), "the release's hashes are not sha384 SRI");
  // A '<' in the config text cannot close the script element.
  auto angle = write_web_loader("t", *check_engine_base("http://localhost/a%3C"), {1, 0, 0}, release_files(),
                                release_file_sri(bytes_of("m")), "data:,");
  ASSERT_TRUE(angle);
  EXPECT_EQ(angle->find("</script>\n</head>"), angle->find("</script>", angle->find("moltravine-config")));
}

}  // namespace
}  // namespace moltravine::package
