#include "sys/path_text.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace moltravine::sys {
namespace {

struct Case {
  std::string_view path;
  std::string_view parent;
  std::string_view name;
};

// Both systems read these alike.
constexpr Case kEverywhere[] = {
    {"bundle.tar.gz", ".", "bundle.tar.gz"},
    {"dist/bundle.tar.gz", "dist", "bundle.tar.gz"},
    {"/work/dist/bundle.tar.gz", "/work/dist", "bundle.tar.gz"},
    {"/bundle.tar.gz", "/", "bundle.tar.gz"},
    {"/", "/", ""},
    {"//", "//", ""},
    // A trailing separator, as completing a folder name adds, names the same folder.
    {"out/", ".", "out"},
    {"./o2/", ".", "o2"},
    {"dist/out//", "dist", "out"},
    {"/out/", "/", "out"},
    // "." and ".." name no entry of the text before them: "a/." is the folder "a" names, and the
    // folder that holds what ".." names is its own ".." (joined by the system's separator, below).
    {".", "..", "."},
    {"./", "..", "."},
    {"a/.", ".", "."},
    {"a/b/./", "a", "."},
    {"./a/./.", ".", "."},
    {"/a/.", "/", "."},
    {"/.", "/", "."},
    {"dir-\u00e9/out-\U0001F3AE", "dir-\u00e9", "out-\U0001F3AE"},
};

#if defined(_WIN32)
constexpr Case kSystem[] = {
    {"dist\\bundle.tar.gz", "dist", "bundle.tar.gz"},
    {"Z:\\work\\dist\\bundle.tar.gz", "Z:\\work\\dist", "bundle.tar.gz"},
    {"Z:\\work/dist\\bundle.tar.gz", "Z:\\work/dist", "bundle.tar.gz"},
    {"Z:\\bundle.tar.gz", "Z:\\", "bundle.tar.gz"},
    {"Z:/bundle.tar.gz", "Z:/", "bundle.tar.gz"},
    {"Z:bundle.tar.gz", "Z:", "bundle.tar.gz"},
    {"\\\\?\\Z:\\games\\demo", "\\\\?\\Z:\\games", "demo"},
    {"\\\\?\\Z:\\demo", "\\\\?\\Z:\\", "demo"},
    {"\\\\?\\Z:\\", "\\\\?\\Z:\\", ""},
    // A share's root is a root, as "Z:\" is, whichever way it is written.
    {"\\\\server\\share\\game", "\\\\server\\share\\", "game"},
    {"\\\\server\\share\\", "\\\\server\\share\\", ""},
    {"\\\\server\\share", "\\\\server\\share", ""},
    {"//server/share/", "//server/share/", ""},
    {"\\\\?\\UNC\\server\\share\\", "\\\\?\\UNC\\server\\share\\", ""},
    {"\\\\?\\UNC\\server\\share", "\\\\?\\UNC\\server\\share", ""},
    {"\\\\?\\UNC\\server\\share\\game", "\\\\?\\UNC\\server\\share\\", "game"},
    {"\\\\?\\Volume{b75e2c83-0000-0000-0000-602f00000000}\\", "\\\\?\\Volume{b75e2c83-0000-0000-0000-602f00000000}\\", ""},
    // After \\.\ a name that is no drive, volume or UNC is a name: nul is the null device.
    {"\\\\.\\nul", "\\\\.\\", "nul"},
    {"\\\\.\\Z:\\out", "\\\\.\\Z:\\", "out"},
    {"a\\..", "a\\..\\..", ".."},
    {"a/../", "a/..\\..", ".."},
    {"../.", "..\\..", "."},
    {"/..", "/..\\..", ".."},
    {".\\", "..", "."},
    {"Z:\\work\\.\\", "Z:\\", "."},
    // A bare drive is the drive's current folder, not a root: its own ".." holds it.
    {"Z:.", "Z:..", "."},
    {"Z:.\\", "Z:..", "."},
    {"Z:..", "Z:..\\..", ".."},
    {"out\\", ".", "out"},
    {".\\up\\", ".", "up"},
    {"Z:\\work\\out\\/", "Z:\\work", "out"},
    {"Z:\\out\\", "Z:\\", "out"},
    {"Z:out\\", "Z:", "out"},
    {"Z:\\", "Z:\\", ""},
    {"Z:\\\\", "Z:\\\\", ""},
    {"Z:", "Z:..", ""},
};
#else
constexpr Case kSystem[] = {
    {"dist\\bundle.tar.gz", ".", "dist\\bundle.tar.gz"},
    {"a\\b/c:d", "a\\b", "c:d"},
    {"Z:bundle.tar.gz", ".", "Z:bundle.tar.gz"},
    {"//x", "//", "x"},
    {"out\\", ".", "out\\"},
    {"a/../", "a/../..", ".."},
    {"..", "../..", ".."},
    {"../.", "../..", "."},
    {"/..", "/../..", ".."},
};
#endif

TEST(PathText, ParentDirectoryAndLastName) {
  for (const auto& table : {std::span<const Case>(kEverywhere), std::span<const Case>(kSystem)}) {
    for (const Case& c : table) {
      EXPECT_EQ(parent_directory(c.path), c.parent) << c.path;
      EXPECT_EQ(last_name(c.path), c.name) << c.path;
    }
  }
}

// The entry a path names, without what the system reads past a link: trailing separators and "."
// names.
TEST(PathText, EntryPathCutsTrailingSeparatorsAndDotNames) {
  struct Entry {
    std::string_view path, entry;
  };
  const Entry everywhere[] = {
      {"L", "L"},         {"L/", "L"},          {"L/.", "L"},         {"./L/./", "./L"},     {"a/L//././/", "a/L"},
      {"/a/L/.", "/a/L"}, {".", "."},           {"./", "."},          {"./.", "."},          {"/.", "/"},
      {"/", "/"},         {"a/..", "a/.."},     {"a/../.", "a/.."},   {"..", ".."},          {"../", ".."},
  };
  for (const Entry& e : everywhere) EXPECT_EQ(entry_path(e.path), e.entry) << e.path;
#if defined(_WIN32)
  const Entry system[] = {
      {"L\\", "L"},         {"L\\.", "L"},         {".\\L\\.\\", ".\\L"}, {"Z:.", "Z:"},
      {"Z:.\\", "Z:"},      {"Z:\\.", "Z:\\"},     {"Z:", "Z:"},             {"\\\\?\\Z:\\r\\L\\", "\\\\?\\Z:\\r\\L"},
  };
#else
  const Entry system[] = {{"L\\", "L\\"}, {"Z:.", "Z:."}};
#endif
  for (const Entry& e : system) EXPECT_EQ(entry_path(e.path), e.entry) << e.path;
}

TEST(PathText, JoinPathAddsTheSystemsSeparatorOnlyWhereNeeded) {
  struct Join {
    std::string folder, name, joined;
  };
  const std::string sep(1, kPathSeparators.front());
  const Join joins[] = {
      {"", "versions.json", "versions.json"},
      {"rel", "1.58.0", "rel" + sep + "1.58.0"},
      {"rel/", "versions.json", "rel/versions.json"},
      {"/", "moltravine-build", "/moltravine-build"},
  };
  for (const Join& j : joins) EXPECT_EQ(join_path(j.folder, j.name), j.joined) << j.folder << " " << j.name;
#if defined(_WIN32)
  EXPECT_EQ(join_path("Z:", "x"), "Z:x");
  EXPECT_EQ(join_path("Z:\\", "x"), "Z:\\x");
  EXPECT_EQ(join_path("dir\\", "x"), "dir\\x");
#else
  EXPECT_EQ(join_path("dir\\", "x"), "dir\\/x");
#endif
}

TEST(PathText, PathNamesDropEverySeparator) {
  const std::vector<std::string_view> names = {"a", "b"};
  EXPECT_EQ(path_names("/a//b/"), names);
  EXPECT_EQ(path_names("a/b"), names);
  EXPECT_TRUE(path_names("").empty());
  EXPECT_TRUE(path_names("//").empty());
#if defined(_WIN32)
  const std::vector<std::string_view> drive = {"Z:", "a", "b"};
  EXPECT_EQ(path_names("Z:\\a/b"), drive);
#else
  const std::vector<std::string_view> whole = {"a\\b"};
  EXPECT_EQ(path_names("a\\b"), whole);
#endif
}

}  // namespace
}  // namespace moltravine::sys
