#pragma once
// UTF-8: encoding one code point, checking that bytes are well-formed, and decoding one character.
//
// Well-formed means the shortest form of every code point, no surrogates (U+D800 to U+DFFF) and
// nothing past U+10FFFF; both the check and the decoder hold to it, so a byte sequence that the
// check refuses never decodes to a character it could have hidden (an overlong "/" or NUL).

#include <cstddef>
#include <string>
#include <string_view>

namespace moltravine::base {

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t cp);

// The length of the longest prefix of `bytes` that is well-formed UTF-8.
size_t valid_utf8_prefix(std::string_view bytes);

// True when all of `bytes` is well-formed UTF-8.
inline bool is_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

// Decodes the character that starts at byte `pos` (below text.size()) and moves `pos` past it.
// A byte that starts no well-formed sequence decodes as U+FFFD and moves `pos` by that one byte,
// so every text has a reading and the loop `while (pos < text.size())` always ends.
char32_t decode_utf8(std::string_view text, size_t& pos);

// True for the bytes 0x80 to 0xBF, which continue a sequence and never start one.
inline bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace moltravine::base
