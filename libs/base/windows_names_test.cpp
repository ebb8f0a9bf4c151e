#include "base/windows_names.hpp"

#include <gtest/gtest.h>

namespace moltravine::base {
namespace {

using P = WindowsNameProblem;

struct Case {
  std::string_view path;
  std::optional<WindowsNameProblem> problem;
};

TEST(WindowsPathProblem, JudgesEveryNameAfterTheRoot) {
  const Case cases[] = {
      // Names Windows cannot hold, wherever they stand.
      {"nul", P::DeviceName},
      {"CON", P::DeviceName},
      {"aux.txt", P::DeviceName},
      {"dir/Com1.tar.gz", P::DeviceName},
      {"lpt\u00b3", P::DeviceName},
      {"Con .png", P::DeviceName},
      {"out.", P::TrailingDotOrSpace},
      {"out ", P::TrailingDotOrSpace},
      {"dir./out", P::TrailingDotOrSpace},
      {"o<x", P::ReservedCharacter},
      {"o|x", P::ReservedCharacter},
      {"o?x", P::ReservedCharacter},
      {"o*x", P::ReservedCharacter},
      {"o>x", P::ReservedCharacter},
      {"dir/o\"x", P::ReservedCharacter},
      {"C:\\out\\a:b", P::ReservedCharacter},
      {"a\x01" "b", P::ControlCharacter},
      {"a\u0085b.", P::ControlCharacter},  // the first rule broken decides
      {"nul?", P::ReservedCharacter},
      {"C:nul", P::DeviceName},
      {"C:\\games\\aux\\out", P::DeviceName},
      {"\\\\?\\C:\\out\\nul", P::DeviceName},
      {"\\\\?\\UNC\\server\\share\\out.", P::TrailingDotOrSpace},
      {"\\\\server\\share\\prn", P::DeviceName},
      {"//server/share/o|x", P::ReservedCharacter},
      // After \\.\ and \\?\ only a drive, a volume or UNC\server\share root the path; any other
      // name there is one of its names: \\.\nul is the null device, no volume.
      {"\\\\.\\nul", P::DeviceName},
      {"\\\\.\\NUL\\", P::DeviceName},
      {"\\\\.\\nul\\out", P::DeviceName},
      {"//./con", P::DeviceName},
      {"\\\\.\\COM1", P::DeviceName},
      {"\\\\.\\conin$", P::DeviceName},
      {"\\\\?\\nul", P::DeviceName},
      {"\\\\?\\aux.txt\\out", P::DeviceName},
      {"\\\\.\\C:x", P::ReservedCharacter},
      // Names it can hold, and the roots before them.
      {"out", std::nullopt},
      {"dir/out", std::nullopt},
      {"out-\u00e9", std::nullopt},
      {"out-\U0001F3AE", std::nullopt},
      {"console", std::nullopt},
      {"COM10", std::nullopt},
      {".stage-web-12", std::nullopt},
      {"../out/", std::nullopt},
      {"./out", std::nullopt},
      {"dir\\\\out", std::nullopt},
      {"C:", std::nullopt},
      {"c:out", std::nullopt},
      {"Z:\\tmp\\out", std::nullopt},
      {"\\out", std::nullopt},
      {"\\\\?\\C:\\out", std::nullopt},
      {"\\\\.\\C:\\out", std::nullopt},
      {"\\\\?\\UNC\\server\\share\\out", std::nullopt},
      {"\\\\?\\Volume{b75e2c83-0000-0000-0000-602f00000000}\\out", std::nullopt},
      {"\\\\server\\share\\out", std::nullopt},
      {"\\\\.\\Volume{b75e2c83-0000-0000-0000-602f00000000}\\out", std::nullopt},
      {"\\\\.\\UNC\\server\\nul", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_path_problem(c.path), c.problem) << c.path;
}

// A name holds at most 255 UTF-16 units, whatever its bytes: a letter outside the Basic
// Multilingual Plane takes two, an accented letter one (in two bytes).
TEST(WindowsPathProblem, RefusesANameLongerThanWindowsHolds) {
  auto repeat = [](std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string at_most[] = {repeat("a", 255), repeat("\u00e9", 255), repeat("\U0001F3AE", 127) + "a",
                                 "C:\\" + repeat("a", 255) + "\\" + repeat("b", 255)};
  for (const auto& path : at_most) EXPECT_EQ(windows_path_problem(path), std::nullopt) << path.size();
  const std::string too_long[] = {repeat("a", 256), repeat("\u00e9", 256), repeat("\U0001F3AE", 128),
                                  "Z:\\d2\\" + repeat("a", 300), repeat("a", 300) + "\\out", "\\\\?\\C:\\" + repeat("a", 256)};
  for (const auto& path : too_long) EXPECT_EQ(windows_path_problem(path), P::TooLong) << path.size();
  EXPECT_EQ(windows_name_problem(repeat("a", 255) + "."), P::TrailingDotOrSpace);
}

}  // namespace
}  // namespace moltravine::base
