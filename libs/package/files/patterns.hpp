#pragma once
// Path patterns of the game configuration (`engine.remote.files`, the `engine.textures.` lists):
// names separated by `/`, each with `*` (any run of characters) and `?` (one character), and a
// name that is exactly `**` for any number of whole names, none included. A pattern is always
// matched against the whole path from the package root; matching is case-sensitive.

#include <string>
#include <string_view>
#include <vector>

namespace moltravine::package {

struct PathPattern {
  std::string text;                // as written
  std::vector<std::string> names;  // split at `/`
  friend bool operator==(const PathPattern&, const PathPattern&) = default;
};

// True when `path` matches the pattern whose names are `names`.
bool matches_path_patterns(const std::vector<std::string>& names, std::string_view path);
inline bool matches_path_patterns(const PathPattern& pattern, std::string_view path) {
  return matches_path_patterns(pattern.names, path);
}

}  // namespace moltravine::package
