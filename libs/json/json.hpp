#pragma once
// The program's one JSON value, its strict parser and its compact writer.
//
// Numbers are never converted: a Number holds the exact text the parser validated and is written
// back byte for byte; callers that need an integer ask with `number_text_is_i64` or
// `base::number_text_to_u64` (base/decimal.hpp). Objects keep their members sorted by the bytes
// of the key (unsigned comparison, a prefix first), so equal values always write identical text.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace moltravine::json {

class JsonValue;
namespace detail {
class JsonParser;
}

// Number text as the parser validated it (or as `number_text_from_i64/u64` made it).
struct JsonNumber {
  std::string text;
  friend bool operator==(const JsonNumber&, const JsonNumber&) = default;
};

using JsonArray = std::vector<JsonValue>;

// An object's members, kept sorted by key bytes (std::string compares through
// char_traits<char>, which orders bytes as unsigned values) in one contiguous array: lookups are
// binary searches, and a parsed object costs one allocation rather than one per member.
// The interface is the subset of std::map that the program uses.
class JsonObject {
 public:
  using value_type = std::pair<std::string, JsonValue>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  JsonObject() = default;
  JsonObject(std::initializer_list<value_type> members);

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  size_t size() const;
  bool empty() const;

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const;
  size_t count(std::string_view key) const;
  // The member `key`; it must exist (std::out_of_range otherwise).
  const JsonValue& at(std::string_view key) const;
  JsonValue& at(std::string_view key);
  // The member `key`, inserted as Null when absent.
  JsonValue& operator[](std::string_view key);

  // Inserts when absent; returns the member and whether it was inserted.
  std::pair<iterator, bool> emplace(std::string key, JsonValue value);
  std::pair<iterator, bool> insert(value_type member);
  // Inserts or replaces.
  std::pair<iterator, bool> insert_or_assign(std::string key, JsonValue value);
  size_t erase(std::string_view key);
  iterator erase(const_iterator position);
  void clear();

  // Builds from members in any order; the caller guarantees the keys are unique.
  static JsonObject from_unique_members(std::vector<value_type> members);

 private:
  // The parser fills members_ in key order itself.
  friend class detail::JsonParser;
  iterator lower_bound(std::string_view key);
  std::vector<value_type> members_;
};

enum class JsonType : uint8_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

class JsonValue {
 public:
  JsonValue() = default;  // Null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : data_(b) {}
  JsonValue(JsonNumber n) : data_(std::move(n)) {}
  JsonValue(std::string s) : data_(std::move(s)) {}
  JsonValue(std::string_view s) : data_(std::string(s)) {}
  JsonValue(const char* s) : data_(std::string(s)) {}
  JsonValue(JsonArray a) : data_(std::move(a)) {}
  JsonValue(JsonObject o) : data_(std::move(o)) {}

  // A Number from an integer, through its shortest decimal text.
  static JsonValue from_i64(int64_t n);
  static JsonValue from_u64(uint64_t n);

  JsonType type() const { return static_cast<JsonType>(data_.index()); }
  bool is_null() const { return type() == JsonType::Null; }
  bool is_bool() const { return type() == JsonType::Bool; }
  bool is_number() const { return type() == JsonType::Number; }
  bool is_string() const { return type() == JsonType::String; }
  bool is_array() const { return type() == JsonType::Array; }
  bool is_object() const { return type() == JsonType::Object; }

  // Accessors for the alternative the value holds; asking for another one is a program fault
  // (std::bad_variant_access). Check the type first.
  bool as_bool() const { return std::get<bool>(data_); }
  const std::string& number_text() const { return std::get<JsonNumber>(data_).text; }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(data_); }
  JsonArray& as_array() { return std::get<JsonArray>(data_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(data_); }
  JsonObject& as_object() { return std::get<JsonObject>(data_); }

  // Pointers to the alternative, or null when the value holds another one.
  const std::string* if_string() const { return std::get_if<std::string>(&data_); }
  const JsonArray* if_array() const { return std::get_if<JsonArray>(&data_); }
  const JsonObject* if_object() const { return std::get_if<JsonObject>(&data_); }
  const bool* if_bool() const { return std::get_if<bool>(&data_); }
  const std::string* if_number_text() const {
    auto* n = std::get_if<JsonNumber>(&data_);
    return n ? &n->text : nullptr;
  }

  // Object member lookup; null when this is not an Object or the key is absent.
  const JsonValue* get(std::string_view key) const;

  // Inserts or replaces an Object member. The value must be an Object.
  void set(std::string key, JsonValue member) { as_object().insert_or_assign(std::move(key), std::move(member)); }

 private:
  // The parser builds each value in its final place instead of moving it there.
  friend class detail::JsonParser;
  std::variant<std::monostate, bool, JsonNumber, std::string, JsonArray, JsonObject> data_;
};

// JsonObject's small members need the complete JsonValue.
inline JsonObject::iterator JsonObject::begin() { return members_.begin(); }
inline JsonObject::iterator JsonObject::end() { return members_.end(); }
inline JsonObject::const_iterator JsonObject::begin() const { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return members_.end(); }
inline size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline bool JsonObject::contains(std::string_view key) const { return find(key) != end(); }
inline size_t JsonObject::count(std::string_view key) const { return contains(key) ? 1 : 0; }
inline JsonObject::iterator JsonObject::erase(const_iterator position) { return members_.erase(position); }
inline void JsonObject::clear() { members_.clear(); }

enum class JsonErrorKind : uint8_t {
  InvalidLimits = 0,
  InvalidUtf8 = 1,
  UnexpectedToken = 2,
  UnexpectedEnd = 3,
  InvalidNumber = 4,
  InvalidEscape = 5,
  InvalidSurrogate = 6,
  ControlCharacter = 7,
  DuplicateKey = 8,
  TrailingData = 9,
  ByteLimit = 10,
  DepthLimit = 11,
  NodeLimit = 12,
  StringLimit = 13,
};

// The kind's name, also its text in messages ("UnexpectedToken").
std::string_view json_error_kind_name(JsonErrorKind kind);

struct JsonError {
  uint64_t offset = 0;  // parser: input byte; writer: output bytes already written
  JsonErrorKind kind = JsonErrorKind::InvalidLimits;

  // "JSON UnexpectedToken at byte 17"
  std::string message() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};
std::string to_display_text(const JsonError& error);

// Caps for one parse or one write. Valid when max_depth <= 128 and max_nodes >= 1; invalid
// limits fail at once with InvalidLimits at offset 0, nothing is clamped.
struct JsonLimits {
  uint64_t max_bytes = 0;
  uint64_t max_depth = 0;
  uint64_t max_nodes = 0;
  uint64_t max_string_bytes = 0;
};

// 2 MiB of text, depth 64, 100000 values, 1 MiB per string.
constexpr JsonLimits default_json_limits() { return {2097152, 64, 100000, 1048576}; }

bool json_limits_valid(const JsonLimits& limits);

// Parses `text` (already UTF-8) as exactly one JSON value under `limits`.
//
// Strict RFC 8259: only space, tab, line feed and carriage return as whitespace (a byte-order
// mark is an unexpected token), no comments, no trailing commas, no duplicate keys, no raw
// control characters or lone surrogates in strings. The first fault in reading order is
// reported with its kind and byte offset. Recursion is bounded by max_depth (at most 128).
std::expected<JsonValue, JsonError> parse_json(std::string_view text, const JsonLimits& limits);

// As `parse_json`, after checking that `bytes` are UTF-8: bytes that are not fail with
// InvalidUtf8 at the length of the valid prefix, before any other check.
std::expected<JsonValue, JsonError> parse_json_bytes(std::span<const uint8_t> bytes, const JsonLimits& limits);
std::expected<JsonValue, JsonError> parse_json_bytes(std::string_view bytes, const JsonLimits& limits);

struct ScannedNumber {
  std::string_view text;  // from the start position to the end of the number
  size_t end = 0;         // position after the number
};

// Reads one RFC 8259 number at `start`; what follows it is the caller's to judge.
std::expected<ScannedNumber, JsonError> scan_json_number(std::string_view text, size_t start);

// Writes `value` as compact JSON: no whitespace, object members in key order, numbers as their
// held text. Fails when the output would pass max_bytes (never written longer), a string or key
// passes max_string_bytes, or the depth or value count passes its cap.
std::expected<std::string, JsonError> write_json(const JsonValue& value, const JsonLimits& limits);

// `write_json` under `default_json_limits`.
std::expected<std::string, JsonError> json_to_string(const JsonValue& value);

// Escapes a JSON string may use beyond the writer's own: those of a text whose bytes are signed
// and must match what another writer made of the same values.
struct JsonStringEscapes {
  bool short_backspace_formfeed = false;  // \b and \f in place of \u0008 and \u000c
  bool plus_as_unicode = false;           // "+" as \u002B
};

// Appends `text` as one JSON string, quotes included, escaped as `write_json` escapes strings
// (`"` `\` \t \n \r, other controls as \u00xx, every other byte as it is) with `escapes` added.
// No limit applies: for short texts whose length the caller bounds.
void append_json_string(std::string& out, std::string_view text, const JsonStringEscapes& escapes = {});

// Structural equality: numbers by their text (1 and 1.0 differ), strings by bytes, arrays in
// order, objects member by member.
bool json_value_eq(const JsonValue& a, const JsonValue& b);
inline bool operator==(const JsonValue& a, const JsonValue& b) { return json_value_eq(a, b); }

// A deep copy that shares nothing with its source.
JsonValue clone_json_value(const JsonValue& value);
inline JsonValue duplicate_json_value(const JsonValue& value) { return clone_json_value(value); }

// The member `key` of an Object, or null when `value` is not an Object or lacks the key.
const JsonValue* json_get(const JsonValue& value, std::string_view key);

JsonValue json_string_value(std::string_view text);

std::string number_text_from_i64(int64_t n);
std::string number_text_from_u64(uint64_t n);

// True for an optional single sign and digits whose value fits a signed 64-bit integer.
bool number_text_is_i64(std::string_view text);

// The signed value when `number_text_is_i64` holds; otherwise none.
std::optional<int64_t> number_text_to_i64(std::string_view text);

// A number text read as a count: a whole number of at least zero, in whichever spelling the
// writer chose ("100", "1E+2", "100.0" and "1000e-1" are all 100; "-0" and "0e5" are 0). A whole
// number of 2^64 or more ("18446744073709551616", "1e20", "1.5e300") is `beyond_u64`, never
// wrapped or clamped to a value. None for a negative or fractional value ("-1", "1.5", "1e-400")
// and for text that is not one RFC 8259 number.
struct WholeNumber {
  uint64_t value = 0;       // when not `beyond_u64`
  bool beyond_u64 = false;
  friend bool operator==(const WholeNumber&, const WholeNumber&) = default;
};
std::optional<WholeNumber> number_text_to_whole(std::string_view text);

}  // namespace moltravine::json
