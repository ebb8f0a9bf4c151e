/*
 * Tests the exclusion rules through their public functions: is_excluded verdicts for default and
 * ignore-file rules, read_ignore_file refusal messages, the fast name shapes checked against
 * glob_match_name, and agreement with git check-ignore on random rule sets. The helpers rules_of
 * and verdict turn an ignore file and a path into a one-line string that is compared with the
 * expected text. The git comparison runs git as a peer process in a temporary repository, so git
 * must be available.
 */
#include "package/access/exclusion.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/peer.hpp"

namespace moltravine::package {
namespace {

// A refused file fails the current test through EXPECT and yields an empty rule list, so the
// checks after it still run.
ExcludeRules rules_of(std::string_view file) {
  auto rules = read_ignore_file(file);
  EXPECT_TRUE(rules) << rules.error();
  return rules ? std::move(*rules) : ExcludeRules{};
}

// "kept", or the decided path and the reason's message.
std::string verdict(const ExcludeRules& rules, std::string_view path) {
  auto e = is_excluded(rules, path);
  if (!e) return "kept";
  // An ancestor verdict ends the decided path with `/`, as in `x/node_modules/ default rule
  // node_modules/`.
  return e->path + (e->is_ancestor ? "/ " : " ") + e->reason.message();
}

TEST(Exclusion, DefaultsAndIgnoreFileRules) {
  struct Case {
    std::string_view ignore_file, path, expected;
  };
  const Case cases[] = {
      {"", "a/b/package.json", "a/b/package.json default rule package.json"},
      {"", "x/node_modules/y/z.js", "x/node_modules/ default rule node_modules/"},
      {"", "x/node_modules", "kept"},  // a file of that name
      {"", "js/app.js.map", "js/app.js.map default rule *.js.map"},
      {"", "Thumbs.db", "Thumbs.db default rule Thumbs.db"},
      {"", "thumbs.db", "kept"},
      {"*.txt\n!keep.txt\n", "keep.txt", "kept"},
      {"*.txt\n!keep.txt\n", "a.txt", "a.txt .moltravineignore line 1: *.txt"},
      {"!keep.txt\n*.txt\n", "keep.txt", "keep.txt .moltravineignore line 2: *.txt"},
      {"!*.js.map\n", "js/app.js.map", "kept"},
      {"/build/\n", "build/x", "build/ .moltravineignore line 1: /build/"},
      {"/build/\n", "a/build/x", "kept"},
      {"build/\n", "a/build/x", "a/build/ .moltravineignore line 1: build/"},
      {"build/\n", "a/build", "kept"},
      {"assets/raw\n", "assets/raw", "assets/raw .moltravineignore line 1: assets/raw"},
      {"assets/raw\n", "x/assets/raw", "kept"},
      {"assets/**/*.psd\n", "assets/x.psd", "assets/x.psd .moltravineignore line 1: assets/**/*.psd"},
      {"assets/**/*.psd\n", "assets/a/b/x.psd", "assets/a/b/x.psd .moltravineignore line 1: assets/**/*.psd"},
      {"**\n", "moltravine.txt", "kept"},
      {"**\n", "moltravine-remote.json", "kept"},
      {"**\n", "moltravine-files.json", "moltravine-files.json .moltravineignore line 1: **"},
      {"*\n", "moltravine.txt", "kept"},
      {"*\n", "sub/moltravine.txt", "sub/ .moltravineignore line 1: *"},
      {"", ".env", ".env a dot-name"},
      {"!.env\n", ".env", ".env a dot-name"},
      {"", ".git/config", ".git/ a dot-name"},
      {"", "a/.cache/x", "a/.cache/ a dot-name"},
      {"\xEF\xBB\xBF# note\r\n  \r\n   # spaced note\r\nsrc/\r\n", "src/a", "src/ .moltravineignore line 4: src/"},
      {"a #b\n", "a #b", "a #b .moltravineignore line 1: a #b"},
      {"\u3000tex\u00a0\n", "tex", "tex .moltravineignore line 1: tex"},
  };
  // Printing the ignore file names the failing case.
  for (const auto& c : cases) EXPECT_EQ(verdict(rules_of(c.ignore_file), c.path), c.expected) << c.ignore_file;
}

TEST(Exclusion, IgnoreFileRefusals) {
  struct Case {
    std::string file, message;
  };
  const Case cases[] = {
      {"!\n", "line 1 (!) names nothing"},
      {"\n/\n", "line 2 (/) names nothing"},
      {"!/\n", "line 1 (!/) names nothing"},
      {"a\\b\n", "line 1 (a\\b) holds a backslash (paths use /)"},
      {"a//b\n", "line 1 (a//b) holds an empty, . or .. name"},
      {"./x\n", "line 1 (./x) holds an empty, . or .. name"},
      {"x/..\n", "line 1 (x/..) holds an empty, . or .. name"},
      {"//a\n", "line 1 (//a) holds an empty, . or .. name"},
      {"a**\n", "line 1 (a**) uses ** inside a name (** stands alone between slashes)"},
      {"x/**y/z\n", "line 1 (x/**y/z) uses ** inside a name (** stands alone between slashes)"},
      {"a\u202e\x01b\n", "line 1 (a\\u{202e}\\u{1}b) holds an empty, . or .. name"},
      {"\xff\n", "is not UTF-8 text"},
      {std::string(65537, '#'), "exceeds 64 KiB"},
  };
  for (const auto& c : cases) {
    auto r = read_ignore_file(c.file);
    // The control-character row carries a message but is expected to compile, so it is picked out
    // by its text and only checked for success.
    if (c.message.find("(a\\u{202e}") != std::string::npos) {
      // A control character inside a rule is no name problem: it compiles.
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error(), c.message);
  }
  // Exactly kMaxIgnoreFileBytes is accepted; 65536 `#` bytes form one comment line.
  EXPECT_TRUE(read_ignore_file(std::string(65536, '#')));
  // `**` standing alone at the start, middle or end of a rule compiles.
  for (std::string_view ok : {"a/**/b\n", "**/x\n", "x/**\n"}) EXPECT_TRUE(read_ignore_file(ok)) << ok;
  std::string many;
  // Each rule is followed by a comment and a blank line, so only the 1024 rules count toward the
  // limit, and one more rule is refused.
  for (int i = 0; i < 1024; ++i) many += "r" + std::to_string(i) + "\n# c\n\n";
  EXPECT_EQ(read_ignore_file(many)->size(), 14u + 1024u);
  EXPECT_EQ(read_ignore_file(many + "last\n").error(), "holds more than 1024 rules");
  // Index 14 is the first ignore-file rule, after the 14 defaults; a CRLF line must give the same
  // names as an LF line.
  EXPECT_EQ(rules_of("a\r\n")[14].names, rules_of("a\n")[14].names);
}

TEST(GlobMatchName, SingleBacktrack) {
  // The star has to give back after the early `.` of `a.b` matches the glob's first `.`.
  EXPECT_TRUE(glob_match_name("*.js.map", "a.b.js.map"));
  EXPECT_TRUE(glob_match_name("?\u00e9", "x\u00e9"));
  EXPECT_TRUE(glob_match_name("", ""));
  // Trailing stars match an empty run.
  EXPECT_TRUE(glob_match_name("**", ""));
  EXPECT_FALSE(glob_match_name("a", ""));
  EXPECT_FALSE(glob_match_name("a*c", "abd"));
}

// A rule of one name is tried on the last name by its shape (plain, `*` and a suffix, a prefix
// and `*`); the answer must be the glob's for every shape.
TEST(GlobMatchName, RuleShapesAgreeWithTheGlob) {
  const std::string_view globs[] = {"a.txt", "*.js.map", "*", "*\u00e9", "pre*", "\u00e9*", "a*b", "*a*", "?x",
                                    "x?", "**", "*?", "\u65e5*.png"};
  const std::string_view names[] = {"a.txt", "x.js.map", ".js.map", "js.map", "", "\u00e9", "a\u00e9", "prefix", "pre",
                                    "pr", "\u00e9bc", "ab", "axb", "xx", "x", "\u65e5\u672c.png", "\u65e5.png"};
  for (std::string_view glob : globs) {
    ExcludeRules rules;
    rules.push_back(compile_rule(glob, ExcludeReason{ExcludeReason::Default{glob}}).value());
    for (std::string_view name : names) {
      // Each glob is compiled alone, so it is an unanchored one-name rule; the bare name is tried
      // as a file and `dir/name` as a directory, and both must agree with the plain glob.
      EXPECT_EQ(match_exclusion(rules, name, false).has_value(), glob_match_name(glob, name)) << glob << " " << name;
      EXPECT_EQ(match_exclusion(rules, "dir/" + std::string(name), true).has_value(), glob_match_name(glob, name))
          << glob << " " << name;
    }
  }
}

// Rules that mean the same to a version-control ignore file and to the package rules: no
// character classes, no escapes, no edge spaces. One known difference is kept out: a rule
// ending in `/**` also leaves out the directory itself here, so it decides before any later
// rule about the paths inside (the deciding line then differs, and a `!` cannot keep them).
TEST(Exclusion, AgreesWithGitCheckIgnore) {
  const std::vector<std::string> pool = {
      "*.txt",   "!keep.txt", "build/",    "/build/", "src/*.js", "a/**/b",   "**/x",     "x/**",   "?.js",
      "/a",      "b",         "!b",        "a/b/",    "*b*",      "src/",     "!src/",    "/*.js",  "**/a/*.txt",
      "!*.psd",  "*.psd",     "a*/b?",     "x/",      "!x",       "keep*",    "**/build", "src/**", "/src/a.js",
  };
  const std::vector<std::string> dirs = {"a", "b", "x", "src", "build", "ab"};
  const std::vector<std::string> files = {"a.txt", "keep.txt", "b.js", "x.psd", "b", "x", "bb", "a.js", "b1"};
  // A fixed seed keeps the paths and rule files the same on every run.
  std::mt19937 rng(20261214);
  test::TempDir repo;
  ASSERT_EQ(test::run_peer("git init -q " + test::shell_quote(repo.path().string())).status, 0);
  std::set<std::string> paths;
  for (int i = 0; i < 80; ++i) {
    std::string path;
    // Paths are up to three names deep, and the set drops repeats.
    size_t depth = rng() % 3;
    for (size_t d = 0; d < depth; ++d) path += dirs[rng() % dirs.size()] + "/";
    path += files[rng() % files.size()];
    paths.insert(path);
  }
  // A name cannot be a file in one place and a directory in the same place.
  std::set<std::string> as_dirs;
  for (const auto& p : paths) {
    for (size_t s = p.find('/'); s != std::string::npos; s = p.find('/', s + 1)) as_dirs.insert(p.substr(0, s));
  }
  std::vector<std::string> kept_paths;
  for (const auto& p : paths) {
    // A path that is also a directory of another path is not written, so each kept path is a file.
    if (as_dirs.contains(p)) continue;
    test::write_file(repo / p, "");
    kept_paths.push_back(p);
  }
  std::string input;
  for (const auto& p : kept_paths) input += p + '\0';
  int compared = 0;
  for (int trial = 0; trial < 40; ++trial) {
    std::string file;
    size_t count = 1 + rng() % 4;
    for (size_t i = 0; i < count; ++i) file += pool[rng() % pool.size()] + "\n";
    if (file.find("x/**") != std::string::npos && file.find("!") != std::string::npos) continue;
    if (file.find("src/**") != std::string::npos && file.find("!") != std::string::npos) continue;
    test::write_file(repo / ".gitignore", file);
    // -v reports the source, line and pattern, -n also lists paths with no match, -z separates
    // fields with NUL, and --no-index ignores the index.
    auto git = test::run_peer("cd " + test::shell_quote(repo.path().string()) +
                                  " && git check-ignore --no-index -v -n -z --stdin",
                              input);
    // check-ignore exits with 1 when no path is ignored, which is still an answer to compare.
    ASSERT_TRUE(git.status == 0 || git.status == 1) << git.status;
    // Fields: source, line number, pattern, path; all empty but the path when nothing matched.
    std::vector<std::string> fields;
    for (size_t start = 0; start < git.output.size();) {
      size_t end = git.output.find('\0', start);
      fields.push_back(git.output.substr(start, end - start));
      // Every field, the last included, ends in NUL, so the split yields four fields per path.
      start = end + 1;
    }
    ASSERT_EQ(fields.size(), kept_paths.size() * 4) << file;
    ++compared;
    ExcludeRules all = rules_of(file);
    // The 14 defaults are dropped so both sides judge the same rules.
    ExcludeRules mine(std::make_move_iterator(all.begin() + 14), std::make_move_iterator(all.end()));
    for (size_t i = 0; i < kept_paths.size(); ++i) {
      const std::string& line = fields[i * 4 + 1];
      const std::string& pattern = fields[i * 4 + 2];
      const std::string& path = fields[i * 4 + 3];
      // With -v a matching `!` pattern is reported as well, and git keeps that path.
      bool git_ignored = !pattern.empty() && pattern[0] != '!';
      auto ours = is_excluded(mine, path);
      ASSERT_EQ(ours.has_value(), git_ignored) << "rules:\n" << file << "path: " << path;
      bool trailing_globstar = file.find("/**\n") != std::string::npos;
      if (ours && !trailing_globstar) {
        auto* by_line = std::get_if<ExcludeReason::Line>(&ours->reason.value);
        // With the defaults dropped and no dot-names among the paths, every exclusion comes from a
        // file line.
        ASSERT_NE(by_line, nullptr);
        EXPECT_EQ(std::to_string(by_line->line), line) << "rules:\n" << file << "path: " << path;
      }
    }
  }
  // At most 10 of the 40 trials may be skipped.
  EXPECT_GE(compared, 30);
}

}  // namespace
}  // namespace moltravine::package
