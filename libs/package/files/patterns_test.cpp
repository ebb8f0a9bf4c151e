/*
 * Checks that patterns match whole paths from the root: `*` stays within one name, `**` spans zero
 * or more names, `?` takes one UTF-8 character, and case matters.
 */
#include "package/files/patterns.hpp"

#include <gtest/gtest.h>

#include "package/files/paths.hpp"

namespace moltravine::package {
namespace {

// Splits a pattern the way paths are split, keeping empty names, just as a PathPattern's names
// would be.
std::vector<std::string> split(std::string_view pattern) {
  std::vector<std::string> out;
  for (auto name : split_path_names(pattern)) out.emplace_back(name);
  return out;
}

TEST(PathPatterns, MatchWholePathsFromTheRoot) {
  struct Case {
    std::string_view pattern, path;
    bool matches;
  };
  const Case cases[] = {
      {"*.png", "hero.png", true},        {"*.png", "sprites/hero.png", false},
      {"**/*.png", "hero.png", true},     {"**/*.png", "sprites/hero.png", true},
      {"music/**", "music", true},        {"music/**", "music/a.ogg", true},
      {"music/**", "music/x/y.ogg", true}, {"music/**", "musicbox/a.ogg", false},
      {"a/**/b", "a/b", true},            {"a/**/b", "a/x/b", true},
      {"a/**/b", "a/x/y/b", true},        {"a/**/b", "a/x/c", false},
      {"**", "any/path/at/all", true},    {"?.png", "\u00e9.png", true},
      {"?.png", "ab.png", false},         {"*.PNG", "a.png", false},
      {"a*b*c", "axxbyyc", true},         {"a*b*c", "axxbyy", false},
      {"*", "x", true},                   {"\u00e9*", "\u00e9t\u00e9", true},
  };
  for (const auto& c : cases) {
    // On failure the pattern and the path are printed, so the failing row can be found in the
    // table.
    EXPECT_EQ(matches_path_patterns(split(c.pattern), c.path), c.matches) << c.pattern << " " << c.path;
  }
}

}  // namespace
}  // namespace moltravine::package
