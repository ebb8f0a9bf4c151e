#include "schema/internal/text.hpp"

#include <algorithm>

#include "base/display.hpp"
#include "base/utf8.hpp"
#include "schema/unicode_categories.hpp"

namespace moltravine::schema {

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    out.push_back(base::decode_utf8(text, i));
  }
  return out;
}

namespace {

// Category index of a code point, or -1 when it is unassigned.
int category_of(uint32_t c) {
  size_t lo = 0;
  size_t hi = kCategoryRunCount;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    const CategoryRun run = category_run(mid);
    if (c < run.first) {
      hi = mid;
    } else if (c > run.last) {
      lo = mid + 1;
    } else {
      return run.category;
    }
  }
  return -1;
}

bool is_printable(uint32_t c) {
  if (c == ' ') return true;
  const int category = category_of(c);
  if (category < 0) return false;
  const std::string_view name = kCategoryNames[static_cast<size_t>(category)];
  return name[0] != 'C' && name != "Zs" && name != "Zl" && name != "Zp";
}

bool extends_grapheme(uint32_t c) {
  auto it = std::upper_bound(kGraphemeExtendRanges.begin(), kGraphemeExtendRanges.end(), c,
                             [](uint32_t v, const CodePointRange& r) { return v < r.first; });
  return it != kGraphemeExtendRanges.begin() && c <= std::prev(it)->last;
}

}  // namespace

std::string quote_text(std::string_view text) {
  return base::quote_text(text, {[](char32_t c) { return !is_printable(c) || extends_grapheme(c); },
                                 base::QuoteRule::HighBytes::Replaced});
}

}  // namespace moltravine::schema
