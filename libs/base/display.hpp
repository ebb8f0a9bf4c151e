#pragma once
// Showing untrusted text (names from a package, a peer or a request) in messages.
//
// `display_name` makes a text safe and bounded: every hidden character is written as the escape
// \u{hex} (lower-case hexadecimal, no leading zeros) and the text is cut after 120 characters with
// the single character "…". `quote_text` puts a text between double quotes, escaping quotes,
// backslashes, controls, non-ASCII white space, combining and default-ignorable characters,
// format characters, private-use and unassigned code points (Unicode 17.0 properties).
// Messages quote the `display_name` form of a name, so its escapes show doubled backslashes.

#include <cstdint>
#include <string>
#include <string_view>

namespace moltravine::base {

inline constexpr size_t kDisplayNameChars = 120;

// True for the fixed set of characters that must never be shown as they are: C0 and C1
// controls, soft hyphen, the Arabic and Syriac prefixed format marks, the Mongolian vowel
// separator, zero-width and bidirectional controls, invisible operators, the byte-order mark,
// interlinear annotation controls and the tag characters.
bool is_hidden_char(char32_t c);

// The display form of `text` (UTF-8). Never fails.
std::string display_name(std::string_view text);

// `text` with its hidden characters escaped as `display_name` escapes them, and nothing cut: for
// longer texts from a peer (error bodies, close reasons) whose length is bounded elsewhere.
std::string escape_hidden(std::string_view text);

// What `quote_text` escapes besides the six characters with short escapes (`\0` `\t` `\n` `\r`
// `\\` `\"`): the code points it writes as \u{hex}, and what it makes of the bytes from 0x80.
struct QuoteRule {
  enum class HighBytes : uint8_t {
    Kept,      // as they are, a byte that starts no well-formed sequence too
    Replaced,  // a byte that starts no well-formed sequence as U+FFFD, the rest as they are
    Hex,       // every one as \xhh: for text that should be ASCII, so nothing else can pass for it
  };
  bool (*escaped)(char32_t c);
  HighBytes high_bytes = HighBytes::Kept;
};

// Controls, non-ASCII white space, combining and default-ignorable characters, format
// characters, private-use and unassigned code points, as the header comment lists; bytes kept.
// The rule of `quote_text` without one.
extern const QuoteRule kQuoteInvisible;
// Only the C0 and C1 controls and DEL; every other byte kept.
extern const QuoteRule kQuoteControls;
// The C0 controls and DEL, and every byte from 0x80 as \xhh.
extern const QuoteRule kQuoteAscii;
// As `kQuoteInvisible`, but a byte that starts no well-formed sequence is written as U+FFFD, so
// the quoted form is valid UTF-8 whatever the text's bytes.
extern const QuoteRule kQuoteInvisibleReplaced;

// Appends `text` between double quotes, escaped, to `out`.
void quote_text(std::string_view text, std::string& out, const QuoteRule& rule = kQuoteInvisible);
std::string quote_text(std::string_view text);
std::string quote_text(std::string_view text, const QuoteRule& rule);

// `quote_text(display_name(text))`: how messages show a name they do not trust.
std::string show_name(std::string_view text);

}  // namespace moltravine::base
