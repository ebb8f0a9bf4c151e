#pragma once
// Children that print numbered lines of a given width, and what the last of them read as: the
// cases of a tool's output that must come back whole, through the tool host and through the
// server alike.

#include <string>
#include <string_view>
#include <vector>

namespace moltravine::test {

// A /bin/sh script printing lines `from` to `to`, `width` bytes each (a six-digit number, then
// "a"s) with a line feed after each, to `stream` (">&2" for standard error).
inline std::string print_lines(int from, int to, size_t width, std::string_view stream = "") {
  return "line=$(head -c " + std::to_string(width - 6) + " /dev/zero | tr '\\0' a); i=" + std::to_string(from) +
         "; while [ $i -le " + std::to_string(to) + " ]; do printf '%06d%s\\n' $i \"$line\" " + std::string(stream) +
         "; i=$((i+1)); done";
}

// The text `print_lines` prints.
inline std::string printed_lines(int from, int to, size_t width) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    const std::string number = std::to_string(i);
    out += std::string(6 - number.size(), '0') + number + std::string(width - 6, 'a') + "\n";
  }
  return out;
}

struct WideLinesCase {
  std::string name, script;
  std::string output;  // the last 80 lines as the tool gives them back
  bool passed = false;
};

// Lines narrow and wide, on either stream, from a child that passes or fails.
inline std::vector<WideLinesCase> wide_lines_cases() {
  return {
      // Standard output's lines 22 to 100 and the empty line after the last line feed.
      {"100 lines of 1,000 bytes", print_lines(1, 100, 1000), printed_lines(22, 100, 1000), true},
      {"100 lines of 100,000 bytes", print_lines(1, 100, 100000), printed_lines(22, 100, 100000), true},
      // The empty standard output is one line; the last 80 are all standard error's.
      {"90 lines on standard error, exit 3", print_lines(1, 90, 2000, ">&2") + "; exit 3",
       printed_lines(11, 90, 2000).substr(0, 80 * 2001 - 1), false},
  };
}

}  // namespace moltravine::test
