// The pattern engine against Node's `RegExp(p, 'u')` on the dialect both share, and the
// General_Category table against Node's own Unicode data.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "schema/regex.hpp"
#include "schema/internal/text.hpp"
#include "support/peer.hpp"

namespace moltravine::schema {
namespace {

using moltravine::test::run_peer;
using moltravine::test::shell_quote;
using moltravine::test::TempDir;
using moltravine::test::write_file;

// U+0295 is Ll in Unicode 16.0 and Lo from Unicode 17.0 on: the one assigned code point whose
// category Node's newer data changed. Comparisons with Node leave it out.
constexpr uint32_t kRecategorized = 0x295;

// Input: lines of space-separated hexadecimal code points; a line starting with "P" is a pattern,
// the others are subjects of the last pattern. Output: one line per pattern, "E" and the error
// when Node refuses it, else one 0 or 1 per subject.
constexpr std::string_view kMatchScript = R"js(
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
const text = (hex) => hex.trim() === '' ? '' : String.fromCodePoint(...hex.trim().split(' ').map((h) => parseInt(h, 16)));
let out = [], re = null, row = '';
const flush = () => { if (re !== undefined && re !== null) out.push(row); };
for (const line of lines) {
  if (line[0] === 'P') {
    flush();
    row = '';
    try { re = new RegExp(text(line.slice(1)), 'u'); } catch (e) { re = undefined; out.push('E ' + e.message); }
  } else if (re) {
    row += re.test(text(line.slice(1))) ? '1' : '0';
  }
}
flush();
process.stdout.write(out.join('\n') + '\n');
)js";

class PatternGenerator {
 public:
  explicit PatternGenerator(uint32_t seed) : rng_(seed) {}

  std::string pattern() {
    groups_ = 0;
    properties_ = false;
    literals_.clear();
    return alternation(0);
  }
  bool used_properties() const { return properties_; }

  std::u32string subject() {
    std::u32string s;
    // Mostly short texts, where answers vary most; some long ones, whose thread sets recur.
    const size_t length = pick(6) == 0 ? 20 + pick(150) : pick(7);
    for (size_t i = 0; i < length; ++i) {
      if (!literals_.empty() && pick(2) == 0) {
        s.push_back(literals_[pick(literals_.size())]);
      } else {
        s.push_back(kSubjectAlphabet[pick(std::size(kSubjectAlphabet))]);
      }
    }
    return s;
  }

  // A random scalar value, for property checks over the whole range.
  uint32_t any_code_point() {
    for (;;) {
      const auto c = static_cast<uint32_t>(pick(0x110000));
      if (c < 0xD800 || c > 0xDFFF) return c;
    }
  }

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  // Code points assigned long before Unicode 16, one or more of each category, line terminators,
  // and two that no version assigns (U+0378, U+10FFFF).
  static constexpr uint32_t kSubjectAlphabet[] = {
      'a', 'b', 'c', 'x', 'A', 'Z', '0', '1', '9', '_', '-', ' ', '.', '+', '$', '^', '(', '#',
      0x0A, 0x0D, 0x09, 0x2028, 0x2029, 0x85, 0xA0, 0xE9, 0xC9, 0x660, 0x1C5, 0x2B0, 0x5D0,
      0x301, 0x903, 0x20DD, 0x2160, 0xB2, 0xA9, 0x2E80, 0x3000, 0xFEFF, 0x01, 0xAD, 0xE000,
      0x10FFFD, 0x378, 0x10FFFF, 0x1F600, 0x1D400, 0x10400, 0x1680, 0x180E, 0x4E00, 0x2014,
      0xAB, 0xBB, 0x203F};
  static constexpr const char* kProperties[] = {
      "L", "Lu", "Ll", "Lt", "Lm", "Lo", "M", "Mn", "Mc", "Me", "N", "Nd", "Nl", "No", "P",
      "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "S", "Sm", "Sc", "Sk", "So", "Z", "Zs", "Zl",
      "Zp", "C", "Cc", "Cf", "Co", "Cn", "LC", "Any", "ASCII", "Assigned", "Letter",
      "Uppercase_Letter", "gc=Lu", "General_Category=Nd", "Unassigned", "Other", "Symbol",
      "Cased_Letter", "Decimal_Number", "Separator", "Control", "Format", "Punctuation", "Mark"};
  static constexpr uint32_t kLiteralAlphabet[] = {'a', 'b', 'c', 'x', '0', '1', ' ', '_', '-', 0xE9, 0xC9, 0x1F600, 0x660};

  std::string alternation(int depth) {
    std::string out = branch(depth);
    while (pick(5) == 0) out += "|" + branch(depth);
    return out;
  }

  std::string branch(int depth) {
    std::string out;
    const size_t items = pick(4);
    for (size_t i = 0; i < items; ++i) out += item(depth);
    return out;
  }

  std::string item(int depth) {
    bool quantifiable = true;
    std::string atom = this->atom(depth, quantifiable);
    if (quantifiable && pick(3) == 0) {
      static constexpr const char* kQuantifiers[] = {"*", "+", "?", "{2}", "{0,2}", "{1,}", "{3}", "{0}", "{1,3}"};
      atom += kQuantifiers[pick(std::size(kQuantifiers))];
      if (pick(4) == 0) atom += "?";
    }
    return atom;
  }

  std::string hex(uint32_t c) {
    std::ostringstream s;
    s << std::hex << std::uppercase << c;
    return s.str();
  }

  std::string literal() {
    const uint32_t c = kLiteralAlphabet[pick(std::size(kLiteralAlphabet))];
    literals_.push_back(c);
    switch (pick(6)) {
      case 0: return "\\u{" + hex(c) + "}";
      case 1:
        if (c < 0x100) return (c < 0x10 ? "\\x0" : "\\x") + hex(c);
        break;
      case 2:
        if (c >= 0x10000) {
          const uint32_t v = c - 0x10000;
          return "\\u" + hex(0xD800 + (v >> 10)) + "\\u" + hex(0xDC00 + (v & 0x3FF));
        }
        break;
      default: break;
    }
    std::string s;
    base::append_utf8(s, c);
    return s;
  }

  std::string property() {
    properties_ = true;
    return std::string(pick(2) ? "\\p{" : "\\P{") + kProperties[pick(std::size(kProperties))] + "}";
  }

  std::string class_item() {
    static constexpr const char* kSets[] = {"\\d", "\\D", "\\w", "\\W", "\\s", "\\S", "\\b", "\\n", "."};
    static constexpr const char* kRanges[] = {"a-c", "0-9", "a-z", "A-Z", "\\u{E0}-\\u{FF}", "\\x00-\\x1F", "\\u{1F000}-\\u{1FFFF}"};
    switch (pick(4)) {
      case 0: return kSets[pick(std::size(kSets))];
      case 1: return kRanges[pick(std::size(kRanges))];
      case 2: return property();
      default: {
        std::string l = literal();
        return l == "-" ? "\\-" : l;
      }
    }
  }

  std::string atom(int depth, bool& quantifiable) {
    switch (pick(depth < 3 ? 10 : 8)) {
      case 0: {
        static constexpr const char* kEscapes[] = {"\\d", "\\D", "\\w", "\\W", "\\s", "\\S", "\\n", "\\t", "\\.", "\\*", "\\(", "\\\\", "\\$"};
        return kEscapes[pick(std::size(kEscapes))];
      }
      case 1: return ".";
      case 2: {
        std::string out = pick(3) == 0 ? "[^" : "[";
        const size_t n = pick(4);
        for (size_t i = 0; i < n; ++i) out += class_item();
        return out + "]";
      }
      case 3: return property();
      case 4: {
        static constexpr const char* kAnchors[] = {"^", "$", "\\b", "\\B"};
        quantifiable = false;
        return kAnchors[pick(std::size(kAnchors))];
      }
      case 8:
      case 9: {
        std::string open = "(";
        if (pick(3) == 0) open = "(?:";
        else if (pick(3) == 0) open = "(?<g" + std::to_string(groups_++) + ">";
        std::string inner = alternation(depth + 1);
        // A group of a lone anchor cannot be repeated; keep such groups unquantified.
        if (inner == "^" || inner == "$" || inner == "\\b" || inner == "\\B") quantifiable = false;
        return open + inner + ")";
      }
      default: return literal();
    }
  }

  std::mt19937 rng_;
  int groups_ = 0;
  bool properties_ = false;
  std::u32string literals_;
};

std::string hex_line(std::u32string_view s) {
  std::ostringstream out;
  for (const char32_t c : s) out << ' ' << std::hex << static_cast<uint32_t>(c);
  return out.str();
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (const char32_t c : s) base::append_utf8(out, c);
  return out;
}

TEST(RegexAgainstNode, SameAnswerOnGeneratedCorpus) {
  TempDir dir;
  write_file(dir / "match.js", kMatchScript);
  PatternGenerator gen(20260314);
  struct Pattern {
    std::string text;
    std::vector<std::u32string> subjects;
  };
  std::vector<Pattern> corpus;
  std::string input;
  for (int i = 0; i < 1500; ++i) {
    Pattern p{gen.pattern(), {}};
    for (int k = 0; k < 12; ++k) p.subjects.push_back(gen.subject());
    if (gen.used_properties()) {
      // Random code points over the whole range, except those unassigned in Unicode 16.0, which
      // Node's newer data may have assigned since.
      static const RegexClass unassigned{normalize_ranges(*unicode_category_class("Cn")), false};
      for (int k = 0; k < 4; ++k) {
        uint32_t c;
        do c = gen.any_code_point();
        while (class_admits(unassigned, c) || c == kRecategorized);
        p.subjects.push_back(std::u32string(1, c));
      }
    }
    input += "P" + hex_line(decode_utf8(p.text)) + "\n";
    for (const auto& s : p.subjects) input += "S" + hex_line(s) + "\n";
    corpus.push_back(std::move(p));
  }
  const auto result = run_peer("node " + shell_quote((dir / "match.js").string()), input);
  ASSERT_EQ(result.status, 0) << "node failed";
  std::istringstream lines(result.output);
  size_t pairs = 0;
  size_t matched = 0;
  for (const auto& p : corpus) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << "missing answer for " << p.text;
    ASSERT_FALSE(line.starts_with("E ")) << p.text << ": node refused: " << line;
    auto program = build_schema_regex(p.text);
    ASSERT_TRUE(program) << p.text << ": " << program.error();
    ASSERT_EQ(line.size(), p.subjects.size()) << p.text;
    for (size_t k = 0; k < p.subjects.size(); ++k) {
      const bool ours = regex_match(*program, to_utf8(p.subjects[k]));
      EXPECT_EQ(ours, line[k] == '1') << "pattern " << quote_text(p.text) << " subject "
                                      << quote_text(to_utf8(p.subjects[k]));
      ++pairs;
      matched += ours;
    }
  }
  // The corpus must exercise both answers.
  EXPECT_GT(matched, pairs / 5);
  EXPECT_LT(matched, pairs - pairs / 5);
}

// Node's General_Category (from its own Unicode data) as runs, one "first last category" line each.
constexpr std::string_view kCategoryScript = R"js(
const names = ['Lu','Ll','Lt','Lm','Lo','Mn','Mc','Me','Nd','Nl','No','Pc','Pd','Ps','Pe','Pi','Pf','Po',
               'Sm','Sc','Sk','So','Zs','Zl','Zp','Cc','Cf','Cs','Co'];
let all = '';
for (let c = 0; c <= 0x10FFFF; c++) if (c < 0xD800 || c > 0xDFFF) all += String.fromCodePoint(c);
const out = [process.versions.unicode];
names.forEach((name, index) => {
  for (const m of all.matchAll(new RegExp('\\p{' + name + '}+', 'gu'))) {
    const s = m[0];
    const first = s.codePointAt(0);
    const last = s.codePointAt(s.length - (s.codePointAt(s.length - 2) > 0xFFFF ? 2 : 1));
    out.push(first.toString(16) + ' ' + last.toString(16) + ' ' + index);
  }
});
process.stdout.write(out.join('\n') + '\n');
)js";

TEST(RegexAgainstNode, CategoryTableAgreesOutsideNewAssignments) {
  // Our table must still say Ll there, as Unicode 16.0 does.
  auto lowercase = build_schema_regex("^\\p{Ll}$");
  ASSERT_TRUE(lowercase);
  EXPECT_TRUE(regex_match(*lowercase, "\u0295"));
  TempDir dir;
  write_file(dir / "categories.js", kCategoryScript);
  const auto result = run_peer("node " + shell_quote((dir / "categories.js").string()));
  ASSERT_EQ(result.status, 0) << "node failed";
  constexpr uint8_t kUnassigned = 0xFF;
  std::vector<uint8_t> node(0x110000, kUnassigned);
  std::istringstream lines(result.output);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  // Node's own Unicode version decides which side may have assignments the other lacks.
  const int node_major = std::stoi(line);
  std::cout << "Node's Unicode data: " << line << "\n";
  while (std::getline(lines, line)) {
    std::istringstream row(line);
    uint32_t first, last;
    int category;
    row >> std::hex >> first >> last >> std::dec >> category;
    for (uint32_t c = first; c <= last; ++c) node[c] = static_cast<uint8_t>(category);
  }
  std::vector<uint8_t> ours(0x110000, kUnassigned);
  for (size_t i = 0; i < kCategoryRunCount; ++i) {
    const auto run = category_run(i);
    for (uint32_t c = run.first; c <= run.last; ++c) ours[c] = run.category;
  }
  size_t newer = 0;
  for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // Node's strings cannot carry them
    if (node_major > 16 && ours[c] == kUnassigned && node[c] != kUnassigned) {
      ++newer;  // assigned after Unicode 16.0
      continue;
    }
    if (node_major < 16 && ours[c] != kUnassigned && node[c] == kUnassigned) {
      ++newer;  // assigned in a version after Node's
      continue;
    }
    if (node_major > 16 && c == kRecategorized) continue;
    ASSERT_EQ(ours[c], node[c]) << std::hex << "U+" << c;
  }
  std::cout << newer << " code points assigned in only one of the two versions\n";
}

}  // namespace
}  // namespace moltravine::schema
