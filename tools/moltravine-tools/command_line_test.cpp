#include <gtest/gtest.h>

#include "command_line.hpp"

#include <random>

#include "base/utf16.hpp"
#include "sys/internal/windows_command_line.hpp"

namespace moltravine::tools {
namespace {

struct Case {
  std::u16string_view line;
  std::vector<std::u16string> args;  // after the program name
};

TEST(SplitCommandLine, ConsoleConventions) {
  const Case cases[] = {
      {u"tool check \"C:\\My Games\\x\"", {u"check", u"C:\\My Games\\x"}},
      {u"tool check C:\\My Games", {u"check", u"C:\\My", u"Games"}},
      {u"tool check \"\"", {u"check", u""}},
      {u"tool check   \t ", {u"check"}},
      {u"tool check \"", {u"check", u""}},
      // A backslash before the closing quote escapes it; the run goes on to the end.
      {u"tool check \"C:\\dir\\\" --x", {u"check", u"C:\\dir\" --x"}},
      {u"tool a\\\\\"b c\" d", {u"a\\b c", u"d"}},
      {u"tool a\\\\\\\"b", {u"a\\\"b"}},
      {u"tool a\\b\\\\c", {u"a\\b\\\\c"}},
      {u"tool \"a\"\"b\" c", {u"a\"b", u"c"}},
      {u"tool x\"\"", {u"x"}},
      {u"tool \"\"\"\"", {u"\""}},
  };
  for (const auto& c : cases) {
    auto args = split_command_line(c.line, u"exe");
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], u"tool");
    std::vector<std::u16string> rest(args.begin() + 1, args.end());
    EXPECT_EQ(rest, c.args) << std::string(c.line.begin(), c.line.end());
  }
}

TEST(SplitCommandLine, ProgramNameRules) {
  EXPECT_EQ(split_command_line(u"", u"C:\\t.exe"), std::vector<std::u16string>{u"C:\\t.exe"});
  auto args = split_command_line(u"\"C:\\Program Files\\t.exe\"\\ x", u"");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], u"C:\\Program Files\\t.exe\\");
  EXPECT_EQ(args[1], u"x");
}

// The platform layer quotes the arguments of the programs it starts; this splitter, written to
// the same runtime's rules, must read every one of them back.
TEST(SplitCommandLine, ReadsBackWhatTheChildProcessQuotingWrites) {
  std::mt19937 random(36);
  const std::string_view pieces[] = {"a", " ", "\t", "\"", "\\", "\\\\", "\xC3\xA9", "\n"};
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::string> arguments(random() % 4);
    for (std::string& argument : arguments)
      for (size_t n = random() % 7; n > 0; --n) argument += pieces[random() % std::size(pieces)];
    auto line = sys::internal::program_command_line("C:\\Program Files\\t.exe", arguments);
    ASSERT_TRUE(line);
    auto split = split_command_line(*base::utf8_to_utf16(*line), u"");
    std::vector<std::u16string> expected{u"C:\\Program Files\\t.exe"};
    for (const std::string& argument : arguments) expected.push_back(*base::utf8_to_utf16(argument));
    ASSERT_EQ(split, expected) << *line;
  }
}

}  // namespace
}  // namespace moltravine::tools
