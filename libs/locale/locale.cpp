#include "locale/locale.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace moltravine::locale {

using base::is_ascii_alnum;
using base::is_ascii_digit;
using base::is_ascii_letter;
using base::to_lower_ascii;
using base::to_upper_ascii;

namespace {

enum class Class { None, Language, ExtLang, Script, Region, Variant, Extension };

bool all_letters(std::string_view s) { return std::all_of(s.begin(), s.end(), is_ascii_letter); }
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_ascii_digit); }

bool is_white_space_at(std::string_view text, size_t pos, size_t& length) {
  // The White_Space characters, in UTF-8.
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto s : kSpaces) {
    if (text.substr(pos).starts_with(s)) {
      length = s.size();
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view text) {
  size_t n = 0;
  while (!text.empty() && is_white_space_at(text, 0, n)) text.remove_prefix(n);
  bool trimmed = true;
  while (trimmed && !text.empty()) {
    trimmed = false;
    for (size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      size_t start = text.size() - len;
      if (is_white_space_at(text, start, n) && n == len) {
        text.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace

std::expected<std::string, TagRefusal> normalize_language_tag(std::string_view text) {
  auto refuse = [&] { return std::unexpected(TagRefusal{std::string(base::utf8_prefix_chars(text, kMaxTagBytes))}); };
  std::string_view tag = trim(text);
  if (tag.empty() || tag.size() > kMaxTagBytes) return refuse();
  std::string out;
  Class previous = Class::None;
  bool singleton = false;
  size_t start = 0;
  for (;;) {
    size_t sep = tag.find_first_of("-_", start);
    std::string_view sub = tag.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (sub.empty() || sub.size() > 8 ||
        !std::all_of(sub.begin(), sub.end(), is_ascii_alnum)) {
      return refuse();
    }
    std::string s = to_lower_ascii(sub);
    const size_t n = s.size();
    const bool letters = all_letters(s);
    Class cls;
    if (previous == Class::None) {
      if (!letters || !(n == 2 || n == 3 || n >= 5)) return refuse();
      cls = Class::Language;
    } else if (previous == Class::Extension) {
      cls = Class::Extension;
    } else if (n == 1) {
      cls = Class::Extension;
    } else if ((previous == Class::Language || previous == Class::ExtLang) && letters && n == 2) {
      cls = Class::Region;
      s = to_upper_ascii(s);
    } else if ((previous == Class::Language || previous == Class::ExtLang) && letters && n == 3) {
      cls = Class::ExtLang;
    } else if ((previous == Class::Language || previous == Class::ExtLang) && letters && n == 4) {
      cls = Class::Script;
      s[0] = to_upper_ascii(s[0]);
    } else if ((previous == Class::Language || previous == Class::ExtLang || previous == Class::Script) &&
               all_digits(s) && n == 3) {
      cls = Class::Region;
    } else if (previous == Class::Script && letters && n == 2) {
      cls = Class::Region;
      s = to_upper_ascii(s);
    } else if (n >= 5 || (n == 4 && is_ascii_digit(s[0]))) {
      cls = Class::Variant;
    } else {
      return refuse();
    }
    if (!out.empty()) out.push_back('-');
    out += s;
    singleton = cls == Class::Extension && previous != Class::Extension;
    previous = cls;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  // A singleton needs a subtag after it.
  if (singleton) return refuse();
  return out;
}

}  // namespace moltravine::locale
