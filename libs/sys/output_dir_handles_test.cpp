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

// An entry named by the user is taken by any name this system can hold and refused, before
// anything is done, by the names it cannot: a colon or a backslash is part of a name on Linux
// and not on Windows.
TEST(OutputDirOnThisSystem, TakesAnEntryByTheNamesThisSystemCanHold) {
  struct Name {
    std::string name;
    std::string refusal;  // empty: held
  };
  const std::string not_one_name = "not one name of a path";
  const Name names[] = {
      {"dist 1", ""},
      {"\xc3\xa9t\xc3\xa9", ""},
      {"a/b", not_one_name},
      {"..", not_one_name},
#if defined(_WIN32)
      {"2026-12-16T01:31:00+00:00", "the path has one of < > : \" | ? *"},
      {"a\\b", not_one_name},
      {"nul", "a name is a Windows device name"},
      {"out.", "a name ends with a dot or a space"},
#else
      {"2026-12-16T01:31:00+00:00", ""},
      {"a\\b", ""},
      {"nul", ""},
      {"out.", ""},
#endif
  };
  Scratch s;
  s.write("out/stage/index.html", "page");
  auto out = OutputDir::open(s.text() + "/out").value();
  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    s.write("out/stage/index.html", "page");
    if (!n.refusal.empty()) {
      EXPECT_EQ(out.entry_status(n.name).error().message, n.refusal);
      EXPECT_EQ(out.open_entry_directory(n.name).error().message, n.refusal);
      EXPECT_EQ(out.rename_to_entry("stage", n.name).error().message, n.refusal);
      EXPECT_EQ(out.remove_entry_tree(n.name, "").error().message, n.refusal);
      EXPECT_EQ(s.names("out"), (std::vector<std::string>{"stage", "stage/index.html"}));
      continue;
    }
    EXPECT_EQ(out.entry_status(n.name).error().kind, FileErrorKind::NotFound);
    ASSERT_TRUE(out.rename_to_entry("stage", n.name));
    EXPECT_EQ(out.entry_status(n.name).value().type, FileType::Directory);
    EXPECT_EQ(s.read("out/" + n.name + "/index.html"), "page");
    EXPECT_TRUE(out.open_entry_directory(n.name));
    ASSERT_TRUE(out.remove_entry_tree(n.name, ""));
    EXPECT_EQ(s.names("out"), std::vector<std::string>{});
  }
}

#if defined(_WIN32)
// A file held open without delete sharing (here by this process, as another one would) stops a
// removal half way, wherever the system lists it: the entry named last is still there. (On
// Linux a file that cannot go needs the immutable flag; the package command's tests set it.)
TEST(OutputDirOnThisSystem, ARemovalStoppedHalfWayLeavesTheEntryNamedLast) {
  Scratch s;
  const std::vector<std::string> files = {"a.txt", "index.json", "z.txt", "sub/b.txt"};
  fs::create_directories(s / "out");
  auto out = OutputDir::open(s.text() + "/out").value();
  for (const std::string& held : {std::string("a.txt"), std::string("z.txt"), std::string("sub/b.txt")}) {
    SCOPED_TRACE(held);
    for (const auto& file : files) s.write("out/up/" + file, file);
    HANDLE holder = CreateFileW((s / ("out/up/" + held)).wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(out.remove_entry_tree("up", "index.json"));
    CloseHandle(holder);
    EXPECT_EQ(s.read("out/up/index.json"), "index.json");
    EXPECT_EQ(s.read("out/up/" + held), held);
  }
  ASSERT_TRUE(out.remove_entry_tree("up", "index.json"));
  EXPECT_EQ(s.names("out"), std::vector<std::string>{});
}
#endif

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
