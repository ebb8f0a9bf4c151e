#pragma once
// Text helpers shared by the pattern engine and the validator's messages.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace moltravine::schema {

// Decodes UTF-8 into code points by the rule of `base::decode_utf8`: a byte that starts no
// well-formed sequence decodes as U+FFFD, so every input has a reading.
std::u32string decode_utf8(std::string_view text);

// The quoted form used in messages for pattern texts, property names and references: double
// quotes around the text, a backslash before `"` and `\`, `\t` `\r` `\n` `\0` for those controls,
// and `\u{hex}` for every other code point that is not printable (categories Cc, Cf, Cs, Co, Zl,
// Zp, Zs other than the space, and unassigned ones) or that extends a grapheme.
std::string quote_text(std::string_view text);

}  // namespace moltravine::schema
