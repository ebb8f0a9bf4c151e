#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace moltravine::base {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// The sequence that starts at `p[i]` (a byte of 0x80 or more), checked in full: its length, or 0
// when it is not well-formed; `cp` receives the code point.
size_t read_sequence(const unsigned char* p, size_t n, size_t i, char32_t& cp) {
  const unsigned char c = p[i];
  size_t len;
  char32_t value;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    value = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    value = c & 0x07;
  } else {
    return 0;
  }
  if (n - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return 0;
    value = (value << 6) | (p[i + k] & 0x3F);
  }
  if ((len == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
      (len == 4 && (value < 0x10000 || value > 0x10FFFF)))
    return 0;
  cp = value;
  return len;
}

// The length of the maximal ill-formed subpart at `p[i]`, a byte that starts no well-formed
// sequence: its lead byte and the bytes after it that are each in the range the next byte of a
// well-formed sequence may take; at least 1. The narrowed ranges after E0, ED, F0 and F4 are what
// keep overlongs, surrogates and values past U+10FFFF from counting as a begun character.
size_t ill_formed_subpart(const unsigned char* p, size_t n, size_t i) {
  const unsigned char c = p[i];
  size_t len;
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  size_t k = 1;
  while (k < len && i + k < n && p[i + k] >= low && p[i + k] <= high) {
    ++k;
    low = 0x80;
    high = 0xBF;
  }
  return k;
}

}  // namespace

size_t valid_utf8_prefix(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = read_sequence(p, n, i, cp);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

char32_t decode_utf8(std::string_view text, size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (p[pos] < 0x80) return p[pos++];
  char32_t cp;
  const size_t len = read_sequence(p, text.size(), pos, cp);
  if (len == 0) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

size_t count_utf8_chars(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += is_utf8_continuation(c) ? 0 : 1;
  return count;
}

std::string_view utf8_prefix_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && is_utf8_continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string_view utf8_prefix_chars(std::string_view text, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_utf8_continuation(text[i])) continue;
    if (count == n) return text.substr(0, i);
    ++count;
  }
  return text;
}

std::string lossy_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (true) {
    const size_t valid = valid_utf8_prefix(bytes.substr(i));
    out.append(bytes.substr(i, valid));
    i += valid;
    if (i == bytes.size()) break;
    out.append("\xEF\xBF\xBD");
    i += ill_formed_subpart(p, bytes.size(), i);
  }
  return out;
}

}  // namespace moltravine::base
