#include "package/manifest/internal/manifest_text.hpp"

#include <algorithm>

#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"

namespace moltravine::package {

using base::decode_utf8;
using base::is_utf8_continuation;
using base::is_white_space;

std::string_view trim_unicode_white_space(std::string_view text) {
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
    size_t probe = start;
    if (!is_white_space(decode_utf8(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

size_t count_unicode_chars(std::string_view text) {
  return static_cast<size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return !is_utf8_continuation(c); }));
}

}  // namespace moltravine::package
