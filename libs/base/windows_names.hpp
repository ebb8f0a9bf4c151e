#pragma once
// The names Windows cannot hold: the rules a name must pass to be created there as written.
//
// A name is refused for a control character (U+0000-U+001F, U+007F-U+009F), for one of
// < > : " | ? *, for a final dot or space (which the system's path rules would quietly drop),
// and for a device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9 with the
// superscript digits 1, 2 and 3 as well, in any ASCII case, with any extension and with blanks
// before it: nul.txt and "Con .png" are devices), which the system would open in place of a file,
// and for more than 255 UTF-16 units (`kWindowsNameUnits`), which no Windows file system holds.
// The rules are tried in that order and the first one broken is the answer. They are text rules,
// the same on every system: a name that passes can be created anywhere.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace moltravine::base {

enum class WindowsNameProblem : uint8_t {
  ControlCharacter,
  ReservedCharacter,
  TrailingDotOrSpace,
  DeviceName,
  TooLong,
};

// The most UTF-16 units a Windows name holds.
inline constexpr size_t kWindowsNameUnits = 255;

std::string_view windows_name_problem_message(WindowsNameProblem problem);

// The first rule `name` (one name, without separators) breaks; none when Windows can hold it.
// Empty, `.` and `..` are not names and are not judged here.
std::optional<WindowsNameProblem> windows_name_problem(std::string_view name);

// True when `name` is a Windows device name (see above), whatever its extension.
bool is_windows_device_name(std::string_view name);

// True when `text` begins with a drive such as C: (an ASCII letter and a colon), as in c:data.
bool has_drive_prefix(std::string_view text);

// The length of the root that begins `path`, a Windows path separated by `\` or `/`, without the
// separators after it; 0 when there is none. A root is a drive (C:, also in C:name), a share
// (\\server\share), or the \\?\ and \\.\ prefixes with the drive (C:), volume (Volume{…}) or
// UNC\server\share after them. After those prefixes any other name (\\.\nul, \\.\COM1) names a
// device, not a folder: the root is the prefix alone and that name is the path's first.
size_t windows_root_length(std::string_view path);

// The first rule broken by a name of `path`, a Windows path separated by `\` or `/`. The root
// (`windows_root_length`) is not judged, so \\.\nul is refused as nul is. Empty names, `.` and
// `..` move about the path and are passed over.
std::optional<WindowsNameProblem> windows_path_problem(std::string_view path);

}  // namespace moltravine::base
