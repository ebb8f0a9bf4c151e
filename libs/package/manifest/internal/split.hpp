#pragma once
// Cutting manifest values, key lists and URL parts into pieces.

#include <string_view>
#include <vector>

#include "base/unicode_tables.hpp"

namespace moltravine::package {

// The pieces of `text` between any of the `separators`, empty pieces included: a text with n
// separators gives n + 1 pieces, and an empty text one empty piece.
inline std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find_first_of(separators, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

inline std::vector<std::string_view> split_all(std::string_view text, char separator) {
  return split_any(text, std::string_view(&separator, 1));
}

// The entries of a comma-separated list: each piece with white space removed at both ends, empty
// ones left out.
inline std::vector<std::string_view> list_entries(std::string_view text) {
  std::vector<std::string_view> entries;
  for (std::string_view piece : split_all(text, ',')) {
    piece = base::trim_unicode_white_space(piece);
    if (!piece.empty()) entries.push_back(piece);
  }
  return entries;
}

}  // namespace moltravine::package
