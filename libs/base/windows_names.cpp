#include "base/windows_names.hpp"

#include <string>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace moltravine::base {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_reserved_char(char c) {
  return c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*';
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The length of the name that starts at `at`, up to the next separator or the end.
size_t name_length(std::string_view path, size_t at) {
  size_t end = at;
  while (end < path.size() && !is_separator(path[end])) ++end;
  return end - at;
}

// Moves `at` past the name there and the separator after it.
void skip_name(std::string_view path, size_t& at) {
  at += name_length(path, at);
  if (at < path.size()) ++at;
}

}  // namespace

size_t windows_root_length(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    size_t at = 2;
    if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_separator(path[3])) {
      at = 4;
      const std::string_view first = path.substr(at, name_length(path, at));
      const bool drive = first.size() == 2 && has_drive_prefix(first);
      const bool volume = starts_with_ascii_nocase(first, "Volume{") && first.ends_with('}');
      if (drive || volume) return at + first.size();
      // Any other device (\\.\nul, \\.\COM1) is no folder to hold names: it is one of the names.
      if (!equals_ascii_nocase(first, "UNC")) return at;
      skip_name(path, at);
    }
    skip_name(path, at);  // the server
    return at + name_length(path, at);  // the share
  }
  if (has_drive_prefix(path)) return 2;
  return 0;
}

std::string_view windows_name_problem_message(WindowsNameProblem problem) {
  switch (problem) {
    case WindowsNameProblem::ControlCharacter: return "the path has a control character";
    case WindowsNameProblem::ReservedCharacter: return "the path has one of < > : \" | ? *";
    case WindowsNameProblem::TrailingDotOrSpace: return "a name ends with a dot or a space";
    case WindowsNameProblem::DeviceName: return "a name is a Windows device name";
    case WindowsNameProblem::TooLong: return "a name is longer than the 255 UTF-16 units Windows holds";
  }
  return "";
}

std::optional<WindowsNameProblem> windows_name_problem(std::string_view name) {
  for (size_t pos = 0; pos < name.size();) {
    if (is_control(decode_utf8(name, pos))) return WindowsNameProblem::ControlCharacter;
  }
  for (char c : name) {
    if (is_reserved_char(c)) return WindowsNameProblem::ReservedCharacter;
  }
  if (!name.empty() && (name.back() == ' ' || name.back() == '.')) return WindowsNameProblem::TrailingDotOrSpace;
  if (is_windows_device_name(name)) return WindowsNameProblem::DeviceName;
  size_t units = 0;
  for (size_t pos = 0; pos < name.size();) units += decode_utf8(name, pos) > 0xFFFF ? 2 : 1;
  if (units > kWindowsNameUnits) return WindowsNameProblem::TooLong;
  return std::nullopt;
}

bool has_drive_prefix(std::string_view text) { return text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':'; }

bool is_windows_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  if (stem.size() < 3) return false;
  const std::string upper = to_upper_ascii(stem);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  std::string_view head = std::string_view(upper).substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  std::string_view rest = std::string_view(upper).substr(3);
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  return rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3";
}

std::optional<WindowsNameProblem> windows_path_problem(std::string_view path) {
  for (size_t at = windows_root_length(path); at < path.size();) {
    std::string_view name = path.substr(at, name_length(path, at));
    skip_name(path, at);
    if (name.empty() || name == "." || name == "..") continue;
    if (auto problem = windows_name_problem(name)) return problem;
  }
  return std::nullopt;
}

}  // namespace moltravine::base
