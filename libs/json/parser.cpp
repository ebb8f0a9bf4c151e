#include <algorithm>
#include <cstring>
#include <deque>
#include <tuple>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/bytes.hpp"
#include "base/hex.hpp"
#include "json/json.hpp"

#include "base/utf8.hpp"

namespace moltravine::json {
namespace {

// Space, tab, line feed and carriage return, as bits of a 64-bit mask indexed by the byte.
constexpr uint64_t kWhitespaceBits = (1ull << ' ') | (1ull << '\t') | (1ull << '\n') | (1ull << '\r');
inline bool is_whitespace(unsigned char c) { return c <= ' ' && ((kWhitespaceBits >> c) & 1) != 0; }

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }


// The first quote, backslash or control byte in [p, end), or end. Everything before it is copied
// into a string unchanged.
inline const char* plain_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // min(v, 0x1F) == v exactly for the bytes 0x00 to 0x1F, compared unsigned.
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#else
  // Eight bytes at a time: a word holds a special byte when one of its bytes equals a quote or a
  // backslash, or is below 0x20 (the classic has-zero-byte test; exact for the word as a whole).
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  auto zero_bytes = [](uint64_t w) { return (w - kOnes) & ~w & kHighs; };
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if ((zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHighs)) != 0) break;
    p += 8;
  }
#endif
  while (p != end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++p;
  }
  return p;
}

// One RFC 8259 number at `p`: the position after it, or null with `bad` at the offending byte.
inline const char* scan_number(const char* p, const char* end, const char*& bad) {
  if (p != end && *p == '-') ++p;
  if (p == end) return bad = p, nullptr;
  if (*p == '0') {
    ++p;
    if (p != end && is_digit(*p)) return bad = p, nullptr;
  } else if (*p >= '1' && *p <= '9') {
    ++p;
    while (p != end && is_digit(*p)) ++p;
  } else {
    return bad = p, nullptr;
  }
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !is_digit(*p)) return bad = p, nullptr;
    while (p != end && is_digit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !is_digit(*p)) return bad = p, nullptr;
    while (p != end && is_digit(*p)) ++p;
  }
  return p;
}

}  // namespace

namespace detail {

// A recursive-descent parser that builds every value in its final place, and every container at
// its exact size: an array is reserved at the length of the previous array at its depth (and
// trimmed when that guess was wrong), or collected in scratch kept per depth while there is no
// guess yet; an object's members are collected in scratch and moved out in key order.
//
// Objects in one document tend to repeat the same keys in the same order (arrays of records).
// Each depth remembers the keys of its last object that had no escapes in its keys, and where
// each lands in key order. While a new object repeats them, a key is matched against the input
// bytes instead of being decoded, needs no duplicate test (the remembered keys are distinct),
// and its member is parsed straight into its sorted place. The first departure (another key,
// one key more or fewer) moves the members read so far to the scratch and the object is
// finished the general way.
class JsonParser {
 public:
  JsonParser(std::string_view text, const JsonLimits& limits)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), limits_(limits) {}

  std::expected<JsonValue, JsonError> parse_document() {
    JsonValue value;
    if (!parse_value(value, 0)) return std::unexpected(error_);
    skip_whitespace();
    if (p_ != end_) return std::unexpected(JsonError{offset(p_), JsonErrorKind::TrailingData});
    return value;
  }

 private:
  using Member = JsonObject::value_type;

  struct ArrayScratch {
    std::vector<JsonValue> items;
    size_t last_length = 0;  // of the last non-empty array at this depth
  };

  struct ObjectScratch {
    std::vector<Member> members;
    std::vector<std::string_view> keys;  // this object's keys as input bytes, when none has escapes
    std::vector<uint32_t> order;
    std::unordered_set<std::string> seen;
    // The remembered object: its keys (views into the input) and the sorted place of each.
    std::vector<std::string_view> shape_keys;
    std::vector<uint32_t> shape_places;
  };

  uint64_t offset(const char* at) const { return static_cast<uint64_t>(at - begin_); }
  bool fail(JsonErrorKind kind, const char* at) {
    error_ = JsonError{offset(at), kind};
    return false;
  }
  void skip_whitespace() {
    while (p_ != end_ && is_whitespace(static_cast<unsigned char>(*p_))) ++p_;
  }

  ArrayScratch& array_scratch(uint64_t depth) {
    while (arrays_.size() <= depth) arrays_.emplace_back();
    return arrays_[depth];
  }
  ObjectScratch& object_scratch(uint64_t depth) {
    while (objects_.size() <= depth) objects_.emplace_back();
    return objects_[depth];
  }

  bool parse_value(JsonValue& out, uint64_t depth) {
    if (depth > limits_.max_depth) return fail(JsonErrorKind::DepthLimit, p_);
    if (++nodes_ > limits_.max_nodes) return fail(JsonErrorKind::NodeLimit, p_);
    if (p_ == end_) return fail(JsonErrorKind::UnexpectedEnd, p_);
    if (is_whitespace(static_cast<unsigned char>(*p_))) {
      skip_whitespace();
      if (p_ == end_) return fail(JsonErrorKind::UnexpectedEnd, end_);
    }
    switch (*p_) {
      case '"': {
        bool plain;
        return parse_string(out.data_.emplace<std::string>(), plain);
      }
      case '[': return parse_array(out, depth);
      case '{': return parse_object(out, depth);
      case 't':
        if (!literal_follows("true")) return fail(JsonErrorKind::UnexpectedToken, p_);
        out.data_.emplace<bool>(true);
        return true;
      case 'f':
        if (!literal_follows("false")) return fail(JsonErrorKind::UnexpectedToken, p_);
        out.data_.emplace<bool>(false);
        return true;
      case 'n':
        if (!literal_follows("null")) return fail(JsonErrorKind::UnexpectedToken, p_);
        out.data_.emplace<std::monostate>();
        return true;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        const char* bad = nullptr;
        const char* number_end = scan_number(p_, end_, bad);
        if (!number_end) return fail(JsonErrorKind::InvalidNumber, bad);
        out.data_.emplace<JsonNumber>().text.append(p_, static_cast<size_t>(number_end - p_));
        p_ = number_end;
        return true;
      }
      default: return fail(JsonErrorKind::UnexpectedToken, p_);
    }
  }

  // Steps over `word` when the input continues with it.
  template <size_t N>
  bool literal_follows(const char (&word)[N]) {
    constexpr size_t length = N - 1;
    if (static_cast<size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) return false;
    p_ += length;
    return true;
  }

  bool parse_array(JsonValue& out, uint64_t depth) {
    ++p_;
    skip_whitespace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out.data_.emplace<JsonArray>();
      return true;
    }
    // Children are parsed one level deeper, so they never use this level's scratch.
    ArrayScratch& scratch = array_scratch(depth);
    const size_t guess = scratch.last_length;
    std::vector<JsonValue>& items = guess != 0 ? out.data_.emplace<JsonArray>() : scratch.items;
    if (guess != 0) items.reserve(guess);
    for (;;) {
      if (!parse_value(items.emplace_back(), depth + 1)) return false;
      skip_whitespace();
      if (p_ == end_) return fail(JsonErrorKind::UnexpectedEnd, end_);
      char c = *p_;
      if (c == ',') {
        ++p_;
        continue;
      }
      if (c == ']') {
        ++p_;
        scratch.last_length = items.size();
        if (guess == 0) {
          out.data_.emplace<JsonArray>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
          items.clear();
        } else if (items.capacity() != items.size()) {
          items.shrink_to_fit();
        }
        return true;
      }
      return fail(JsonErrorKind::UnexpectedToken, p_);
    }
  }

  // Steps over the quoted `key` when the input holds exactly it at the current position. Keys
  // are short, so the bytes are compared here rather than through a call.
  bool key_follows(std::string_view key) {
    const size_t quoted = key.size() + 2;
    if (static_cast<size_t>(end_ - p_) < quoted || p_[0] != '"' || p_[quoted - 1] != '"') return false;
    const char* a = p_ + 1;
    const char* b = key.data();
    size_t n = key.size();
    for (; n >= 8; a += 8, b += 8, n -= 8) {
      uint64_t x, y;
      std::memcpy(&x, a, 8);
      std::memcpy(&y, b, 8);
      if (x != y) return false;
    }
    for (; n > 0; ++a, ++b, --n)
      if (*a != *b) return false;
    p_ += quoted;
    return true;
  }

  bool parse_object(JsonValue& out, uint64_t depth) {
    ++p_;
    skip_whitespace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out.data_.emplace<JsonObject>();
      return true;
    }
    ObjectScratch& scratch = object_scratch(depth);
    scratch.members.clear();
    scratch.keys.clear();
    scratch.seen.clear();
    bool closed = false;
    if (!scratch.shape_keys.empty()) {
      bool departed;
      if (!parse_repeated_members(out, depth, scratch, departed, closed)) return false;
      if (!departed) return true;
    }
    bool plain_keys = true;  // no key had an escape
    if (!closed && !parse_members(depth, scratch, plain_keys)) return false;

    sort_members(scratch);
    if (plain_keys) {
      scratch.shape_keys.swap(scratch.keys);
      scratch.shape_places.resize(scratch.order.size());
      for (uint32_t place = 0; place < scratch.order.size(); ++place) scratch.shape_places[scratch.order[place]] = place;
    } else {
      scratch.shape_keys.clear();
    }
    std::vector<Member>& sorted = out.data_.emplace<JsonObject>().members_;
    sorted.reserve(scratch.members.size());
    for (uint32_t i : scratch.order) sorted.push_back(std::move(scratch.members[i]));
    scratch.members.clear();
    return true;
  }

  // Reads members while they repeat the remembered keys, each into its sorted place in `out`.
  // When the object departs from them, `departed` is set, the members read so far are moved to
  // the scratch in input order, and `closed` tells whether the closing brace was already read.
  bool parse_repeated_members(JsonValue& out, uint64_t depth, ObjectScratch& scratch, bool& departed, bool& closed) {
    const size_t count = scratch.shape_keys.size();
    std::vector<Member>* sorted = nullptr;  // made once the first key matches
    size_t index = 0;
    for (;;) {
      skip_whitespace();
      if (p_ == end_) return fail(JsonErrorKind::UnexpectedEnd, end_);
      if (index == count || !key_follows(scratch.shape_keys[index])) break;
      if (!sorted) {
        sorted = &out.data_.emplace<JsonObject>().members_;
        sorted->resize(count);
      }
      // The same bytes decoded to this key before, within the same string cap.
      const std::string_view key = scratch.shape_keys[index];
      Member& member = (*sorted)[scratch.shape_places[index]];
      member.first.append(key.data(), key.size());
      ++index;
      const MemberEnd ending = parse_member_value(member.second, depth);
      if (ending == MemberEnd::Failed) return false;
      if (ending == MemberEnd::Closed) {
        closed = true;
        break;
      }
    }
    departed = !closed || index != count;
    if (departed) {
      for (size_t i = 0; i < index; ++i) {
        scratch.members.push_back(std::move((*sorted)[scratch.shape_places[i]]));
        scratch.keys.push_back(scratch.shape_keys[i]);
      }
    }
    return true;
  }

  enum class MemberEnd { More, Closed, Failed };

  // Reads the colon and value after a member's key, then the comma or closing brace after it.
  MemberEnd parse_member_value(JsonValue& value, uint64_t depth) {
    skip_whitespace();
    if (!expect(':') || !parse_value(value, depth + 1)) return MemberEnd::Failed;
    skip_whitespace();
    if (p_ != end_ && *p_ == ',') {
      ++p_;
      return MemberEnd::More;
    }
    return expect('}') ? MemberEnd::Closed : MemberEnd::Failed;
  }

  // Consumes `c` at the cursor, or records the fault found there.
  bool expect(char c) {
    if (p_ == end_) return fail(JsonErrorKind::UnexpectedEnd, end_);
    if (*p_ != c) return fail(JsonErrorKind::UnexpectedToken, p_);
    ++p_;
    return true;
  }

  // Reads the remaining members, up to and including the closing brace, into the scratch.
  bool parse_members(uint64_t depth, ObjectScratch& scratch, bool& plain_keys) {
    std::vector<Member>& members = scratch.members;
    for (;;) {
      skip_whitespace();
      if (p_ == end_) return fail(JsonErrorKind::UnexpectedEnd, end_);
      Member& member = members.emplace_back();
      const char* key_begin = p_ + 1;
      bool plain;
      if (!parse_string(member.first, plain)) return false;
      if (plain) scratch.keys.emplace_back(key_begin, member.first.size());
      plain_keys = plain_keys && plain;
      // The duplicate test comes before the member's value is read, so a repeated key is the
      // fault reported even when its value is broken too.
      if (has_key(members, scratch.seen)) return fail(JsonErrorKind::DuplicateKey, p_);
      const MemberEnd ending = parse_member_value(member.second, depth);
      if (ending == MemberEnd::Failed) return false;
      if (ending == MemberEnd::Closed) return true;
    }
  }

  // Fills scratch.order with the member indices in key order. Sorting small indices moves each
  // member once afterwards instead of at every swap.
  static void sort_members(ObjectScratch& scratch) {
    const std::vector<Member>& members = scratch.members;
    scratch.order.resize(members.size());
    for (uint32_t i = 0; i < scratch.order.size(); ++i) scratch.order[i] = i;
    std::sort(scratch.order.begin(), scratch.order.end(),
              [&](uint32_t a, uint32_t b) { return members[a].first < members[b].first; });
  }

  // Whether the newest member's key repeats an earlier one. Small objects are searched in place;
  // past a few dozen members a hash set keeps the test constant-time, so an object with many keys
  // stays linear to parse.
  static bool has_key(const std::vector<Member>& members, std::unordered_set<std::string>& seen) {
    constexpr size_t kLinearMembers = 32;
    const std::string& key = members.back().first;
    const size_t earlier = members.size() - 1;
    if (earlier < kLinearMembers) {
      for (size_t i = 0; i < earlier; ++i)
        if (members[i].first == key) return true;
      return false;
    }
    if (seen.empty())
      for (size_t i = 0; i < earlier; ++i) seen.insert(members[i].first);
    return !seen.insert(key).second;
  }

  bool read_hex4(uint32_t& unit) {
    // p_ is at the first of the four digits.
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail(JsonErrorKind::InvalidEscape, end_);
      int d = base::hex_digit_value(static_cast<unsigned char>(*p_));
      if (d < 0) return fail(JsonErrorKind::InvalidEscape, p_);
      unit = unit * 16 + static_cast<uint32_t>(d);
      ++p_;
    }
    return true;
  }

  // Reads the string token at the current position into `out` (empty on entry). `plain` tells
  // whether it held no escape, so that its decoded bytes are its input bytes.
  bool parse_string(std::string& out, bool& plain) {
    if (p_ == end_) return fail(JsonErrorKind::UnexpectedEnd, p_);
    if (*p_ != '"') return fail(JsonErrorKind::UnexpectedToken, p_);
    ++p_;
    plain = true;
    for (;;) {
      // Copy the longest run of plain bytes at once; the input is UTF-8 already, so a run never
      // splits a character and the length check after it is the one after its last character.
      const char* run = plain_run_end(p_, end_);
      if (run != p_) {
        size_t length = static_cast<size_t>(run - p_);
        size_t room = limits_.max_string_bytes > out.size() ? limits_.max_string_bytes - out.size() : 0;
        if (length > room) {
          // Report right after the character that passed the cap.
          const char* after = p_ + room + 1;
          while (after < run && (static_cast<unsigned char>(*after) & 0xC0) == 0x80) ++after;
          return fail(JsonErrorKind::StringLimit, after);
        }
        out.append(p_, length);
        p_ = run;
      }
      if (p_ == end_) return fail(JsonErrorKind::UnexpectedEnd, end_);
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail(JsonErrorKind::ControlCharacter, p_);
      // A backslash.
      plain = false;
      if (end_ - p_ < 2) return fail(JsonErrorKind::InvalidEscape, end_);
      unsigned char e = static_cast<unsigned char>(p_[1]);
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return fail(JsonErrorKind::InvalidEscape, p_ + 1);
      }
      p_ += 2;
      if (e != 'u') {
        out.push_back(simple);
      } else {
        uint32_t cp;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail(JsonErrorKind::InvalidSurrogate, p_);
          p_ += 2;
          uint32_t low;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail(JsonErrorKind::InvalidSurrogate, p_);
          cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail(JsonErrorKind::InvalidSurrogate, p_);
        }
        base::append_utf8(out, cp);
      }
      if (out.size() > limits_.max_string_bytes) return fail(JsonErrorKind::StringLimit, p_);
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  JsonLimits limits_;
  uint64_t nodes_ = 0;
  JsonError error_;
  // Scratch items and members by depth, reused by every container at that depth. Deques, so that
  // a level's scratch stays in place while deeper levels are added.
  std::deque<ArrayScratch> arrays_;
  std::deque<ObjectScratch> objects_;
};

}  // namespace detail

std::expected<ScannedNumber, JsonError> scan_json_number(std::string_view text, size_t start) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (start >= text.size()) return std::unexpected(JsonError{start, JsonErrorKind::InvalidNumber});
  const char* from = begin + start;
  const char* bad = nullptr;
  const char* number_end = scan_number(from, end, bad);
  if (!number_end) return std::unexpected(JsonError{static_cast<uint64_t>(bad - begin), JsonErrorKind::InvalidNumber});
  return ScannedNumber{std::string_view(from, static_cast<size_t>(number_end - from)), static_cast<size_t>(number_end - begin)};
}

std::expected<JsonValue, JsonError> parse_json(std::string_view text, const JsonLimits& limits) {
  if (!json_limits_valid(limits)) return std::unexpected(JsonError{0, JsonErrorKind::InvalidLimits});
  if (text.size() > limits.max_bytes) return std::unexpected(JsonError{limits.max_bytes, JsonErrorKind::ByteLimit});
  return detail::JsonParser(text, limits).parse_document();
}

std::expected<JsonValue, JsonError> parse_json_bytes(std::string_view bytes, const JsonLimits& limits) {
  size_t valid = base::valid_utf8_prefix(bytes);
  if (valid != bytes.size()) return std::unexpected(JsonError{valid, JsonErrorKind::InvalidUtf8});
  return parse_json(bytes, limits);
}

std::expected<JsonValue, JsonError> parse_json_bytes(std::span<const uint8_t> bytes, const JsonLimits& limits) {
  return parse_json_bytes(base::as_text(bytes), limits);
}

}  // namespace moltravine::json
