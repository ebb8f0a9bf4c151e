#pragma once
// The operating system the program is built for, by the name it gives servers in its
// user-agent: "windows" or "linux".

#include <string_view>

namespace moltravine::sys {

#if defined(_WIN32)
inline constexpr std::string_view kOperatingSystemName = "windows";
#else
inline constexpr std::string_view kOperatingSystemName = "linux";
#endif

}  // namespace moltravine::sys
