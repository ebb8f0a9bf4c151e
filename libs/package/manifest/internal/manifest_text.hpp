#pragma once
// Text measures of the manifest reader: the Unicode White_Space trim and character counts. Both
// take text already known to be valid UTF-8.

#include <cstddef>
#include <string_view>

namespace moltravine::package {

// `text` without the White_Space characters (Unicode 17.0) at either end.
std::string_view trim_unicode_white_space(std::string_view text);

// The number of Unicode scalar values in `text` (characters, not bytes).
size_t count_unicode_chars(std::string_view text);

}  // namespace moltravine::package
