// The web loader page in a real browser: the engine script it names runs, and a changed byte in
// that script makes the browser refuse it by its integrity check.

#include <gtest/gtest.h>

#include "package/web/internal/web_loader.hpp"
#include "support/http_server.hpp"

namespace moltravine::test {
namespace {

using package::ReleaseFile;

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(LoaderPage, RunsInChromiumOnlyWithTheRightScript) {
  TempDir site;
  const std::string engine =
      "const config = JSON.parse(document.getElementById('moltravine-config').textContent);\n"
      "document.body.setAttribute('data-engine', 'ran');\n"
      "document.body.setAttribute('data-manifest', config.manifest.url);\n";
  write_file(site / "rel/1.58.0/moltravine.js", engine);
  const std::string manifest = "{\"version\":\"1.58.0\",\"api\":{\"major\":1,\"minor\":58},\"files\":{}}";
  write_file(site / "rel/1.58.0/manifest.json", manifest);
  StaticServer server(site.path().string(), 600);
  ASSERT_GT(server.port(), 0);
  auto base = package::check_engine_base(server.origin() + "/rel");
  ASSERT_TRUE(base) << base.error();
  std::map<std::string, ReleaseFile, std::less<>> files = {
      {"moltravine.js", ReleaseFile{engine.size(), package::release_file_sri(bytes_of(engine))}}};
  auto page = package::write_web_loader("Tom & Jerry's <Game>", *base, {1, 58, 0}, files,
                                        package::release_file_sri(bytes_of(manifest)), "data:,");
  ASSERT_TRUE(page) << page.error();
  write_file(site / "game/index.html", *page);

  auto good = chromium_dump_dom(server.origin() + "/game/index.html", (site / "profile").string());
  ASSERT_EQ(good.status, 0) << "chromium did not run";
  EXPECT_NE(good.output.find("data-engine=\"ran\""), std::string::npos) << good.output;
  EXPECT_NE(good.output.find("data-manifest=\"" + server.origin() + "/rel/1.58.0/manifest.json\""), std::string::npos);
  EXPECT_NE(good.output.find("<title>Tom &amp; Jerry's &lt;Game&gt;</title>"), std::string::npos);

  std::string changed = engine;
  changed[10] ^= 1;
  write_file(site / "rel/1.58.0/moltravine.js", changed);
  auto bad = chromium_dump_dom(server.origin() + "/game/index.html", (site / "profile2").string());
  ASSERT_EQ(bad.status, 0);
  EXPECT_NE(bad.output.find("<body"), std::string::npos);
  EXPECT_EQ(bad.output.find("data-engine"), std::string::npos) << "the changed script ran";
}

}  // namespace
}  // namespace moltravine::test
