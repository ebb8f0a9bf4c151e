#pragma once
// Small text rules shared by the client's parsers. Internal to this library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace moltravine::net::detail {

// True when an element of the comma-separated `value`, trimmed, equals `token` ignoring ASCII case.
bool header_has_token(std::string_view value, std::string_view token);

}  // namespace moltravine::net::detail
