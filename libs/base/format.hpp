#pragma once
// A small text formatter for the program's messages.
//
// Placeholders: `{}` takes the next argument, `{N}` the N-th (from 0), `{:.P}` prints a floating
// value with P digits after the point, `{:x}` an integer in lowercase hexadecimal, `{:0W}` an
// integer padded with zeros to width W; `{{` and `}}` are literal braces. Arguments may be
// strings, characters, booleans ("true"/"false"), integers and floating values; a type of the
// program's own joins by providing `std::string to_display_text(const T&)` found by lookup.
// A placeholder without an argument is a fault in the program and throws std::logic_error.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace moltravine::base {

struct FormatSpec {
  int precision = -1;  // digits after the point for floating values
  int width = 0;       // zero padding for integers
  bool hex = false;
};

namespace detail {

template <typename T>
concept HasDisplayText = requires(const T& v) {
  { to_display_text(v) } -> std::convertible_to<std::string>;
};

inline void append_integer_text(std::string& out, auto value, const FormatSpec& spec) {
  char buf[72];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, spec.hex ? 16 : 10);
  (void)ec;
  std::string_view digits(buf, static_cast<size_t>(end - buf));
  bool negative = false;
  if constexpr (std::is_signed_v<decltype(value)>) negative = value < 0;
  if (negative) {
    out.push_back('-');
    digits.remove_prefix(1);
  }
  for (int i = static_cast<int>(digits.size()) + (negative ? 1 : 0); i < spec.width; ++i) out.push_back('0');
  out.append(digits);
}

void append_floating_text(std::string& out, double value, const FormatSpec& spec);

template <typename T>
void append_argument(std::string& out, const T& value, const FormatSpec& spec) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::is_same_v<V, char>) {
    out.push_back(value);
  } else if constexpr (std::is_integral_v<V>) {
    append_integer_text(out, value, spec);
  } else if constexpr (std::is_floating_point_v<V>) {
    append_floating_text(out, static_cast<double>(value), spec);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    out.append(std::string_view(value));
  } else if constexpr (HasDisplayText<V>) {
    out.append(to_display_text(value));
  } else {
    static_assert(sizeof(V) == 0, "format: unsupported argument type");
  }
}

using ArgumentWriter = void (*)(std::string&, const void*, const FormatSpec&);

template <typename T>
void write_erased(std::string& out, const void* value, const FormatSpec& spec) {
  append_argument(out, *static_cast<const T*>(value), spec);
}

struct ErasedArgument {
  const void* value;
  ArgumentWriter write;
};

void format_into(std::string& out, std::string_view pattern, const ErasedArgument* args, size_t count);

}  // namespace detail

template <typename... Args>
std::string format(std::string_view pattern, const Args&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(Args));
  if constexpr (sizeof...(Args) == 0) {
    detail::format_into(out, pattern, nullptr, 0);
  } else {
    const detail::ErasedArgument erased[] = {
        {static_cast<const void*>(&args), &detail::write_erased<std::remove_cvref_t<Args>>}...};
    detail::format_into(out, pattern, erased, sizeof...(Args));
  }
  return out;
}

// `bytes` as lower-case hexadecimal, two digits a byte, high nibble first.
std::string hex_lower(std::span<const uint8_t> bytes);

}  // namespace moltravine::base
