#include <algorithm>

#include "base/display.hpp"
#include "base/format.hpp"
#include "base/unicode_tables.hpp"
#include "package/manifest/manifest.hpp"

namespace moltravine::package {

using base::display_name;

std::expected<PathPattern, std::string> parse_path_pattern(std::string_view text) {
  constexpr size_t kMaxPatternBytes = 512;
  std::string_view pattern = base::trim_unicode_white_space(text);
  if (pattern.empty() || pattern.size() > kMaxPatternBytes) {
    return std::unexpected(std::string("a pattern is a package path of 1 to 512 bytes"));
  }
  const std::string shown = display_name(pattern);
  if (pattern.front() == '/' || pattern.find('\\') != std::string_view::npos) {
    return std::unexpected(base::format("{} is not a relative package path", shown));
  }
  PathPattern result{std::string(pattern), {}};
  size_t start = 0;
  for (;;) {
    size_t slash = pattern.find('/', start);
    std::string_view name =
        pattern.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name.empty() || name == "." || name == "..") {
      return std::unexpected(base::format("{} has an empty, . or .. name", shown));
    }
    if (name != "**" && name.find("**") != std::string_view::npos) {
      return std::unexpected(base::format("{}: ** stands for whole directories only (a/**/b)", shown));
    }
    if (name.front() == '.') {
      return std::unexpected(base::format("{}: names starting with a dot are never package files", shown));
    }
    result.names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return result;
}

}  // namespace moltravine::package
