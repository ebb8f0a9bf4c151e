#include "settings/settings.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/ascii.hpp"
#include "base/format.hpp"

namespace moltravine::settings {

using base::is_ascii_alnum;

namespace {

constexpr size_t kMaxGroupBytes = 128;
constexpr size_t kMaxShortGroupBytes = 120;
constexpr size_t kMaxNameBytes = 128;
constexpr size_t kMaxSuggestions = 32;

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// The JSON number text read as a double; none when it overflows.
std::optional<double> read_number(const std::string& text) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range: an overflow has no finite reading, an underflow reads as zero. Which one it
    // is follows from the decimal exponent of the first significant digit.
    size_t i = text[0] == '-' ? 1 : 0;
    int64_t magnitude = 0;
    while (i < text.size() && text[i] == '0') ++i;
    bool leading_integer_digits = i < text.size() && text[i] >= '1' && text[i] <= '9';
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++magnitude, ++i;
    if (!leading_integer_digits && i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] == '0') --magnitude, ++i;
    }
    if (size_t e = text.find_first_of("eE"); e != std::string::npos) {
      int64_t exponent = 0;
      bool negative = text[e + 1] == '-';
      for (size_t k = e + 1; k < text.size(); ++k) {
        if (text[k] >= '0' && text[k] <= '9') exponent = std::min<int64_t>(exponent * 10 + (text[k] - '0'), 1000000);
      }
      magnitude += negative ? -exponent : exponent;
    }
    if (magnitude > 0) return std::nullopt;
    return 0.0;
  }
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool valid_group(const SettingDefinition& d) {
  std::string_view group = d.group;
  bool graphics = is_graphics_preset_key(group);
  if (!group.starts_with("mt.") && !group.starts_with("game.") && !graphics) return false;
  if (group.empty() || group.size() > kMaxGroupBytes) return false;
  if (graphics && d.group_mode != 0) return false;
  if (!std::all_of(group.begin(), group.end(),
                   [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_'; })) {
    return false;
  }
  if (group.ends_with(".desktop") || group.ends_with(".mobile")) return false;
  for (auto part : split_dots(group)) {
    if (part.empty()) return false;
  }
  if (group.size() > kMaxShortGroupBytes && d.group_mode != 2) return false;
  return true;
}

bool valid_definition(const SettingDefinition& d) {
  if (!valid_group(d)) return false;
  if (d.name.empty() || d.name.size() > kMaxNameBytes ||
      !std::all_of(d.name.begin(), d.name.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; })) {
    return false;
  }
  if (d.group_format == 0 || d.label.empty() || d.tab.empty()) return false;
  if (!check_setting_descriptor(d.descriptor) || !value_matches_descriptor(d.descriptor, d.default_value)) return false;
  if (d.suggestions.size() > kMaxSuggestions) return false;
  return std::all_of(d.suggestions.begin(), d.suggestions.end(),
                     [&](const json::JsonValue& s) { return value_matches_descriptor(d.descriptor, s); });
}

}  // namespace

std::string SettingsError::message() const {
  if (auto* e = std::get_if<InvalidDescriptor>(&value)) return base::format("invalid descriptor {}.{}", e->group, e->name);
  if (auto* e = std::get_if<DuplicateSetting>(&value)) return base::format("duplicate setting {}.{}", e->group, e->name);
  return base::format("incompatible settings group '{}'", std::get<IncompatibleGroup>(value).group);
}

std::string to_display_text(const SettingsError& error) { return error.message(); }

bool check_setting_descriptor(const SettingDescriptor& descriptor) {
  return std::visit(
      [](const auto& k) -> bool {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, NumberSetting>) {
          return std::isfinite(k.min) && std::isfinite(k.max) && k.min <= k.max;
        } else if constexpr (std::is_same_v<T, EnumSetting>) {
          if (k.values.empty()) return false;
          for (size_t i = 0; i < k.values.size(); ++i) {
            for (size_t j = 0; j < i; ++j) {
              if (k.values[i] == k.values[j]) return false;
            }
          }
          return true;
        } else if constexpr (std::is_same_v<T, ListSetting>) {
          return k.min_items <= k.max_items && k.item && check_setting_descriptor(*k.item);
        } else if constexpr (std::is_same_v<T, AnyOfSetting>) {
          return !k.alternatives.empty() &&
                 std::all_of(k.alternatives.begin(), k.alternatives.end(), check_setting_descriptor);
        } else {
          return true;
        }
      },
      descriptor.kind);
}

bool value_matches_descriptor(const SettingDescriptor& descriptor, const json::JsonValue& value) {
  return std::visit(
      [&](const auto& k) -> bool {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, BoolSetting>) {
          return value.is_bool();
        } else if constexpr (std::is_same_v<T, NumberSetting>) {
          const std::string* text = value.if_number_text();
          if (!text) return false;
          auto number = read_number(*text);
          if (!number || *number < k.min || *number > k.max) return false;
          return !k.integer || std::trunc(*number) == *number;
        } else if constexpr (std::is_same_v<T, StringSetting>) {
          const std::string* s = value.if_string();
          return s && s->size() <= k.max_length;
        } else if constexpr (std::is_same_v<T, EnumSetting>) {
          return std::any_of(k.values.begin(), k.values.end(), [&](const json::JsonValue& v) { return v == value; });
        } else if constexpr (std::is_same_v<T, ListSetting>) {
          const json::JsonArray* items = value.if_array();
          if (!items || items->size() < k.min_items || items->size() > k.max_items) return false;
          for (size_t i = 0; i < items->size(); ++i) {
            if (!value_matches_descriptor(*k.item, (*items)[i])) return false;
            if (k.unique) {
              for (size_t j = 0; j < i; ++j) {
                if ((*items)[j] == (*items)[i]) return false;
              }
            }
          }
          return true;
        } else {
          return std::any_of(k.alternatives.begin(), k.alternatives.end(),
                             [&](const SettingDescriptor& a) { return value_matches_descriptor(a, value); });
        }
      },
      descriptor.kind);
}

bool is_graphics_preset_key(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.size() != 3 || parts[0] != "graphics") return false;
  if (parts[1] != "desktop" && parts[1] != "mobile") return false;
  return parts[2] == "low" || parts[2] == "high" || parts[2] == "ultra" || parts[2] == "balanced";
}

std::expected<void, SettingsError> register_setting(SettingsRegistry& registry, SettingDefinition definition) {
  if (!valid_definition(definition)) {
    return std::unexpected(SettingsError{SettingsError::InvalidDescriptor{definition.group, definition.name}});
  }
  auto key = std::make_pair(definition.group, definition.name);
  if (registry.settings.contains(key)) {
    return std::unexpected(SettingsError{SettingsError::DuplicateSetting{definition.group, definition.name}});
  }
  std::pair<uint32_t, bool> group_class{definition.group_format, definition.group_mode == 2};
  if (auto it = registry.groups.find(definition.group); it != registry.groups.end() && it->second != group_class) {
    return std::unexpected(SettingsError{SettingsError::IncompatibleGroup{definition.group}});
  }
  registry.groups.emplace(definition.group, group_class);
  registry.settings.emplace(std::move(key), std::move(definition));
  return {};
}

}  // namespace moltravine::settings
