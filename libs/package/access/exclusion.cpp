/*
 * Decides which package paths are left out by compiling rule texts into ExcludeRule values and
 * matching paths against them. compile_rule strips the `!`, trailing `/` and leading `/` marks and
 * splits the rest into names. default_rules and read_ignore_file build the ordered list, with the
 * defaults first. is_excluded walks a path from its first name outward, tests each ancestor prefix
 * as a directory and the full path as a file, and asks match_exclusion, which scans the rules from
 * the end so the last matching rule decides. Unanchored rules test only the last name, through a
 * precomputed shape or the byte glob; anchored rules use a table match over all names.
 */
#include "package/access/exclusion.hpp"

#include "base/display.hpp"
#include "base/format.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "package/files/paths.hpp"
#include "sys/process.hpp"

namespace moltravine::package {

using base::display_name;

namespace {

// default_rules compiles these in this order, and every ignore-file rule comes after them, so a
// later `!` line such as `!*.js.map` can keep what these leave out.
constexpr std::string_view kDefaultRuleTexts[] = {
    "node_modules/",      "tsconfig.json", "jsconfig.json", "package.json", "package-lock.json",
    "npm-shrinkwrap.json", "yarn.lock",     "pnpm-lock.yaml", "*.js.map",   "*.mjs.map",
    "*.ts.map",           "*.css.map",     "Thumbs.db",     "desktop.ini",
};

// Matching on the UTF-8 bytes gives the same answer as matching character by character: `?`
// takes one whole sequence, a restart after `*` moves on by one whole sequence, and every other
// glob byte must equal the name byte.
bool glob_match_bytes(std::string_view glob, std::string_view name) {
  size_t g = 0, n = 0;
  // star_g is the last `*` seen (npos before any) and star_n is where its run currently ends in
  // the name; a later `*` replaces both, so only the most recent star is ever retried.
  size_t star_g = std::string_view::npos, star_n = 0;
  // The clamp stops a sequence length that reaches past the end of the name at that end.
  auto step = [&](size_t at) { return std::min(name.size(), at + base::utf8_sequence_length(name[at])); };
  while (n < name.size()) {
    // `?` is tested before the literal case, so it always takes a whole character: `?é` against
    // `xé` takes `x`, then the two bytes of é match literally.
    if (g < glob.size() && glob[g] == '?') {
      ++g;
      n = step(n);
    } else if (g < glob.size() && glob[g] == name[n]) {
      ++g;
      ++n;
    } else if (g < glob.size() && glob[g] == '*') {
      star_g = g++;
      star_n = n;
    } else if (star_g != std::string_view::npos) {
      g = star_g + 1;
      // On a mismatch the star swallows one more character and matching resumes just after it;
      // `*.js.map` against `a.b.js.map` fails when `.j` meets `.b`, then resumes at `b`, then at
      // `.js.map`, which matches.
      n = star_n = step(star_n);
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

// Classifies one name so match_last_name can skip the glob walk: `a.txt` is Plain, `*.js.map` and
// `*` are StarThenSuffix, `pre*` is PrefixThenStar, and `**`, `*?`, `a*b` and `?x` are Glob.
ExcludeRule::NameShape shape_of(std::string_view glob) {
  size_t wild = glob.find_first_of("*?");
  if (wild == std::string_view::npos) return ExcludeRule::NameShape::Plain;
  // glob holds a wildcard here, so it is not empty and substr(1) is valid.
  std::string_view rest = glob.substr(1);
  if (glob.front() == '*' && rest.find_first_of("*?") == std::string_view::npos) {
    return ExcludeRule::NameShape::StarThenSuffix;
  }
  // wild is the first wildcard, so wild + 1 == size means a final `*` is the only one.
  if (wild + 1 == glob.size() && glob.back() == '*') return ExcludeRule::NameShape::PrefixThenStar;
  return ExcludeRule::NameShape::Glob;
}

// `glob_match_name` of the rule's one name. The literal part of a glob is whole UTF-8
// characters, so matching it as bytes at either end of a UTF-8 name gives the same answer.
bool match_last_name(const ExcludeRule& rule, std::string_view name) {
  // Only unanchored rules reach here, and compile_rule gives those fewer than two names.
  const std::string& glob = rule.names.front();
  switch (rule.shape) {
    case ExcludeRule::NameShape::Plain: return name == glob;
    // For `*` the suffix is empty, so every name matches, the empty one included.
    case ExcludeRule::NameShape::StarThenSuffix: return name.ends_with(std::string_view(glob).substr(1));
    case ExcludeRule::NameShape::PrefixThenStar:
      return name.starts_with(std::string_view(glob).substr(0, glob.size() - 1));
    case ExcludeRule::NameShape::Glob: break;
  }
  return glob_match_bytes(glob, name);
}

// cell(k, i) says whether rule names from k onward match path names from i to the very end; row m
// is true only at i == n, so an anchored rule must cover the whole path.
bool anchored_match(const std::vector<std::string>& rule, const std::vector<std::string_view>& path) {
  size_t m = rule.size(), n = path.size();
  std::vector<unsigned char> table((m + 1) * (n + 1), 0);
  auto cell = [&](size_t k, size_t i) -> unsigned char& { return table[k * (n + 1) + i]; };
  cell(m, n) = 1;
  for (size_t k = m; k-- > 0;) {
    // Both loops run downward, so row k + 1 and cell(k, i + 1) are filled before they are read.
    for (size_t i = n + 1; i-- > 0;) {
      if (rule[k] == "**") {
        cell(k, i) = cell(k + 1, i) || (i < n && cell(k, i + 1));
      } else {
        cell(k, i) = i < n && cell(k + 1, i + 1) && glob_match_name(rule[k], path[i]);
      }
    }
  }
  return cell(0, 0);
}

}  // namespace

bool glob_match_name(std::string_view glob, std::string_view name) {
  if (glob.find_first_of("*?") == std::string_view::npos) return glob == name;
  return glob_match_bytes(glob, name);
}

std::expected<ExcludeRule, std::string> compile_rule(std::string_view text, ExcludeReason reason) {
  constexpr std::string_view kNothing = "names nothing";
  ExcludeRule rule;
  if (text.empty()) return std::unexpected(std::string(kNothing));
  // The marks are stripped in the order `!`, trailing `/`, leading `/`, with an empty check after
  // each, so `!`, `/` and `!/` all name nothing, while `//a` keeps one slash and fails on its
  // empty first name.
  if (text.front() == '!') {
    rule.negated = true;
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string(kNothing));
  }
  if (text.back() == '/') {
    rule.directory_only = true;
    text.remove_suffix(1);
    if (text.empty()) return std::unexpected(std::string(kNothing));
  }
  bool rooted = false;
  if (text.front() == '/') {
    rooted = true;
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string(kNothing));
  }
  if (text.find('\\') != std::string_view::npos) return std::unexpected(std::string("holds a backslash (paths use /)"));
  for (std::string_view name : split_path_names(text)) {
    if (name.empty() || name == "." || name == "..") {
      return std::unexpected(std::string("holds an empty, . or .. name"));
    }
    // `**` is accepted only as a whole name; `a**` or `**y` is refused rather than read as two
    // stars.
    if (name != "**" && name.find("**") != std::string_view::npos) {
      return std::unexpected(std::string("uses ** inside a name (** stands alone between slashes)"));
    }
    rule.names.emplace_back(name);
  }
  // The trailing `/` is already gone, so `build/` stays one unanchored name and matches a
  // directory of that name at any depth, while `/build/` and `assets/raw` match only from the
  // root.
  rule.anchored = rooted || rule.names.size() >= 2;
  // Anchored rules keep the default Glob shape, and match_exclusion never reads it for them.
  if (!rule.anchored) rule.shape = shape_of(rule.names.front());
  rule.reason = std::move(reason);
  return rule;
}

ExcludeRules default_rules() {
  ExcludeRules rules;
  rules.reserve(std::size(kDefaultRuleTexts));
  for (std::string_view text : kDefaultRuleTexts) {
    auto rule = compile_rule(text, ExcludeReason{ExcludeReason::Default{text}});
    // A built-in text that fails to compile goes to internal_fault instead of being returned as an
    // error.
    if (!rule) sys::internal_fault("default rules parse");
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::expected<ExcludeRules, std::string> read_ignore_file(std::string_view bytes) {
  // The size limit is checked before UTF-8; the message states 64 KiB, which is
  // kMaxIgnoreFileBytes / 1024.
  if (bytes.size() > kMaxIgnoreFileBytes) return std::unexpected(base::format("exceeds {} KiB", 64));
  // The whole input, byte-order mark included, must be valid UTF-8 before any line is read.
  if (base::valid_utf8_prefix(bytes) != bytes.size()) return std::unexpected(std::string("is not UTF-8 text"));
  // The defaults go first, so every ignore-file rule, coming later, wins over them under
  // last-match order.
  ExcludeRules rules = default_rules();
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  size_t count = 0;
  uint64_t number = 0;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    std::string_view line = bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A final line without `\n` is still read; start then jumps to the end.
    start = end == std::string_view::npos ? bytes.size() : end + 1;
    // Blank and comment lines are counted too, so messages and Line reasons give the line's place
    // in the file.
    ++number;
    // Dropping `\r` before trimming makes CRLF files give the same rules as LF files.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_unicode_white_space(line);
    // `#` is tested after trimming, so an indented `#` line is a comment, while `a #b` is a rule
    // whose name holds ` #b`.
    if (line.empty() || line.front() == '#') continue;
    // Only rules are counted: 1024 compile, and the 1025th refuses the file.
    if (++count > kMaxIgnoreRules) return std::unexpected(base::format("holds more than {} rules", kMaxIgnoreRules));
    auto rule = compile_rule(line, ExcludeReason{ExcludeReason::Line{number, std::string(line)}});
    if (!rule) return std::unexpected(base::format("line {} ({}) {}", number, display_name(line), rule.error()));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::optional<ExcludeReason> match_exclusion(const ExcludeRules& rules, std::string_view path, bool is_directory) {
  // Only these two exact root file paths are kept here; `sub/moltravine.txt`, or a directory with
  // either name, goes through the rules.
  if (!is_directory && (path == "moltravine.txt" || path == "moltravine-remote.json")) return std::nullopt;
  // Most rules look at the last name only; the names are split only for a rule that needs them all.
  size_t last_slash = path.rfind('/');
  std::string_view last = last_slash == std::string_view::npos ? path : path.substr(last_slash + 1);
  std::vector<std::string_view> names;
  // Scanning from the end stops at the first match met, which is the last matching rule in file
  // order.
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    const ExcludeRule& rule = *it;
    // A directory-only rule never matches a file, so `build/` keeps a file at `a/build`.
    if (rule.directory_only && !is_directory) continue;
    // The path is split once, at the first anchored rule, and the split is reused for every later
    // anchored rule.
    if (rule.anchored && names.empty()) names = split_path_names(path);
    bool matched = rule.anchored ? anchored_match(rule.names, names) : match_last_name(rule, last);
    if (!matched) continue;
    // A matching `!` rule keeps the path, and the earlier rules are not consulted.
    if (rule.negated) return std::nullopt;
    return rule.reason;
  }
  return std::nullopt;
}

std::optional<Exclusion> is_excluded(const ExcludeRules& rules, std::string_view path) {
  std::vector<std::string_view> names = split_path_names(path);
  size_t prefix_end = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    // Each name after the first adds its separating slash, so prefix runs up to and including name
    // i; `a/.cache/x` gives `a`, `a/.cache` and then `a/.cache/x`.
    prefix_end += names[i].size() + (i ? 1 : 0);
    std::string_view prefix = path.substr(0, prefix_end);
    // Every prefix except the full path is an ancestor and is tested as a directory; the full path
    // is tested as a file.
    bool ancestor = i + 1 < names.size();
    // Dot-names are checked before the rules, so a `!.env` rule cannot keep `.env`.
    if (!names[i].empty() && names[i].front() == '.') {
      return Exclusion{std::string(prefix), ExcludeReason{ExcludeReason::Dot{}}, ancestor};
    }
    // Ancestors are tried from the root down and the first exclusion returns, so a left-out
    // directory decides for everything under it, and no rule about deeper paths can keep them.
    if (auto reason = match_exclusion(rules, prefix, ancestor)) {
      return Exclusion{std::string(prefix), std::move(*reason), ancestor};
    }
  }
  return std::nullopt;
}

}  // namespace moltravine::package
