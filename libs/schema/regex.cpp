// Pattern parsing and compilation to a thread program.
#include <memory>
#include <variant>

#include "base/format.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "schema/regex.hpp"
#include "schema/internal/text.hpp"

namespace moltravine::schema {

namespace {

// Parse tree of a pattern. Groups leave no node of their own: a group yields its content, so `(a)`
// and `a` parse to the same tree.
struct RegexNode {
  enum class Kind : uint8_t {
    Empty,
    Literal,
    AnyChar,
    Class,
    StartAnchor,
    EndAnchor,
    WordBoundary,
    Concat,
    Alternation,
    Repeat,
  };
  Kind kind = Kind::Empty;
  uint32_t code_point = 0;              // Literal
  bool flag = false;                    // WordBoundary: \b; Class: negated
  std::vector<CodePointRange> ranges;   // Class, as written
  std::vector<RegexNode> items;         // Concat, Alternation; Repeat holds its one item
  uint32_t min = 0;                     // Repeat
  std::optional<uint32_t> max;          // Repeat; absent means unbounded
};

RegexNode leaf(RegexNode::Kind kind) {
  RegexNode node;
  node.kind = kind;
  return node;
}

RegexNode literal(uint32_t code_point) {
  RegexNode node = leaf(RegexNode::Kind::Literal);
  node.code_point = code_point;
  return node;
}

// `ranges` are kept as written, possibly unsorted or overlapping; ProgramBuilder normalizes them
// once per node.
RegexNode class_node(std::vector<CodePointRange> ranges, bool negated) {
  RegexNode node = leaf(RegexNode::Kind::Class);
  node.ranges = std::move(ranges);
  node.flag = negated;
  return node;
}

// What one escape stands for: a character, a set (possibly negated) or a word-boundary test.
struct EscapeChar {
  uint32_t code_point;
};
struct EscapeSet {
  std::vector<CodePointRange> ranges;
  bool negated;
};
// True for `\b`, false for `\B`; produced only outside classes.
struct EscapeBoundary {
  bool flag;
};
using Escape = std::variant<EscapeChar, EscapeSet, EscapeBoundary>;

bool is_ascii_digit(uint32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using base::hex_digit_value;

// An error message names a position counted in code points, not bytes.
template <typename T>
using Parsed = std::expected<T, std::string>;

class RegexParser {
 public:
  explicit RegexParser(std::u32string chars) : chars_(std::move(chars)) {}

  Parsed<RegexNode> parse_pattern() {
    auto node = parse_regex_alternation();
    if (!node) return node;
    // The alternation stops only at the end or at a `)` that no group opened.
    if (cursor_ != chars_.size()) return fail("unmatched )");
    return node;
  }

 private:
  // Positions are indices into `chars_`; errors at the end of input report chars_.size().
  std::unexpected<std::string> fail(std::string_view what) const { return fail_at(what, cursor_); }
  std::unexpected<std::string> fail_at(std::string_view what, size_t position) const {
    return std::unexpected(base::format("{} at position {}", what, position));
  }
  bool at_end() const { return cursor_ >= chars_.size(); }
  bool next_is(uint32_t c) const { return cursor_ < chars_.size() && chars_[cursor_] == c; }

  // An Alternation is built only when a `|` follows the first branch, so it always has at least
  // two items. Branches may be empty: `a|` has an Empty second branch.
  Parsed<RegexNode> parse_regex_alternation() {
    auto first = parse_regex();
    if (!first) return first;
    if (!next_is('|')) return first;
    RegexNode alternation = leaf(RegexNode::Kind::Alternation);
    alternation.items.push_back(std::move(*first));
    while (next_is('|')) {
      ++cursor_;
      auto branch = parse_regex();
      if (!branch) return branch;
      alternation.items.push_back(std::move(*branch));
    }
    return alternation;
  }

  // `count` counts every item read, `atoms` only the non-empty ones. `(()^)` gives count 2 but a
  // Concat of just the StartAnchor, so a `*` after it repeats a Concat and is accepted. `(^)*`
  // repeats the anchor itself and is refused.
  Parsed<RegexNode> parse_regex() {
    std::vector<RegexNode> atoms;
    size_t count = 0;
    while (!at_end() && !next_is('|') && !next_is(')')) {
      auto atom = parse_atom();
      if (!atom) return atom;
      auto item = parse_quantifier(std::move(*atom));
      if (!item) return item;
      ++count;
      // An empty atom adds nothing to a sequence; leaving it out keeps the program the same and
      // spares the compiler from revisiting it in every repeated copy. The sequence stays a
      // sequence, so `(()^)*` is still a repeatable group.
      if (item->kind != RegexNode::Kind::Empty) atoms.push_back(std::move(*item));
    }
    if (count == 0) return leaf(RegexNode::Kind::Empty);
    // A single item stays bare rather than being wrapped in a Concat.
    if (count == 1) return atoms.empty() ? leaf(RegexNode::Kind::Empty) : std::move(atoms.front());
    RegexNode concat = leaf(RegexNode::Kind::Concat);
    concat.items = std::move(atoms);
    return concat;
  }

  // Called only with input left. `{`, `}` and `]` at atom position are plain literals. A
  // quantifier with nothing before it, as in `*a` or the second `*` of `a**`, is refused.
  Parsed<RegexNode> parse_atom() {
    const uint32_t c = chars_[cursor_++];
    switch (c) {
      case '^': return leaf(RegexNode::Kind::StartAnchor);
      case '$': return leaf(RegexNode::Kind::EndAnchor);
      case '.': return leaf(RegexNode::Kind::AnyChar);
      case '(': return parse_group();
      case '[': return parse_bracket_class();
      case '\\': {
        auto escape = parse_regex_escape(false);
        if (!escape) return std::unexpected(std::move(escape.error()));
        if (auto* ch = std::get_if<EscapeChar>(&*escape)) {
          return literal(ch->code_point);
        }
        if (auto* set = std::get_if<EscapeSet>(&*escape)) {
          return class_node(std::move(set->ranges), set->negated);
        }
        RegexNode boundary = leaf(RegexNode::Kind::WordBoundary);
        boundary.flag = std::get<EscapeBoundary>(*escape).flag;
        return boundary;
      }
      case '*':
      case '+':
      case '?': return fail("nothing to repeat");
      default: return literal(c);
    }
  }

  // The cursor stands after `(`. `(?:` and `(?<name>` are plain groups, and the name is skipped up
  // to the first `>`. `(?<=`, `(?<!` and every other `(?` form are refused at the position after
  // `?`.
  Parsed<RegexNode> parse_group() {
    const size_t open = cursor_ - 1;
    if (next_is('?')) {
      // Past the end of input, `after` gets 0xFFFFFFFF, which equals neither `:` nor `<`, so a
      // pattern ending in `(?` is refused.
      const uint32_t after = cursor_ + 1 < chars_.size() ? chars_[cursor_ + 1] : 0xFFFFFFFF;
      if (after == ':') {
        cursor_ += 2;
      } else if (after == '<') {
        const uint32_t third = cursor_ + 2 < chars_.size() ? chars_[cursor_ + 2] : 0xFFFFFFFF;
        if (third == '=' || third == '!') return fail_at("lookaround is not supported", open + 2);
        cursor_ += 2;
        while (!at_end() && !next_is('>')) ++cursor_;
        if (at_end()) return fail_at("unterminated group name", chars_.size());
        ++cursor_;
      } else {
        return fail_at("lookaround is not supported", open + 2);
      }
    }
    // The depth is counted before recursing, so deep nesting fails with a message before the
    // recursion can grow further.
    if (++depth_ > kMaxRegexGroupDepth) return fail("groups nested too deeply");
    auto content = parse_regex_alternation();
    --depth_;
    if (!content) return content;
    // The content stopped either at the end or at `)`, and only `)` closes this group.
    if (!next_is(')')) return fail_at("unterminated group", chars_.size());
    ++cursor_;
    return content;
  }

  // Reads a run of ASCII digits; none gives nothing. A run too long for 32 bits saturates, which
  // the compiler then refuses as a count above 1000.
  std::optional<uint32_t> parse_repeat_count() {
    if (at_end() || !is_ascii_digit(chars_[cursor_])) return std::nullopt;
    uint64_t value = 0;
    while (!at_end() && is_ascii_digit(chars_[cursor_])) {
      // Example: `{99999999999}` stops growing at 4294967295.
      value = std::min<uint64_t>(value * 10 + (chars_[cursor_] - '0'), 0xFFFFFFFF);
      ++cursor_;
    }
    return static_cast<uint32_t>(value);
  }

  // Wraps `atom` in a Repeat for `*` (0 to unbounded), `+` (1 to unbounded), `?` (0 to 1), `{n}`,
  // `{n,}` and `{n,m}`; any other next character leaves the atom as it is.
  Parsed<RegexNode> parse_quantifier(RegexNode atom) {
    if (at_end()) return atom;
    uint32_t min = 0;
    std::optional<uint32_t> max;
    const uint32_t c = chars_[cursor_];
    if (c == '*') {
      ++cursor_;
    } else if (c == '+') {
      ++cursor_;
      min = 1;
    } else if (c == '?') {
      ++cursor_;
      max = 1;
    } else if (c == '{') {
      const size_t brace = cursor_;
      ++cursor_;
      const auto count = parse_repeat_count();
      // A `{` with no digits after it is no quantifier. The cursor goes back to the brace, which
      // the next parse_atom reads as a literal, so `a{,3}` is all literals. Once digits are read,
      // a missing `}` is an error, as in `a{3`.
      if (!count) {
        cursor_ = brace;
        return atom;
      }
      min = *count;
      if (next_is(',')) {
        ++cursor_;
        // No digits after the comma leaves `max` absent, so `{n,}` is unbounded.
        max = parse_repeat_count();
      } else {
        max = min;
      }
      if (!next_is('}')) return fail("unterminated quantifier");
      ++cursor_;
      if (max && *max < min) return fail("quantifier range out of order");
    } else {
      return atom;
    }
    using K = RegexNode::Kind;
    // Anchors and word boundaries cannot be repeated. This is checked after the quantifier is
    // read, so the error position lies past it.
    if (atom.kind == K::StartAnchor || atom.kind == K::EndAnchor || atom.kind == K::WordBoundary) {
      return fail("nothing to repeat");
    }
    // A lazy `?` suffix is consumed and leaves no trace in the node.
    if (next_is('?')) ++cursor_;
    RegexNode repeat = leaf(K::Repeat);
    repeat.min = min;
    repeat.max = max;
    repeat.items.push_back(std::move(atom));
    return repeat;
  }

  // The cursor stands after `[`. A `]` right after `[` or `[^` closes the class, so `[]` is an
  // empty class. Items collect in `node.ranges` as written, and the negation is kept in `flag`.
  Parsed<RegexNode> parse_bracket_class() {
    RegexNode node = class_node({}, false);
    if (next_is('^')) {
      ++cursor_;
      node.flag = true;
    }
    for (;;) {
      if (at_end()) return fail_at("unterminated class", chars_.size());
      if (next_is(']')) {
        ++cursor_;
        return node;
      }
      auto first = parse_class_item();
      if (!first) return std::unexpected(std::move(first.error()));
      // A `-` starts a range unless `]` follows it. A `-` just before `]` is read as a literal by
      // the next item, and a `-` at the very end runs into the unterminated-class error.
      const bool dash_range = next_is('-') && (cursor_ + 1 == chars_.size() || chars_[cursor_ + 1] != ']');
      if (!dash_range) {
        add_item(node.ranges, *first);
        continue;
      }
      ++cursor_;
      if (at_end()) return fail_at("unterminated class", chars_.size());
      auto second = parse_class_item();
      if (!second) return std::unexpected(std::move(second.error()));
      const auto* a = std::get_if<EscapeChar>(&*first);
      const auto* b = std::get_if<EscapeChar>(&*second);
      // Only two single characters form a range. With a set at either end, as in `[\d-z]`, the
      // set, a literal `-` and the other item are all added.
      if (a && b) {
        if (a->code_point > b->code_point) return fail("class range out of order");
        node.ranges.push_back({a->code_point, b->code_point});
      } else {
        add_item(node.ranges, *first);
        node.ranges.push_back({'-', '-'});
        add_item(node.ranges, *second);
      }
    }
  }

  // One class item: a character or a set. A negated set has already been complemented.
  Parsed<Escape> parse_class_item() {
    // Called with input left. Any code point other than a backslash, including `[`, is literal
    // here.
    const uint32_t c = chars_[cursor_++];
    if (c != '\\') return EscapeChar{c};
    return parse_regex_escape(true);
  }

  // Class items are never EscapeBoundary, because inside a class `\b` is a backspace and `\B` is
  // refused. So any item that is not a character is a set.
  static void add_item(std::vector<CodePointRange>& ranges, const Escape& item) {
    if (const auto* ch = std::get_if<EscapeChar>(&item)) {
      ranges.push_back({ch->code_point, ch->code_point});
    } else {
      const auto& set = std::get<EscapeSet>(item);
      ranges.insert(ranges.end(), set.ranges.begin(), set.ranges.end());
    }
  }

  // Inside a class the complement is taken at once, because the class has one negation flag for
  // all its items: `[\Da]` becomes the non-digits plus `a` in one unnegated list. Outside a class
  // the negation travels on the Class node's flag.
  static Escape make_set(std::span<const CodePointRange> ranges, bool negated, bool in_class) {
    if (in_class && negated) return EscapeSet{complement_ranges(ranges), false};
    return EscapeSet{{ranges.begin(), ranges.end()}, negated};
  }

  // The cursor stands after the backslash.
  Parsed<Escape> parse_regex_escape(bool in_class) {
    // Unknown letters and any digit escape other than a lone `\0` are refused. Any other escaped
    // character, such as `\.` or a non-ASCII one, matches itself.
    if (at_end()) return fail_at("trailing backslash", chars_.size());
    const uint32_t c = chars_[cursor_++];
    switch (c) {
      case '0':
        if (!at_end() && is_ascii_digit(chars_[cursor_])) return fail("unknown escape");
        return EscapeChar{0};
      case 'b':
        if (in_class) return EscapeChar{0x08};
        return EscapeBoundary{true};
      case 'B':
        if (in_class) return fail("unknown escape");
        return EscapeBoundary{false};
      case 'd': return make_set(digit_ranges(), false, in_class);
      case 'D': return make_set(digit_ranges(), true, in_class);
      case 's': return make_set(space_ranges(), false, in_class);
      case 'S': return make_set(space_ranges(), true, in_class);
      case 'w': return make_set(word_ranges(), false, in_class);
      case 'W': return make_set(word_ranges(), true, in_class);
      case 'f': return EscapeChar{0x0C};
      case 'n': return EscapeChar{0x0A};
      case 'r': return EscapeChar{0x0D};
      case 't': return EscapeChar{0x09};
      case 'v': return EscapeChar{0x0B};
      case 'c':
        if (at_end() || !is_ascii_letter(chars_[cursor_])) return fail("invalid control escape");
        // Example: `\cJ` and `\cj` both give 10, since 'J' is 74 and 'j' is 106.
        return EscapeChar{chars_[cursor_++] % 32};
      case 'x': {
        uint32_t value = 0;
        for (int i = 0; i < 2; ++i) {
          if (at_end() || hex_digit_value(chars_[cursor_]) < 0) return fail("invalid hex escape");
          value = value * 16 + static_cast<uint32_t>(hex_digit_value(chars_[cursor_++]));
        }
        // Two hex digits give at most 0xFF, which check_code_point always accepts.
        return check_code_point(value);
      }
      case 'u': return parse_unicode_escape();
      case 'p':
      case 'P': return parse_property_escape(c == 'P', in_class);
      default:
        if (is_ascii_digit(c)) return fail("backreferences are not supported");
        if (is_ascii_letter(c)) return fail("unknown escape");
        return EscapeChar{c};
    }
  }

  // Exactly four hex digits. Digits read before a failure stay consumed, and every caller fails
  // when this returns none.
  std::optional<uint32_t> read_hex4() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end() || hex_digit_value(chars_[cursor_]) < 0) return std::nullopt;
      value = value * 16 + static_cast<uint32_t>(hex_digit_value(chars_[cursor_++]));
    }
    return value;
  }

  // Refuses values above U+10FFFF and surrogates, so every EscapeChar made here is a Unicode
  // scalar value.
  Parsed<Escape> check_code_point(uint32_t value) const {
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return fail("invalid code point");
    return EscapeChar{value};
  }

  // The cursor stands after the `u`.
  Parsed<Escape> parse_unicode_escape() {
    if (next_is('{')) {
      ++cursor_;
      uint32_t value = 0;
      size_t digits = 0;
      for (;;) {
        if (at_end()) return fail("invalid \\u{...} escape");
        const int digit = hex_digit_value(chars_[cursor_]);
        if (digit >= 0) {
          // Saturate instead of wrapping, so an overlong value is refused as too large.
          value = value >= 0x10000000 ? 0xFFFFFFFF : value * 16 + static_cast<uint32_t>(digit);
          ++cursor_;
          ++digits;
        } else if (chars_[cursor_] == '}' && digits > 0) {
          ++cursor_;
          break;
        } else {
          return fail("invalid \\u{...} escape");
        }
      }
      return check_code_point(value);
    }
    const auto high = read_hex4();
    if (!high) return fail("invalid hex escape");
    if (*high >= 0xD800 && *high <= 0xDBFF && next_is('\\') && cursor_ + 1 < chars_.size() &&
        chars_[cursor_ + 1] == 'u') {
      const size_t second = cursor_;
      cursor_ += 2;
      const auto low = read_hex4();
      if (!low) return fail("invalid hex escape");
      if (*low >= 0xDC00 && *low <= 0xDFFF) return EscapeChar{0x10000 + (*high - 0xD800) * 0x400 + (*low - 0xDC00)};
      cursor_ = second;
    }
    return check_code_point(*high);
  }

  // The cursor stands after the `p` or `P`.
  Parsed<Escape> parse_property_escape(bool negated, bool in_class) {
    // The name is every code point up to the first `}`, re-encoded as UTF-8 for the lookup; `\P`
    // negates the set the same way `\D` does.
    if (!next_is('{')) return fail("\\p needs {property}");
    ++cursor_;
    const size_t start = cursor_;
    while (!at_end() && !next_is('}')) ++cursor_;
    if (at_end()) return fail_at("unterminated property escape", chars_.size());
    std::string name;
    for (size_t i = start; i < cursor_; ++i) base::append_utf8(name, chars_[i]);
    ++cursor_;
    auto ranges = unicode_category_class(name);
    if (!ranges) return fail("unsupported Unicode property");
    return make_set(*ranges, negated, in_class);
  }

  std::u32string chars_;
  size_t cursor_ = 0;
  size_t depth_ = 0;
};

// Emits a flat instruction list from the tree in one recursive pass, and finish() appends Match.
// Targets are instruction indices. A Split is pushed with zero targets and patched once the code
// after it exists; its `x` is always the next instruction and its `y` the other way.
class ProgramBuilder {
 public:
  std::expected<void, std::string> build(const RegexNode& node) {
    using K = RegexNode::Kind;
    switch (node.kind) {
      case K::Empty: return {};
      case K::Literal: return push({RegexOp::Char, node.code_point, 0});
      case K::AnyChar: return push({RegexOp::AnyChar, 0, 0});
      case K::StartAnchor: return push({RegexOp::AssertStart, 0, 0});
      case K::EndAnchor: return push({RegexOp::AssertEnd, 0, 0});
      case K::WordBoundary: return push({RegexOp::WordBoundary, node.flag ? 1u : 0u, 0});
      case K::Class: return push({RegexOp::Class, class_index(node), 0});
      case K::Concat:
        for (const RegexNode& item : node.items) {
          if (auto r = build(item); !r) return r;
        }
        return {};
      case K::Alternation: return build_alternation(node);
      case K::Repeat: return build_repeat(node);
    }
    return {};
  }

  std::expected<void, std::string> finish() { return push({RegexOp::Match, 0, 0}); }

  SchemaRegex take() { return std::move(program_); }

 private:
  uint32_t size() const { return static_cast<uint32_t>(program_.instructions.size()); }

  // Every instruction passes through here, so the limit caps the whole program, including the
  // copies that counted repetitions produce.
  std::expected<void, std::string> push(RegexInstruction instruction) {
    if (program_.instructions.size() >= kMaxRegexInstructions) return std::unexpected("pattern is too large");
    program_.instructions.push_back(instruction);
    return {};
  }

  // A class node repeated by a count is normalized once and its copies share the entry: copying
  // a large property class for every repetition would cost memory far beyond the program's size.
  uint32_t class_index(const RegexNode& node) {
    // Keyed by node address. A repetition's copies are built from the same node object and share
    // one entry, while separate nodes with equal ranges get separate entries. The tree must stay
    // alive for the whole build.
    if (auto it = class_of_node_.find(&node); it != class_of_node_.end()) return it->second;
    const auto index = static_cast<uint32_t>(program_.classes.size());
    program_.classes.push_back({normalize_ranges(node.ranges), node.flag});
    class_of_node_.emplace(&node, index);
    return index;
  }

  // Layout for `a|b|c`: 0 Split(1,3), 1 a, 2 Jump 7, 3 Split(4,6), 4 b, 5 Jump 7, 6 c. Each Split
  // either enters its branch or moves on to the next Split, and every branch except the last jumps
  // past the end.
  std::expected<void, std::string> build_alternation(const RegexNode& node) {
    std::vector<uint32_t> jumps;
    for (size_t i = 0; i + 1 < node.items.size(); ++i) {
      const uint32_t split = size();
      if (auto r = push({RegexOp::Split, 0, 0}); !r) return r;
      if (auto r = build(node.items[i]); !r) return r;
      const uint32_t jump = size();
      if (auto r = push({RegexOp::Jump, 0, 0}); !r) return r;
      jumps.push_back(jump);
      program_.instructions[split].x = split + 1;
      program_.instructions[split].y = jump + 1;
    }
    if (auto r = build(node.items.back()); !r) return r;
    // The Jumps' target is known only once the last branch is built.
    for (const uint32_t jump : jumps) program_.instructions[jump].x = size();
    return {};
  }

  std::expected<void, std::string> build_repeat(const RegexNode& node) {
    // Counts are checked before any copy is emitted.
    if (node.min > kMaxRegexRepeat || (node.max && *node.max > kMaxRegexRepeat)) {
      return std::unexpected("repetition count above 1000");
    }
    const RegexNode& item = node.items.front();
    for (uint32_t i = 0; i < node.min; ++i) {
      const uint32_t before = size();
      if (auto r = build(item); !r) return r;
      // An item that compiles to nothing does so every time; the remaining copies add nothing.
      if (size() == before) break;
    }
    // Bounded: `a{1,3}` gives 0 a, 1 Split(2,5), 2 a, 3 Split(4,5), 4 a. Each optional copy
    // follows a Split whose `y` jumps past all of them, so skipping one copy ends the repetition.
    // When max equals min, no Split is emitted.
    if (node.max) {
      std::vector<uint32_t> splits;
      for (uint32_t i = node.min; i < *node.max; ++i) {
        splits.push_back(size());
        if (auto r = push({RegexOp::Split, 0, 0}); !r) return r;
        if (auto r = build(item); !r) return r;
      }
      for (const uint32_t split : splits) {
        program_.instructions[split].x = split + 1;
        program_.instructions[split].y = size();
      }
      return {};
    }
    // Unbounded: `a*` gives 0 Split(1,3), 1 a, 2 Jump 0, a loop that either runs the item again or
    // leaves it.
    const uint32_t loop = size();
    if (auto r = push({RegexOp::Split, 0, 0}); !r) return r;
    if (auto r = build(item); !r) return r;
    if (auto r = push({RegexOp::Jump, loop, 0}); !r) return r;
    program_.instructions[loop].x = loop + 1;
    program_.instructions[loop].y = size();
    return {};
  }

  SchemaRegex program_;
  // Class entry indices, keyed by the tree node that produced each entry.
  std::map<const RegexNode*, uint32_t> class_of_node_;
};

}  // namespace

// The parsed tree lives until this function returns, so the node addresses the builder keeps stay
// valid throughout the build.
std::expected<SchemaRegex, std::string> build_schema_regex(std::string_view pattern) {
  RegexParser parser(decode_utf8(pattern));
  auto tree = parser.parse_pattern();
  if (!tree) return std::unexpected(std::move(tree.error()));
  ProgramBuilder builder;
  if (auto r = builder.build(*tree); !r) return std::unexpected(std::move(r.error()));
  if (auto r = builder.finish(); !r) return std::unexpected(std::move(r.error()));
  return builder.take();
}

// Compiles each distinct pattern text once; a text already in the table returns success without
// recompiling. A failing pattern is not stored, so every later call parses it again and reports
// the error prefixed by the quoted pattern.
std::expected<void, std::string> compile_regex(RegexTable& patterns, std::string_view pattern) {
  if (patterns.find(pattern) != patterns.end()) return {};
  auto program = build_schema_regex(pattern);
  if (!program) return std::unexpected(base::format("pattern {}: {}", quote_text(pattern), program.error()));
  patterns.emplace(std::string(pattern), std::move(*program));
  return {};
}

}  // namespace moltravine::schema
