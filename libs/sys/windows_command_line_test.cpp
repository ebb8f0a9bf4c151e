#include "sys/internal/windows_command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace moltravine::sys::internal {
namespace {

TEST(WindowsCommandLine, ArgumentsForTheRuntimeSplitter) {
  struct Case {
    std::string argument;
    std::string_view written;
  };
  const Case cases[] = {
      {"a", "a"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {"a\"b", "a\\\"b"},
      {"\"", "\\\""},
      {"a\\b", "a\\b"},
      {"a\\\\b", "a\\\\b"},
      {"a\\\"b", "a\\\\\\\"b"},
      {"\\\\\"", "\\\\\\\\\\\""},
      {"a\\", "a\\"},
      {"a b\\", "\"a b\\\\\""},
      {"C:\\My Games\\", "\"C:\\My Games\\\\\""},
      {"say \"hi\\\"", "\"say \\\"hi\\\\\\\"\""},
      {"\xC3\xA9 \xE2\x80\xA6", "\"\xC3\xA9 \xE2\x80\xA6\""},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> arguments{c.argument};
    auto line = program_command_line("C:\\p\\t.exe", arguments);
    ASSERT_TRUE(line) << c.argument;
    EXPECT_EQ(*line, "\"C:\\p\\t.exe\" " + std::string(c.written)) << c.argument;
  }
  EXPECT_EQ(program_command_line("C:\\Program Files\\t.exe", {}), "\"C:\\Program Files\\t.exe\"");
}

TEST(WindowsCommandLine, RefusesWhatTheLineCannotCarry) {
  const std::vector<std::string> nul{std::string("a\0b", 3)};
  EXPECT_FALSE(program_command_line("C:\\t.exe", nul));
  EXPECT_FALSE(program_command_line("C:\\a\"b.exe", {}));
  EXPECT_FALSE(program_command_line(std::string_view("C:\\t\0.exe", 9), {}));
}

TEST(WindowsCommandLine, BatchFilesThroughTheInterpreter) {
  const std::vector<std::string> arguments{"plain", "a b", "", "x&y|z", "C:\\dir\\", "C:\\a b\\", "^", "1,2;3=4", "(a)<b>",
                                           "\xC3\xA9", "-v:x/y+z.q_1"};
  auto line = batch_command_line("C:\\windows\\system32\\cmd.exe", "C:\\My Games\\b.bat", arguments);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "\"C:\\windows\\system32\\cmd.exe\" /d /e:on /v:off /s /c \"\"C:\\My Games\\b.bat\" plain \"a b\" \"\" "
            "\"x&y|z\" C:\\dir\\ \"C:\\a b\\\\\" \"^\" \"1,2;3=4\" \"(a)<b>\" \"\xC3\xA9\" -v:x/y+z.q_1\"");
  EXPECT_EQ(batch_command_line("C:\\cmd.exe", "C:\\b.cmd", {}), "\"C:\\cmd.exe\" /d /e:on /v:off /s /c \"\"C:\\b.cmd\"\"");
}

TEST(WindowsCommandLine, RefusesBatchArgumentsTheInterpreterCannotTakeLiterally) {
  const std::string refused[] = {"a\"b", "50%", "%PATH%", "a\nb", "a\rb", std::string("a\0b", 3)};
  for (const std::string& argument : refused) {
    const std::vector<std::string> arguments{"fine", argument};
    EXPECT_FALSE(batch_command_line("C:\\cmd.exe", "C:\\b.bat", arguments)) << testing::PrintToString(argument);
  }
  EXPECT_FALSE(batch_command_line("C:\\cmd.exe", "C:\\100%\\b.bat", {}));
  EXPECT_FALSE(batch_command_line("C:\\cmd.exe", "C:\\a\"b.bat", {}));
}

TEST(WindowsCommandLine, BatchFilesByTheirName) {
  struct Case {
    std::string_view program;
    bool batch;
  };
  const Case cases[] = {
      {"build.bat", true},       {"C:\\x\\BUILD.CMD", true}, {"a/b.Bat", true},    {"x.bat.", true},
      {"x.cmd . .", true},       {".bat", true},             {"x.bat.exe", false}, {"C:\\a.bat\\b.exe", false},
      {"bat", false},            {"x.bats", false},          {"node", false},      {"x.exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_batch_file(c.program), c.batch) << c.program;
}

}  // namespace
}  // namespace moltravine::sys::internal
