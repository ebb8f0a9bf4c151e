#include "sys/internal/windows_command_line.hpp"

#include "base/ascii.hpp"

namespace moltravine::sys::internal {

namespace {

constexpr std::string_view kSplitters = " \t\n\v";

// Appends `argument` quoted for a C runtime's splitter.
void append_runtime_argument(std::string& line, std::string_view argument) {
  const bool quoted = argument.empty() || argument.find_first_of(kSplitters) != std::string_view::npos;
  if (quoted) line.push_back('"');
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(2 * backslashes + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(quoted ? 2 * backslashes : backslashes, '\\');
  if (quoted) line.push_back('"');
}

// No escape exists for these inside the interpreter's quotes.
bool unsafe_for_interpreter(std::string_view text) {
  return text.find_first_of(std::string_view("\"%\r\n\0", 5)) != std::string_view::npos;
}

bool bare_for_interpreter(std::string_view argument) {
  if (argument.empty()) return false;
  for (char c : argument) {
    if (base::is_ascii_alnum(c)) continue;
    if (std::string_view("-_.:\\/+").find(c) == std::string_view::npos) return false;
  }
  return true;
}

void append_interpreter_argument(std::string& line, std::string_view argument) {
  if (bare_for_interpreter(argument)) {
    line.append(argument);
    return;
  }
  size_t trailing = 0;
  while (trailing < argument.size() && argument[argument.size() - 1 - trailing] == '\\') ++trailing;
  line.push_back('"');
  line.append(argument);
  line.append(trailing, '\\');
  line.push_back('"');
}

}  // namespace

bool is_batch_file(std::string_view program) {
  if (size_t slash = program.find_last_of("\\/"); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  while (!program.empty() && (program.back() == '.' || program.back() == ' ')) program.remove_suffix(1);
  return base::ends_with_ascii_nocase(program, ".bat") || base::ends_with_ascii_nocase(program, ".cmd");
}

std::optional<std::string> program_command_line(std::string_view program, std::span<const std::string> arguments) {
  if (program.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos) return std::nullopt;
  std::string line = "\"";
  line.append(program);
  line.push_back('"');
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) return std::nullopt;
    line.push_back(' ');
    append_runtime_argument(line, argument);
  }
  return line;
}

std::optional<std::string> batch_command_line(std::string_view interpreter, std::string_view batch,
                                              std::span<const std::string> arguments) {
  if (unsafe_for_interpreter(interpreter) || unsafe_for_interpreter(batch)) return std::nullopt;
  std::string line = "\"";
  line.append(interpreter);
  line.append("\" /d /e:on /v:off /s /c \"\"");
  line.append(batch);
  line.push_back('"');
  for (const std::string& argument : arguments) {
    if (unsafe_for_interpreter(argument)) return std::nullopt;
    line.push_back(' ');
    append_interpreter_argument(line, argument);
  }
  line.push_back('"');
  return line;
}

}  // namespace moltravine::sys::internal
