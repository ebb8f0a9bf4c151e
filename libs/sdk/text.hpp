#pragma once
// Small text rules shared by the client's parsers. Internal to this library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace moltravine::sdk::detail {

// Unicode White_Space characters removed from both ends (the text is UTF-8; a byte that does
// not start a white-space character stops the trim).
std::string_view trim_white_space(std::string_view text);
// Hexadecimal digits of either case after one optional '+', fitting 64 bits.
std::optional<uint64_t> parse_hex_u64(std::string_view text);
// `text` in double quotes with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);
// `bytes` as text, each byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// True when an element of the comma-separated `value`, trimmed, equals `token` ignoring ASCII case.
bool header_has_token(std::string_view value, std::string_view token);

}  // namespace moltravine::sdk::detail
