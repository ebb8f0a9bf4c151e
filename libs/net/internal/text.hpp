#pragma once
// Small text rules shared by the client's parsers. Internal to this library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace moltravine::net::detail {

// Hexadecimal digits of either case after one optional '+', fitting 64 bits.
std::optional<uint64_t> parse_hex_u64(std::string_view text);
// `text` in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);
// True when an element of the comma-separated `value`, trimmed, equals `token` ignoring ASCII case.
bool header_has_token(std::string_view value, std::string_view token);

}  // namespace moltravine::net::detail
