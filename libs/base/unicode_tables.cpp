#include "base/unicode_tables.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace moltravine::base {

std::string_view trim_unicode_white_space(std::string_view text) {
  // An ill-formed byte decodes as U+FFFD, which is not white space, so it stops the trim.
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_white_space(decode_utf8(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && is_utf8_continuation(text[start])) --start;
    size_t next = start;
    if (!is_white_space(decode_utf8(text, next)) || next != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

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
    for (char c : utf8) out.push_back(to_upper_ascii(c));
    return;
  }
  std::u32string lower;
  for (size_t pos = 0; pos < utf8.size();) append_full_lowercase(decode_utf8(utf8, pos), lower);
  std::u32string upper;
  for (char32_t c : lower) append_full_uppercase(c, upper);
  for (char32_t c : upper) append_utf8(out, c);
}

}  // namespace moltravine::base
