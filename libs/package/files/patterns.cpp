/*
 * Matches a path against a pattern split into names, using two nested backtracking matchers. The
 * outer one walks the path's names, where a `**` name may absorb any number of whole names. The
 * inner one walks one name, where `*` absorbs any run of characters and `?` one UTF-8 character.
 * Each matcher remembers only its last star and retries from there after a mismatch.
 */
#include "package/files/patterns.hpp"

#include "base/utf8.hpp"
#include "package/files/paths.hpp"

namespace moltravine::package {
namespace {

bool match_name(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = p++;
      star_n = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      // `?` consumes one whole UTF-8 sequence, clamped to the name's end, so ?.png matches é.png.
      n = std::min(name.size(), n + base::utf8_sequence_length(name[n]));
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      // On a mismatch the last `*` takes one more character, and matching resumes just after that
      // star.
      star_n = std::min(name.size(), star_n + base::utf8_sequence_length(name[star_n]));
      n = star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool matches_path_patterns(const std::vector<std::string>& names, std::string_view path) {
  std::vector<std::string_view> parts = split_path_names(path);
  size_t m = names.size(), n = parts.size();
  size_t b = 0, i = 0;
  bool seen = false;
  size_t star_b = 0, star_i = 0;
  while (i < n) {
    if (b < m && names[b] == "**") {
      seen = true;
      star_b = b;
      star_i = i;
      ++b;
    } else if (b < m && match_name(names[b], parts[i])) {
      ++b;
      ++i;
    } else if (seen) {
      // The same backtracking over names: the last `**` absorbs one more name, and the pattern
      // resumes after it.
      i = ++star_i;
      b = star_b + 1;
    } else {
      return false;
    }
  }
  while (b < m && names[b] == "**") ++b;
  return b == m;
}

}  // namespace moltravine::package
