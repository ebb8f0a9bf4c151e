#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "base/format.hpp"
#include "json/json.hpp"

namespace moltravine::json {

std::string_view json_error_kind_name(JsonErrorKind kind) {
  switch (kind) {
    case JsonErrorKind::InvalidLimits: return "InvalidLimits";
    case JsonErrorKind::InvalidUtf8: return "InvalidUtf8";
    case JsonErrorKind::UnexpectedToken: return "UnexpectedToken";
    case JsonErrorKind::UnexpectedEnd: return "UnexpectedEnd";
    case JsonErrorKind::InvalidNumber: return "InvalidNumber";
    case JsonErrorKind::InvalidEscape: return "InvalidEscape";
    case JsonErrorKind::InvalidSurrogate: return "InvalidSurrogate";
    case JsonErrorKind::ControlCharacter: return "ControlCharacter";
    case JsonErrorKind::DuplicateKey: return "DuplicateKey";
    case JsonErrorKind::TrailingData: return "TrailingData";
    case JsonErrorKind::ByteLimit: return "ByteLimit";
    case JsonErrorKind::DepthLimit: return "DepthLimit";
    case JsonErrorKind::NodeLimit: return "NodeLimit";
    case JsonErrorKind::StringLimit: return "StringLimit";
  }
  return "Unknown";
}

std::string JsonError::message() const { return base::format("JSON {} at byte {}", json_error_kind_name(kind), offset); }

std::string to_display_text(const JsonError& error) { return error.message(); }

JsonObject::JsonObject(std::initializer_list<value_type> members) {
  for (const auto& m : members) insert_or_assign(m.first, m.second);
}

JsonObject::iterator JsonObject::lower_bound(std::string_view key) {
  return std::lower_bound(members_.begin(), members_.end(), key,
                          [](const value_type& m, std::string_view k) { return std::string_view(m.first) < k; });
}

JsonObject::iterator JsonObject::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != members_.end() && it->first == key ? it : members_.end();
}

JsonObject::const_iterator JsonObject::find(std::string_view key) const {
  return const_cast<JsonObject*>(this)->find(key);
}

const JsonValue& JsonObject::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("JsonObject::at");
  return it->second;
}

JsonValue& JsonObject::at(std::string_view key) {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("JsonObject::at");
  return it->second;
}

JsonValue& JsonObject::operator[](std::string_view key) { return emplace(std::string(key), JsonValue()).first->second; }

std::pair<JsonObject::iterator, bool> JsonObject::emplace(std::string key, JsonValue value) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) return {it, false};
  return {members_.emplace(it, std::move(key), std::move(value)), true};
}

std::pair<JsonObject::iterator, bool> JsonObject::insert(value_type member) {
  return emplace(std::move(member.first), std::move(member.second));
}

std::pair<JsonObject::iterator, bool> JsonObject::insert_or_assign(std::string key, JsonValue value) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return {it, false};
  }
  return {members_.emplace(it, std::move(key), std::move(value)), true};
}

size_t JsonObject::erase(std::string_view key) {
  auto it = find(key);
  if (it == end()) return 0;
  members_.erase(it);
  return 1;
}

JsonObject JsonObject::from_unique_members(std::vector<value_type> members) {
  auto by_key = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  // The parser hands its members over already in order.
  if (!std::is_sorted(members.begin(), members.end(), by_key)) std::sort(members.begin(), members.end(), by_key);
  JsonObject object;
  object.members_ = std::move(members);
  return object;
}

bool json_limits_valid(const JsonLimits& limits) { return limits.max_depth <= 128 && limits.max_nodes >= 1; }

JsonValue JsonValue::from_i64(int64_t n) { return JsonValue(JsonNumber{number_text_from_i64(n)}); }
JsonValue JsonValue::from_u64(uint64_t n) { return JsonValue(JsonNumber{number_text_from_u64(n)}); }

const JsonValue* JsonValue::get(std::string_view key) const {
  auto* object = if_object();
  if (!object) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->second;
}

const JsonValue* json_get(const JsonValue& value, std::string_view key) { return value.get(key); }

bool json_value_eq(const JsonValue& a, const JsonValue& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case JsonType::Null: return true;
    case JsonType::Bool: return a.as_bool() == b.as_bool();
    case JsonType::Number: return a.number_text() == b.number_text();
    case JsonType::String: return a.as_string() == b.as_string();
    case JsonType::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!json_value_eq(x[i], y[i])) return false;
      return true;
    }
    case JsonType::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !json_value_eq(i->second, j->second)) return false;
      return true;
    }
  }
  return false;
}

JsonValue clone_json_value(const JsonValue& value) { return value; }

JsonValue json_string_value(std::string_view text) { return JsonValue(std::string(text)); }

std::string number_text_from_i64(int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

std::string number_text_from_u64(uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, r.ptr);
}

namespace {
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}
}  // namespace

std::optional<int64_t> number_text_to_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    int digit = c - '0';
    if (__builtin_mul_overflow(value, int64_t{10}, &value)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(value, int64_t{digit}, &value)
                 : __builtin_add_overflow(value, int64_t{digit}, &value))
      return std::nullopt;
  }
  return value;
}

bool number_text_is_i64(std::string_view text) { return number_text_to_i64(text).has_value(); }

std::optional<WholeNumber> number_text_to_whole(std::string_view text) {
  const auto scanned = scan_json_number(text, 0);
  if (!scanned || scanned->end != text.size()) return std::nullopt;
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  const size_t dot = mantissa.find('.');
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  const std::string digits = std::string(mantissa.substr(0, dot)) + std::string(fraction);
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return WholeNumber{};
  if (negative) return std::nullopt;
  const size_t last = digits.find_last_not_of('0');

  // The exponent saturates far beyond the length of any text, so a saturated one still places
  // the last significant digit on the same side of the point and the value on the same side of
  // 2^64.
  constexpr int64_t kExponentCap = 100'000'000'000'000'000;
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view part = text.substr(e + 1);
    const bool below = part.front() == '-';
    if (part.front() == '-' || part.front() == '+') part.remove_prefix(1);
    for (char c : part) exponent = std::min(kExponentCap, exponent * 10 + (c - '0'));
    if (below) exponent = -exponent;
  }
  // value = digits[first..last] x 10^scale
  const __int128 scale = static_cast<__int128>(exponent) - static_cast<__int128>(fraction.size()) +
                         static_cast<__int128>(digits.size() - 1 - last);
  if (scale < 0) return std::nullopt;
  const WholeNumber beyond{0, true};
  if (static_cast<__int128>(last - first + 1) + scale > 20) return beyond;
  uint64_t value = 0;
  for (size_t i = first; i <= last; ++i) {
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(digits[i] - '0'), &value))
      return beyond;
  }
  for (__int128 i = 0; i < scale; ++i)
    if (__builtin_mul_overflow(value, uint64_t{10}, &value)) return beyond;
  return WholeNumber{value, false};
}

}  // namespace moltravine::json
