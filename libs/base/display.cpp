#include "base/display.hpp"

#include <cstdint>

#include "base/format.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"

namespace moltravine::base {
namespace {

void append_escape(char32_t c, std::string& out) {
  out.append(format("\\u{{{:x}}}", static_cast<uint32_t>(c)));
}

bool is_private_use(char32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_ascii_control(char32_t c) { return c < 0x20 || c == 0x7F; }

bool needs_quote_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c < 0x7F) return false;
  if (c == 0xFF9E || c == 0xFF9F) return false;
  return is_private_use(c) || is_white_space(c) || is_grapheme_extend(c) || is_default_ignorable(c) ||
         is_format_character(c) || is_unassigned(c);
}

}  // namespace

bool is_hidden_char(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0x00AD: case 0x061C: case 0x06DD: case 0x070F: case 0x180E: case 0xFEFF: case 0xE0001:
      return true;
    default:
      break;
  }
  return (c >= 0x0600 && c <= 0x0605) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0xE0020 && c <= 0xE007F);
}

namespace {

std::string escape_up_to(std::string_view text, size_t max_chars) {
  std::string out;
  size_t count = 0;
  for (size_t pos = 0; pos < text.size();) {
    if (count == max_chars) {
      out.append("\u2026");
      break;
    }
    ++count;
    size_t start = pos;
    char32_t c = decode_utf8(text, pos);
    if (is_hidden_char(c)) {
      append_escape(c, out);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace

std::string display_name(std::string_view text) { return escape_up_to(text, kDisplayNameChars); }

std::string escape_hidden(std::string_view text) { return escape_up_to(text, SIZE_MAX); }

const QuoteRule kQuoteInvisible{needs_quote_escape, QuoteRule::HighBytes::Kept};
const QuoteRule kQuoteControls{is_control, QuoteRule::HighBytes::Kept};
const QuoteRule kQuoteAscii{is_ascii_control, QuoteRule::HighBytes::Hex};
const QuoteRule kQuoteInvisibleReplaced{needs_quote_escape, QuoteRule::HighBytes::Replaced};

void quote_text(std::string_view text, std::string& out, const QuoteRule& rule) {
  out.push_back('"');
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    char32_t c = decode_utf8(text, pos);
    switch (c) {
      case 0: out.append("\\0"); continue;
      case '\t': out.append("\\t"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\\': out.append("\\\\"); continue;
      case '"': out.append("\\\""); continue;
      default: break;
    }
    const std::string_view bytes = text.substr(start, pos - start);
    if (rule.high_bytes == QuoteRule::HighBytes::Hex && static_cast<unsigned char>(bytes[0]) >= 0x80) {
      for (unsigned char b : bytes) out.append(format("\\x{:02x}", b));
    } else if (rule.escaped(c)) {
      append_escape(c, out);
    } else if (rule.high_bytes == QuoteRule::HighBytes::Replaced) {
      append_utf8(out, c);  // the same bytes, but for an ill-formed one, which decoded as U+FFFD
    } else {
      out.append(bytes);
    }
  }
  out.push_back('"');
}

std::string quote_text(std::string_view text) { return quote_text(text, kQuoteInvisible); }

std::string quote_text(std::string_view text, const QuoteRule& rule) {
  std::string out;
  quote_text(text, out, rule);
  return out;
}

std::string show_name(std::string_view text) { return quote_text(display_name(text)); }

}  // namespace moltravine::base
