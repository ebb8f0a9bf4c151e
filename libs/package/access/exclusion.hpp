#pragma once
// Exclusion rules: which files of a game directory or archive are left out of the package.
//
// A rule is a small pattern in the manner of a version-control ignore file: `*` and `?` inside a
// name, `**` alone between slashes for any number of whole directories, a leading `!` to keep,
// a trailing `/` for directories only, and a leading `/` (or two or more names) to match from
// the package root; otherwise the rule is matched against the last name only. No character
// classes, no escapes. The rule list is the 14 built-in defaults, then the lines of
// `.moltravineignore`; the last matching rule decides. Names beginning with a dot are always
// left out, and moltravine.txt and moltravine-remote.json at the root are always kept.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/files/errors.hpp"

namespace moltravine::package {

struct ExcludeRule {
  std::vector<std::string> names;  // never empty; no empty, `.` or `..` name; `**` only alone
  ExcludeReason reason;            // Default or Line, with the rule as written
  bool negated = false;
  bool directory_only = false;
  bool anchored = false;
  // How the one name of an unanchored rule is tried, worked out when the rule is compiled: most
  // rules are a plain name, `*` and a suffix, or a prefix and `*`, which need no glob walk.
  enum class NameShape : uint8_t { Glob, Plain, StarThenSuffix, PrefixThenStar };
  NameShape shape = NameShape::Glob;
};

using ExcludeRules = std::vector<ExcludeRule>;

// The answer of `is_excluded`: the path at which the exclusion was decided (the tested path or
// one of its ancestor directories), why, and whether that path is an ancestor.
struct Exclusion {
  std::string path;
  ExcludeReason reason;
  bool is_ancestor = false;
};

inline constexpr size_t kMaxIgnoreFileBytes = 65536;
inline constexpr size_t kMaxIgnoreRules = 1024;

// node_modules/, tsconfig.json, jsconfig.json, package.json, package-lock.json,
// npm-shrinkwrap.json, yarn.lock, pnpm-lock.yaml, *.js.map, *.mjs.map, *.ts.map, *.css.map,
// Thumbs.db, desktop.ini.
ExcludeRules default_rules();

// Compiles one rule text; refusals: "names nothing", "holds a backslash (paths use /)",
// "holds an empty, . or .. name", "uses ** inside a name (** stands alone between slashes)".
std::expected<ExcludeRule, std::string> compile_rule(std::string_view text, ExcludeReason reason);

// The default rules followed by the rules of `.moltravineignore`. Refuses more than 64 KiB
// ("exceeds 64 KiB"), text that is not UTF-8 ("is not UTF-8 text"), more than 1024 rules
// ("holds more than 1024 rules") and a bad line ("line {n} ({shown line}) {reason}"). A leading
// byte-order mark is skipped; lines are trimmed of Unicode white space; blank lines and lines
// starting with `#` are skipped (but counted for line numbers).
std::expected<ExcludeRules, std::string> read_ignore_file(std::string_view bytes);

// The reason of the deciding rule for `path` (a package path or an ancestor directory of one),
// or none when the path is kept.
std::optional<ExcludeReason> match_exclusion(const ExcludeRules& rules, std::string_view path, bool is_directory);

// Whether `path` is left out: a dot-name or a rule, tried for each ancestor directory first.
std::optional<Exclusion> is_excluded(const ExcludeRules& rules, std::string_view path);

// Name glob: `?` one character, `*` any run (also empty); everything else exact.
bool glob_match_name(std::string_view glob, std::string_view name);

}  // namespace moltravine::package
