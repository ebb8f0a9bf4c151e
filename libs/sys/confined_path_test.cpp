#include <gtest/gtest.h>

#include <string>

#include "sys/confined.hpp"

namespace moltravine::sys {
namespace {

TEST(PathCompareKey, UpperCasesFullyAndReadsLoneSurrogatesAsReplacement) {
  struct Case {
    std::u16string path;
    std::string key;
  };
  const Case cases[] = {
      {u"\\\\?\\C:\\Games\\level.txt", "\\\\?\\C:\\GAMES\\LEVEL.TXT"},
      {u"stra\u00dfe", "STRASSE"},                      // one character becomes two
      {u"\u00e9t\u00e9", "\xc3\x89T\xc3\x89"},          // beyond ASCII
      {u"\u03c3\u03c2", "\xce\xa3\xce\xa3"},            // both sigmas
      {u"\U0001F3AEx", "\xf0\x9f\x8e\xaeX"},           // a pair stays one character
      {std::u16string{u'a', 0xD800, u'b'}, "A\xef\xbf\xbd" "B"},
      {std::u16string{0xDC00}, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_compare_key(c.path), c.key) << c.key;
  EXPECT_EQ(path_compare_key(u"C:\\A\\Stra\u00dfe"), path_compare_key(u"c:\\a\\STRASSE"));
  EXPECT_NE(path_compare_key(u"C:\\a\\b"), path_compare_key(u"C:\\a\\B~1"));
}

TEST(CheckConfinedPath, RefusesWhatIsNoNormalizedRelativePath) {
  for (std::string_view bad : {"", "a//b", "/a", "a/", "a/./b", "..", "a:b", "a\\b", "a/../b"}) {
    EXPECT_FALSE(check_confined_path(bad)) << bad;
  }
  EXPECT_FALSE(check_confined_path(std::string(4097, 'a')));
  EXPECT_FALSE(check_confined_path(std::string(256, 'a')));
  for (std::string_view good : {"a", "a.b/c..d", "sprites/\xc3\xa9.png"}) EXPECT_TRUE(check_confined_path(good)) << good;
  EXPECT_TRUE(check_confined_path(std::string(255, 'a')));
}

}  // namespace
}  // namespace moltravine::sys
