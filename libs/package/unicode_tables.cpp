#include "package/unicode_tables.hpp"

#include "json/json.hpp"

namespace moltravine::package {

char32_t next_utf8_char(std::string_view text, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || pos + len > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  char32_t c = b0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos += len;
  return c;
}

void append_utf8(char32_t c, std::string& out) { json::append_utf8(out, c); }

std::string fold_case_key(std::string_view utf8) {
  std::string key;
  key.reserve(utf8.size());
  append_fold_case_key(utf8, key);
  return key;
}

void append_fold_case_key(std::string_view utf8, std::string& out) {
  // ASCII folds to its capitals; only other text needs the tables.
  bool ascii = true;
  for (char c : utf8) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    for (char c : utf8) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    return;
  }
  std::u32string lower;
  for (size_t pos = 0; pos < utf8.size();) append_full_lowercase(next_utf8_char(utf8, pos), lower);
  std::u32string upper;
  for (char32_t c : lower) append_full_uppercase(c, upper);
  for (char32_t c : upper) append_utf8(c, out);
}

}  // namespace moltravine::package
