// Writing below a held directory: files replaced whole, trees staged and swapped in, and every
// kind of write refused when a directory on the way is a link, under both resolution strategies.
#include "sys/output_dir.hpp"
#include "support/peer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace moltravine::sys {
namespace {

namespace fs = std::filesystem;

// The scratch folder of one test, with files written and read by their names below it.
class Scratch : public test::TempDir {
 public:
  void write(const std::string& name, const std::string& bytes) const { test::write_file(*this / name, bytes); }
  std::string read(const std::string& name) const { return test::read_file(*this / name); }
};

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(entry.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

class Output : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { set_confined_openat2_for_testing(GetParam()); }
  void TearDown() override { set_confined_openat2_for_testing(true); }
};

TEST_P(Output, ReplacesThroughTheTemporaryAndLeavesNothingElse) {
  Scratch s;
  s.write("game/tex/a.png", "png");
  s.write("game/tex/a.png.ktx2", "old");
  s.write("game/tex/a.png.ktx2.7", "left by a crash");
  auto out = OutputDir::open((s / "game").string()).value();
  EXPECT_EQ(out.shown("tex/a.png.ktx2"), fs::canonical(s / "game").string() + "/tex/a.png.ktx2");
  ASSERT_TRUE(out.replace("tex/a.png.ktx2", "tex/a.png.ktx2.7", bytes_of("new")));
  ASSERT_TRUE(out.replace("index.html", ".index.html.7", bytes_of("page")));
  EXPECT_EQ(s.read("game/tex/a.png.ktx2"), "new");
  EXPECT_EQ(s.read("game/index.html"), "page");
  EXPECT_EQ(names_in(s / "game"), (std::vector<std::string>{"index.html", "tex", "tex/a.png", "tex/a.png.ktx2"}));
  // The temporary must sit beside its file: a rename never moves a file between directories.
  auto apart = out.replace("tex/b", "c", bytes_of("x"));
  ASSERT_FALSE(apart);
  EXPECT_EQ(apart.error().message, "a temporary file must sit beside the file it replaces");
}

TEST_P(Output, StagesATreeAndSwapsItIn) {
  Scratch s;
  s.write("out/web/old.txt", "earlier upload");
  s.write("out/web/deep/er/file", "x");
  auto out = OutputDir::open((s / "out").string()).value();
  ASSERT_TRUE(out.write_new("stage/index.html", bytes_of("page")));
  ASSERT_TRUE(out.write_new("stage/data/level one.txt", bytes_of("hello")));
  auto again = out.write_new("stage/index.html", bytes_of("twice"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(out.status("stage/data").value().type, FileType::Directory);
  EXPECT_EQ(out.status("missing").error().kind, FileErrorKind::NotFound);
  ASSERT_TRUE(out.remove_tree("web"));
  ASSERT_TRUE(out.rename("stage", "web"));
  EXPECT_EQ(names_in(s / "out"), (std::vector<std::string>{"web", "web/data", "web/data/level one.txt", "web/index.html"}));
  EXPECT_EQ(s.read("out/web/data/level one.txt"), "hello");
  EXPECT_TRUE(out.remove_tree("nothing/here"));
}

// An entry the user named (output_dir_handles_test.cpp has the names each system holds) that is
// a link is refused for listing and removed itself, never followed, under both resolutions; a
// NUL makes no name.
TEST_P(Output, AnEntryByTheUsersNameThatIsALinkIsNeverFollowed) {
  Scratch s;
  s.write("out/keep", "mine");
  s.write("victim/keep", "theirs");
  fs::create_directory_symlink(s / "victim", s / "out/a:link");
  auto out = OutputDir::open((s / "out").string()).value();
  auto linked = out.open_entry_directory("a:link");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().redirected);
  EXPECT_EQ(out.entry_status("a:link").value().type, FileType::Symlink);
  EXPECT_EQ(out.rename_to_entry("a:link", "x").error().message, "confined path is not a normalized relative path");
  EXPECT_EQ(out.remove_entry_tree(std::string("a\0link", 7), "").error().message, "not one name of a path");
  ASSERT_TRUE(out.remove_entry_tree("a:link", ""));
  EXPECT_EQ(names_in(s / "victim"), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(names_in(s / "out"), (std::vector<std::string>{"keep"}));
}

// A directory on the way that is (or became) a link to the outside stops every write with the
// link error, and nothing appears outside.
TEST_P(Output, NoWriteFollowsALink) {
  Scratch s;
  s.write("game/sub-moved/t.png", "png");
  s.write("victim/keep", "mine");
  fs::create_directory_symlink(s / "victim", s / "game/sub");
  auto out = OutputDir::open((s / "game").string()).value();
  const std::string link_error = "confined path crosses a symbolic link or reparse point";
  struct Case {
    const char* what;
    std::function<std::expected<void, FileError>()> write;
  };
  const Case cases[] = {
      {"replace", [&] { return out.replace("sub/t.png.ktx2", "sub/t.png.ktx2.9", bytes_of("ktx")); }},
      {"write_new", [&] { return out.write_new("sub/t.png.ktx2", bytes_of("ktx")); }},
      {"write_new below", [&] { return out.write_new("sub/new/t.png.ktx2", bytes_of("ktx")); }},
      {"create_directories", [&] { return out.create_directories("sub/new"); }},
      {"rename into", [&] { return out.rename("sub-moved/t.png", "sub/t.png"); }},
  };
  for (const auto& c : cases) {
    auto r = c.write();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, link_error) << c.what;
    EXPECT_TRUE(r.error().redirected) << c.what;
  }
  EXPECT_EQ(out.status("sub").value().type, FileType::Symlink);
  // Removing a link removes the link, never what it points at.
  ASSERT_TRUE(out.remove_tree("sub"));
  EXPECT_EQ(names_in(s / "victim"), (std::vector<std::string>{"keep"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(s / "game/sub")));
}

// The writer over a root opened for reading writes through its own descriptor, so the root
// stays usable and a rename of the directory does not move the writes.
TEST_P(Output, OverAHeldRootFollowsTheDirectoryNotItsName) {
  Scratch s;
  s.write("game/a.txt", "a");
  auto root = open_confined_root((s / "game").string()).value();
  auto out = OutputDir::over(root).value();
  fs::rename(s / "game", s / "renamed");
  fs::create_directories(s / "game");
  ASSERT_TRUE(out.replace("b.txt", ".b.txt.1", bytes_of("b")));
  EXPECT_EQ(s.read("renamed/b.txt"), "b");
  EXPECT_FALSE(fs::exists(s / "game/b.txt"));
  EXPECT_TRUE(open_confined(root, "b.txt"));
}

INSTANTIATE_TEST_SUITE_P(BothResolutions, Output, ::testing::Bool());

}  // namespace
}  // namespace moltravine::sys
