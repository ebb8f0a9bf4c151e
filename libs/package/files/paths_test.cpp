/*
 * Tests the path checks table by table. Each case pins down which problem wins when several rules
 * are broken, and that an accepted path comes back byte for byte. The child check is compared with
 * the full check over every pairing of parent and child, which keeps the two in step. The helper
 * tests fix the edge cases for empty pieces, leading dots and exact-byte comparison.
 */
#include "package/files/paths.hpp"

#include <gtest/gtest.h>

namespace moltravine::package {
namespace {

// Builds a path of n names: n-1 copies of d/ followed by `last`. names(32) sits exactly at the
// depth limit, and names(33, "..") puts a dot name just past it.
std::string names(size_t n, std::string_view last = "x") {
  std::string out;
  for (size_t i = 0; i + 1 < n; ++i) out += "d/";
  return out + std::string(last);
}

TEST(CheckPackagePath, FirstBrokenRuleDecides) {
  struct Case {
    std::string path;
    std::optional<PathProblem> problem;
  };
  // Cases come in pairs around each limit and each precedence: names of 255 and 256 bytes, paths
  // of 32 and 33 names, and paths that break two rules to show which one is reported.
  const Case cases[] = {
      {"sprites/hero.png", std::nullopt},
      {"a.b/c..d", std::nullopt},
      {"", PathProblem::Empty},
      {std::string(255, 'a') + "/" + std::string(254, 'b') + "/c", std::nullopt},
      {std::string(513, 'a'), PathProblem::TooLong},
      {"/" + std::string(512, 'a'), PathProblem::TooLong},
      {"/a", PathProblem::Absolute},
      {"a\\b", PathProblem::Backslash},
      {"C:\\x", PathProblem::Backslash},
      {"a/", PathProblem::EmptySegment},
      {"a//b", PathProblem::EmptySegment},
      {"a/./b", PathProblem::DotSegment},
      {"..", PathProblem::DotSegment},
      {"C:", PathProblem::Absolute},
      {"c:data/x", PathProblem::Absolute},
      {"data/C:", PathProblem::ReservedCharacter},
      {"1:", PathProblem::ReservedCharacter},
      {names(32), std::nullopt},
      {names(33), PathProblem::TooDeep},
      {names(33, ".."), PathProblem::TooDeep},
      {"a\x01:b", PathProblem::ControlCharacter},
      {"a:\x01b", PathProblem::ControlCharacter},
      {"a\u0085b", PathProblem::ControlCharacter},
      {"a\u00a0b", std::nullopt},
      {"x/a.", PathProblem::TrailingDotOrSpace},
      {"x/a ", PathProblem::TrailingDotOrSpace},
      {"x/aux.png", PathProblem::DeviceName},
      {"x/auxiliary.png", std::nullopt},
      {"Con .png", PathProblem::DeviceName},
      {std::string(256, 'n'), PathProblem::TooLong},
      {std::string(255, 'n'), std::nullopt},
      {"a?/b\\", PathProblem::Backslash},
      {"a?/b.", PathProblem::ReservedCharacter},
  };
  for (const auto& c : cases) {
    auto r = check_package_path(c.path);
    if (!c.problem) {
      EXPECT_TRUE(r) << c.path;
      if (r) {
        // An accepted path must be the input unchanged, because the check never normalises.
        EXPECT_EQ(*r, c.path);
      }
    } else {
      // ASSERT ends the case before r.error() could be read from a result that holds a value.
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().problem, *c.problem) << c.path;
    }
  }
  EXPECT_EQ(check_package_path("a\u200b/").error().path, "a\\u{200b}/");
}

// The walk checks each name against its already checked parent; every answer, accepted or the
// problem, must be the full check's.
TEST(CheckChildPath, AgreesWithTheFullCheck) {
  // The parents reach each boundary the child check must respect: no parent, a single name, C (so
  // a C: child is no longer a first name), 31 and 32 names (the last leaves no room), and a
  // 506-byte parent that a 255-byte child pushes past 512 bytes.
  const std::string parents[] = {"", "a", "C", names(31, "d"), names(32, "d"),
                                 std::string(255, 'p') + "/" + std::string(250, 'q')};
  // The children cover each per-name problem, first-name drive prefixes (:x, C:), a backslash, and
  // a?\x01, which holds both a reserved and a control character, so the two checks must also agree
  // on which one is reported.
  const std::string children[] = {"x", "a.b", "aux.png", "a:b", ":x", "C:", "a\\b", "a ", "x.", "..", ".",
                                  std::string(255, 'n'), std::string(256, 'n'), "\x01", "a\u0085", "\u00a0", "a?\x01"};
  for (const auto& parent : parents) {
    if (!parent.empty()) {
      ASSERT_TRUE(check_package_path(parent)) << parent;
    }
    // parent_names is 0 for the empty parent, which tells check_child_path that the child is the
    // path's first name.
    size_t parent_names = parent.empty() ? 0 : split_path_names(parent).size();
    for (const auto& child : children) {
      std::string path = parent.empty() ? child : parent + "/" + child;
      auto full = check_package_path(path);
      // name_start skips the parent and its slash; with no parent the whole path is the name.
      auto child_check = check_child_path(path, parent.empty() ? 0 : parent.size() + 1, parent_names);
      // Exactly one side reports a problem: the full check fails when, and only when, the child
      // check returns an error.
      ASSERT_EQ(full.has_value(), !child_check.has_value()) << path;
      if (child_check) {
        EXPECT_EQ(child_check->problem, full.error().problem) << path;
        // The quoted paths must match too, since both are display_name of the whole path.
        EXPECT_EQ(child_check->path, full.error().path) << path;
      }
    }
  }
}

TEST(IsDeviceName, StemRules) {
  // Device names match by stem whatever follows the first dot, ignore case, and include
  // superscript digits and a stem followed by spaces, as in Con .png.
  for (std::string_view yes : {"nul.txt", "com1.tar.gz", "LPT0", "COM\u00b2", "Con .png", "conin$", "CONOUT$.x", "aux"}) {
    EXPECT_TRUE(is_device_name(yes)) << yes;
  }
  // Near misses: longer stems, two-digit numbers, a bare LPT, a short prefix and a leading dot,
  // none of which is a device name.
  for (std::string_view no : {"console", "COM10", "LPT", "co", "COM\u00b9\u00b9", "nula", ".nul"}) {
    EXPECT_FALSE(is_device_name(no)) << no;
  }
}

TEST(ResolveReference, AppliesDotsAgainstTheBase) {
  struct Case {
    std::vector<std::string> base;
    std::string reference;
    std::string result;  // empty: refused with `problem`
    PathProblem problem = PathProblem::Empty;
  };
  const Case cases[] = {
      {{"models"}, "../textures/a.png", "textures/a.png"},
      {{"models"}, "../../a.png", "", PathProblem::Escapes},
      {{}, "./a.png", "a.png"},
      {{}, "a/./b", "a/b"},
      {{}, "a//b", "", PathProblem::EmptySegment},
      {{}, "a/", "", PathProblem::EmptySegment},
      {{}, "a/..", "", PathProblem::Empty},
      {{}, "", "", PathProblem::Empty},
      {{}, "/a", "", PathProblem::Absolute},
      {{}, "c:x/y", "", PathProblem::Absolute},
      {{}, "x\\y", "", PathProblem::Backslash},
      {{}, std::string(1025, 'a'), "", PathProblem::TooLong},
      {{}, std::string(1024, 'a'), "", PathProblem::TooLong},  // passes the first rules, then 512 bytes
      {{}, "x/aux.png", "", PathProblem::DeviceName},
  };
  for (const auto& c : cases) {
    // The reference is also passed as `shown`, so errors quote it unchanged.
    auto r = resolve_reference(c.base, c.reference, c.reference);
    if (!c.result.empty()) {
      ASSERT_TRUE(r) << c.reference;
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r) << c.reference;
      EXPECT_EQ(r.error().problem, c.problem) << c.reference;
    }
  }
  auto shown = resolve_reference({}, "x/aux.png", "written \u202e");
  EXPECT_EQ(shown.error().path, "written \\u{202e}");
}

TEST(PathHelpers, SplitAncestorsExtensionReserved) {
  // Empty pieces are kept, which is what lets the checks report EmptySegment for a//b and a/.
  EXPECT_EQ(split_path_names("a//b"), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(split_path_names("a/"), (std::vector<std::string_view>{"a", ""}));
  EXPECT_EQ(split_path_names(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(ancestor_dirs("a/b/c"), (std::vector<std::string>{"a", "a/b"}));
  EXPECT_TRUE(ancestor_dirs("a").empty());
  std::set<std::string, std::less<>> dirs;
  add_ancestor_dirs("a/b/c.png", dirs);
  add_ancestor_dirs("a/d.png", dirs);
  // The ancestors of both paths land in one set without duplicates.
  EXPECT_EQ(dirs, (std::set<std::string, std::less<>>{"a", "a/b"}));
  EXPECT_EQ(lowercase_extension("dir/Image.PNG"), "png");
  EXPECT_EQ(lowercase_extension("a.tar.gz"), "gz");
  for (std::string_view none : {"README", ".gitignore", "docs.old/README", "file."}) {
    EXPECT_EQ(lowercase_extension(none), std::nullopt) << none;
  }
  EXPECT_TRUE(is_reserved_root_name("moltravine-files.json"));
  // Comparison is by exact bytes, so a change of case is not reserved.
  EXPECT_FALSE(is_reserved_root_name("Index.html"));
  EXPECT_FALSE(is_reserved_root_name("sub/index.html"));
  EXPECT_TRUE(has_dot_name("a/.cache/x"));
  EXPECT_FALSE(has_dot_name("a/b.c"));
}

}  // namespace
}  // namespace moltravine::package
