#pragma once
// The operating system the program is built for: the name it gives servers in its user-agent
// ("windows" or "linux"), and how its paths separate names.

#include <string_view>

namespace moltravine::sys {

#if defined(_WIN32)
inline constexpr std::string_view kOperatingSystemName = "windows";
#else
inline constexpr std::string_view kOperatingSystemName = "linux";
#endif

// The characters that end a name in a path; the first is the one the system writes (a path
// with the \\?\ prefix takes no other).
#if defined(_WIN32)
inline constexpr std::string_view kPathSeparators = "\\/";
#else
inline constexpr std::string_view kPathSeparators = "/";
#endif

}  // namespace moltravine::sys
