#pragma once
// Unicode 17.0 character properties and full case mappings. The tables are generated
// (scripts/gen-unicode-tables.mjs) and cover exactly what the program needs: White_Space,
// Grapheme_Extend, Default_Ignorable_Code_Point, the general categories Cf and Cn, and the
// locale-independent full lower- and upper-case mappings (unconditional SpecialCasing entries
// over the simple mappings; the context-dependent final sigma rule is left out, which changes
// nothing once a text is upper-cased afterwards).

#include <cstddef>
#include <string>
#include <string_view>

namespace moltravine::base {

bool is_white_space(char32_t c);
bool is_grapheme_extend(char32_t c);
bool is_default_ignorable(char32_t c);
bool is_format_character(char32_t c);  // general category Cf
bool is_unassigned(char32_t c);        // general category Cn (noncharacters included)

// `text` without the White_Space characters at either end. Only a well-formed UTF-8 character is
// removed: a byte that starts no well-formed sequence, or a stray continuation byte after a white
// space character, stops the trim at that end and stays, so bytes of unknown text are never lost.
std::string_view trim_unicode_white_space(std::string_view text);

// Appends the full mapping of `c` (one to three characters; `c` itself when it has none).
void append_full_lowercase(char32_t c, std::u32string& out);
void append_full_uppercase(char32_t c, std::u32string& out);

// The whole text lower-cased, then upper-cased, with the full mappings: two names that give the
// same key are taken for the same file by case-insensitive file systems.
std::string fold_case_key(std::string_view utf8);
// The same key appended to `out`.
void append_fold_case_key(std::string_view utf8, std::string& out);

}  // namespace moltravine::base
