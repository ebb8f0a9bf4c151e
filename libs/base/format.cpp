#include "base/format.hpp"

#include <cmath>
#include <cstdio>

namespace moltravine::base::detail {

void append_floating_text(std::string& out, double value, const FormatSpec& spec) {
  char buf[512];
  std::to_chars_result r;
  if (spec.precision >= 0) {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, spec.precision);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, value);
  }
  if (r.ec != std::errc{}) {
    out.append(std::isnan(value) ? "nan" : "inf");
    return;
  }
  out.append(buf, r.ptr);
}

namespace {

FormatSpec parse_spec(std::string_view text) {
  FormatSpec spec;
  if (text.empty()) return spec;
  if (text == "x") {
    spec.hex = true;
    return spec;
  }
  if (text.front() == '.') {
    int p = 0;
    auto [ptr, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), p);
    if (ec != std::errc{} || ptr != text.data() + text.size()) throw std::logic_error("format: bad precision");
    spec.precision = p;
    return spec;
  }
  if (text.front() == '0') {
    bool hex = text.back() == 'x';
    std::string_view digits = text.substr(1, text.size() - 1 - (hex ? 1 : 0));
    int w = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), w);
    if (ec != std::errc{} || ptr != digits.data() + digits.size()) throw std::logic_error("format: bad width");
    spec.width = w;
    spec.hex = hex;
    return spec;
  }
  throw std::logic_error("format: unsupported specification");
}

}  // namespace

void format_into(std::string& out, std::string_view pattern, const ErasedArgument* args, size_t count) {
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '}') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '}') ++i;
      out.push_back('}');
      continue;
    }
    if (c != '{') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '{') {
      out.push_back('{');
      ++i;
      continue;
    }
    size_t close = pattern.find('}', i);
    if (close == std::string_view::npos) throw std::logic_error("format: unclosed placeholder");
    std::string_view inside = pattern.substr(i + 1, close - i - 1);
    std::string_view index_text = inside.substr(0, inside.find(':'));
    std::string_view spec_text = inside.size() > index_text.size() ? inside.substr(index_text.size() + 1) : std::string_view{};
    size_t index = next;
    if (!index_text.empty()) {
      auto [ptr, ec] = std::from_chars(index_text.data(), index_text.data() + index_text.size(), index);
      if (ec != std::errc{} || ptr != index_text.data() + index_text.size()) throw std::logic_error("format: bad index");
    } else {
      ++next;
    }
    if (index >= count) throw std::logic_error("format: placeholder without an argument");
    args[index].write(out, args[index].value, parse_spec(spec_text));
    i = close;
  }
}

}  // namespace moltravine::base::detail

namespace moltravine::base {

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace moltravine::base
