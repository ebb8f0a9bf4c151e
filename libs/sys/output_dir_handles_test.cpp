// Writing below a held directory on every system, Windows under wine included: each call works
// from a directory handle, so a directory renamed after its handle was opened keeps receiving
// what is written through that handle, and nothing lands under its old name.
#include "sys/output_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "portable/scratch_dir.hpp"
#include "sys/internal/output_dir_at.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace moltravine::sys {
namespace {

namespace fs = std::filesystem;

class Scratch : public test::ScratchDir {
 public:
  Scratch() : ScratchDir("moltravine-output-") {}
  std::vector<std::string> names(const std::string& dir) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(*this / dir))
      found.push_back(fs::relative(entry.path(), *this / dir).generic_string());
    std::sort(found.begin(), found.end());
    return found;
  }
};

bool under_wine() {
#if defined(_WIN32)
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(OutputDirOnThisSystem, WritesReplacesRenamesAndRemoves) {
  Scratch s;
  s.write("out/web/old.txt", "earlier upload");
  s.write("out/web/deep/er/file", "x");
  s.write("out/tex/a.txt", "old");
  s.write("out/tex/a.txt.7", "left by a crash");
  auto out = OutputDir::open(s.text() + "/out").value();

  ASSERT_TRUE(out.replace("tex/a.txt", "tex/a.txt.7", bytes_of("new")));
  EXPECT_EQ(s.read("out/tex/a.txt"), "new");
  EXPECT_EQ(s.names("out/tex"), (std::vector<std::string>{"a.txt"}));

  ASSERT_TRUE(out.write_new("stage/index.html", bytes_of("page")));
  ASSERT_TRUE(out.write_new("stage/data/level \xc3\xa9t\xc3\xa9.txt", bytes_of("hello")));
  EXPECT_FALSE(out.write_new("stage/index.html", bytes_of("twice")));
  EXPECT_EQ(s.read("out/stage/index.html"), "page");
  EXPECT_EQ(out.status("stage/data").value().type, FileType::Directory);
  EXPECT_EQ(out.status("missing").error().kind, FileErrorKind::NotFound);

  ASSERT_TRUE(out.remove_tree("web"));
  ASSERT_TRUE(out.create_directories("web"));
  // A directory takes the place of an empty one; a file does not.
  ASSERT_TRUE(out.rename("stage", "web"));
  EXPECT_EQ(s.names("out/web"), (std::vector<std::string>{"data", "data/level \xc3\xa9t\xc3\xa9.txt", "index.html"}));
  EXPECT_EQ(s.read("out/web/data/level \xc3\xa9t\xc3\xa9.txt"), "hello");
  ASSERT_TRUE(out.create_directories("empty"));
  EXPECT_FALSE(out.rename("tex/a.txt", "empty"));
  EXPECT_EQ(s.read("out/tex/a.txt"), "new");
  // A directory that is not empty is not replaced.
  EXPECT_FALSE(out.rename("empty", "web"));
  EXPECT_TRUE(fs::exists(s / "out/web/index.html"));

  EXPECT_TRUE(out.remove_tree("nothing/here"));
  ASSERT_TRUE(out.remove_tree("web"));
  ASSERT_TRUE(out.remove_tree("tex/a.txt"));
  EXPECT_EQ(s.names("out"), (std::vector<std::string>{"empty", "tex"}));
}

// The system's half works on a handle: a directory renamed after its handle was opened still
// receives the files, directories, renames and removals made through it, and the directory that
// took its old name receives nothing.
TEST(OutputDirOnThisSystem, HandleFollowsTheDirectoryNotItsName) {
  Scratch s;
  s.write("out/sub/kept.txt", "kept");
  s.write("out/sub/old.txt", "old");
  auto out = OutputDir::open(s.text() + "/out").value();
  auto root = out.open_directory("").value();
  auto held = detail::open_for_removal(root, "sub").value();
  ASSERT_TRUE(held.directory);
  fs::rename(s / "out/sub", s / "out/moved");
  s.write("out/sub/kept.txt", "decoy");
  s.write("out/sub/old.txt", "decoy");

  ASSERT_TRUE(detail::make_directory_at(held.handle, "made"));
  ASSERT_TRUE(detail::create_file_at(held.handle, "new.txt", bytes_of("new")));
  const bool renamed = static_cast<bool>(detail::rename_at(held.handle, "new.txt", held.handle, "renamed.txt"));
  auto old = detail::open_for_removal(held.handle, "old.txt");
  if (old) (void)detail::remove_entry(held.handle, "old.txt", std::move(*old));
  old = std::unexpected(FileError{});
  held = {};

  EXPECT_EQ(s.read("out/moved/kept.txt"), "kept");
  if (under_wine()) {
    // Wine looks up an existing entry below a directory (to rename or remove it) by the path
    // the directory had when its handle was opened, and does nothing, or refuses, once that path
    // has changed: the directory that took the old name is never touched, which is all that is
    // checked here.
    EXPECT_TRUE(fs::exists(s / "out/moved/made"));
    EXPECT_TRUE(fs::exists(s / (renamed ? "out/moved/renamed.txt" : "out/moved/new.txt")));
  } else {
    EXPECT_TRUE(renamed);
    EXPECT_EQ(s.names("out/moved"), (std::vector<std::string>{"kept.txt", "made", "renamed.txt"}));
    EXPECT_EQ(s.read("out/moved/renamed.txt"), "new");
  }
  EXPECT_EQ(s.names("out/sub"), (std::vector<std::string>{"kept.txt", "old.txt"}));
  EXPECT_EQ(s.read("out/sub/old.txt"), "decoy");
}

}  // namespace
}  // namespace moltravine::sys
