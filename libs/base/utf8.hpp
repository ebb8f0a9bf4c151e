#pragma once
// UTF-8: encoding one code point, checking that bytes are well-formed, decoding one character, and
// reading any bytes as text with the ill-formed parts replaced.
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

// The length of the sequence that `lead` announces: 1 below C0 (ASCII, or a continuation byte
// taken alone), 2 for C0 to DF, 3 for E0 to EF, 4 from F0. The length of the character for
// well-formed text; for any other it still moves a byte-wise scan forward.
inline size_t utf8_sequence_length(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
}

// The number of characters in `text`, well-formed UTF-8: its bytes that are not continuation bytes.
size_t count_utf8_chars(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a character:
// a sequence the limit would split is left out whole.
std::string_view utf8_prefix_bytes(std::string_view text, size_t max_bytes);

// The first `n` characters of `text`, all of it when it has fewer. Characters are counted by their
// lead bytes, so continuation bytes stay with the character before them.
std::string_view utf8_prefix_chars(std::string_view text, size_t n);

// `bytes` as text: well-formed sequences kept as they are, and one U+FFFD for each maximal
// ill-formed subpart (a lead byte together with the continuation bytes after it that could still
// have completed a character, else the one byte), Unicode's recommended practice: "E2 82 41"
// reads as U+FFFD "A". Never fails; well-formed input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

}  // namespace moltravine::base
