/*
 * Splits a comma-separated header value element by element, trimming Unicode white space and
 * comparing each element to a token, ignoring ASCII case.
 */
#include "net/internal/text.hpp"

#include "base/ascii.hpp"
#include "base/unicode_tables.hpp"

namespace moltravine::net::detail {

bool header_has_token(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    if (base::equals_ascii_nocase(base::trim_unicode_white_space(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace moltravine::net::detail
