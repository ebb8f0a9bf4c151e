#pragma once
// UTF-16 beside UTF-8, for systems whose interfaces take and give UTF-16 text (file names,
// command lines, environment blocks).
//
// Both directions are strict: ill-formed UTF-8 (as `is_utf8` judges it) and UTF-16 holding an
// unpaired surrogate have no form in the other encoding, and give nothing rather than a guess.

#include <optional>
#include <string>
#include <string_view>

namespace moltravine::base {

// `text` in UTF-16, or nothing when it is not well-formed UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// `text` in UTF-8, or nothing when it holds a surrogate without its partner.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

}  // namespace moltravine::base
