// Opening below a pinned root: path rules, links, special files and a race that swaps a
// directory for a link to the outside while files are being opened.
#include "sys/confined.hpp"
#include "portable/scratch_dir.hpp"
#include "support/peer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace moltravine::sys {
namespace {

namespace fs = std::filesystem;

// The scratch folder of one test.
class Scratch : public test::ScratchDir {
 public:
  Scratch() : ScratchDir("moltravine-confined-") {}
};

std::string read_all(const FileHandle& file) { return file.read_to_end(1 << 20, 0).value(); }

// Both resolution strategies: openat2 and the name-by-name walk.
class Confined : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { set_confined_openat2_for_testing(GetParam()); }
  void TearDown() override { set_confined_openat2_for_testing(true); }
};

TEST_P(Confined, RelativePathRules) {
  Scratch s;
  s.write("game/a.b/c..d", "ok");
  s.write("game/" + std::string(255, 'n'), "long");
  auto root = open_confined_root((s / "game").string()).value();
  EXPECT_EQ(read_all(open_confined(root, "a.b/c..d").value()), "ok");
  EXPECT_EQ(read_all(open_confined(root, std::string(255, 'n')).value()), "long");
  const std::string not_normalized = "confined path is not a normalized relative path";
  const std::string length = "confined path must have 1\u20134096 bytes";
  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      {"a/./b", not_normalized}, {"a//b", not_normalized},  {"/a", not_normalized},
      {"a/", not_normalized},    {"..", not_normalized},    {"a:b", not_normalized},
      {"a\\b", not_normalized},  {std::string("a\0b", 3), not_normalized},
      {std::string(256, 'n'), not_normalized},
      {"", length},              {std::string(4097, 'a'), length},
      {"a.b", "confined path is not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = open_confined(root, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.message) << c.path;
    EXPECT_EQ(r.error().kind, FileErrorKind::InvalidInput);
  }
  auto missing = open_confined(root, "nothing/here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileErrorKind::NotFound);
}

TEST_P(Confined, LinksAndSpecialFilesAreRefusedWithoutOpeningThem) {
  Scratch s;
  s.write("outside/secret", "outside");
  s.write("game/inside.txt", "inside");
  s.write("game/sub/f", "f");
  fs::create_symlink("inside.txt", s / "game/link-in");
  fs::create_symlink((s / "outside/secret").string(), s / "game/link-out");
  fs::create_directory_symlink((s / "outside").string(), s / "game/dir-out");
  fs::create_directory_symlink("sub", s / "game/dir-in");
  ASSERT_EQ(::mkfifo((s / "game/fifo").c_str(), 0644), 0);
  ASSERT_TRUE(test::make_socket_file(s / "game/sock"));

  auto root = open_confined_root((s / "game").string()).value();
  for (std::string path : {"link-in", "link-out", "dir-out/secret", "dir-in/f"}) {
    auto r = open_confined(root, path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().redirected) << path;
    EXPECT_EQ(r.error().message, "confined path crosses a symbolic link or reparse point");
    EXPECT_EQ(r.error().kind, FileErrorKind::PermissionDenied);
  }
  for (std::string path : {"fifo", "sock"}) {
    auto r = open_confined(root, path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message, "confined path is not a regular file") << path;
  }
  auto dir = open_confined_directory(root, "dir-out");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().redirected);
}

TEST_P(Confined, RootFollowsLinksAndMustBeADirectory) {
  Scratch s;
  s.write("real/x", "x");
  fs::create_directory_symlink((s / "real").string(), s / "alias");
  auto root = open_confined_root((s / "alias").string()).value();
  EXPECT_EQ(root.path(), fs::canonical(s / "real").string());
  EXPECT_EQ(read_all(open_confined(root, "x").value()), "x");
  auto file_root = open_confined_root((s / "real/x").string());
  ASSERT_FALSE(file_root);
  EXPECT_EQ(file_root.error().message, "confined root is not a directory");
}

// A second thread keeps exchanging the directory `sub` with a link to the outside; every open
// either fails as redirected (or not found) or reads the inside file, never the outside one.
TEST_P(Confined, SwappingADirectoryForALinkCannotEscape) {
  Scratch s;
  s.write("outside/f", "outside");
  s.write("game/sub/f", "inside");
  fs::create_directory_symlink((s / "outside").string(), s / "game/swap");
  auto root = open_confined_root((s / "game").string()).value();
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::string a = (s / "game/sub").string(), b = (s / "game/swap").string();
    while (!stop.load()) {
      std::rename(a.c_str(), (a + ".t").c_str());
      std::rename(b.c_str(), a.c_str());
      std::rename((a + ".t").c_str(), b.c_str());
    }
  });
  int inside = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    auto r = open_confined(root, "sub/f");
    if (!r) {
      EXPECT_TRUE(r.error().redirected || r.error().kind == FileErrorKind::NotFound) << r.error().message;
      ++refused;
      continue;
    }
    ASSERT_EQ(read_all(*r), "inside");
    ++inside;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(refused, 0);
  // After the race, a plain swap is refused deterministically.
  fs::remove_all(s / "game/sub");
  fs::remove_all(s / "game/swap");
  fs::remove_all(s / "game/sub.t");
  fs::create_directory_symlink((s / "outside").string(), s / "game/sub");
  auto r = open_confined(root, "sub/f");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().redirected);
  (void)inside;
}

TEST_P(Confined, OpenRegularAtRefusesAReplacedObject) {
  Scratch s;
  s.write("game/a", "a");
  auto root = open_confined_root((s / "game").string()).value();
  auto seen = status_at(root.handle(), "a").value();
  fs::remove(s / "game/a");
  s.write("game/a", "b");
  auto r = open_regular_at(root.handle(), "a", seen);
  // A new file may reuse the inode number; when it does not, the swap is caught.
  if (!r) {
    EXPECT_TRUE(r.error().redirected);
    EXPECT_TRUE(r.error().replaced);
  }
  // Renamed over while the old one still exists, the new file cannot share its inode.
  seen = status_at(root.handle(), "a").value();
  s.write("game/a.new", "c");
  fs::rename(s / "game/a.new", s / "game/a");
  auto renamed = open_regular_at(root.handle(), "a", seen);
  ASSERT_FALSE(renamed);
  EXPECT_TRUE(renamed.error().redirected);
  EXPECT_TRUE(renamed.error().replaced);
  // A link put at the name is a link, not a replaced file.
  seen = status_at(root.handle(), "a").value();
  s.write("game/b", "b");
  fs::create_symlink(s / "game/b", s / "game/l.new");
  fs::rename(s / "game/l.new", s / "game/a");
  auto linked = open_regular_at(root.handle(), "a", seen);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().redirected);
  EXPECT_FALSE(linked.error().replaced);
}

INSTANTIATE_TEST_SUITE_P(Resolution, Confined, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

}  // namespace
}  // namespace moltravine::sys
