#include "driver.hpp"

#include <gtest/gtest.h>

#include <string>

namespace moltravine::tools {
namespace {

// Words are converted before any command runs: `--version` would succeed, so only the
// conversion can make these fail.
TEST(RunProgramFromCommandLine, RefusesAWordThatIsNotUnicodeBeforeAnyCommand) {
  struct Case {
    std::u16string line;
    int status;
  };
  const Case cases[] = {
      {u"moltravine-tools.exe --version", 0},
      {u"\"C:\\Program Files\\moltravine-tools.exe\" --version ignored \"a b\"", 0},
      {u"moltravine-tools.exe --version " + std::u16string(1, char16_t{0xD800}), 1},
      {u"moltravine-tools.exe --version x" + std::u16string(1, char16_t{0xDC00}) + u"y", 1},
      {u"moltravine-tools.exe --version \U0001F3AE", 0},
      {u"tool" + std::u16string(1, char16_t{0xDBFF}) + u".exe --version", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_program(c.line, u"moltravine-tools.exe"), c.status) << c.line.size();
  }
}

TEST(RunProgramFromCommandLine, SplitsByTheProgramsOwnRules) {
  // "check" with exactly one word: the quoted path with a blank is one word, so the check runs
  // (and fails on the missing folder, status 1); unquoted it is two words, also status 1; an
  // empty line falls back to the executable's path and prints the usage.
  EXPECT_EQ(run_program(u"", u"C:\\tools\\moltravine-tools.exe"), 0);
  EXPECT_EQ(run_program(u"t.exe \"--version\"", u""), 0);
  EXPECT_EQ(run_program(u"t.exe \"--vers\"\"ion\"", u""), 1);  // the doubled quote is a literal one
  EXPECT_EQ(run_program(u"t.exe \\\"--version", u""), 1);       // escaped quote kept in the word
}

}  // namespace
}  // namespace moltravine::tools
