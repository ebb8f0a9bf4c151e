#pragma once
// Declarations of the game's Options menu: `engine.option.<id>=<kind> | <label>` lines with
// their sub-keys, checked into `OptionDeclaration` records that the manifest keeps.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "package/files/errors.hpp"

namespace moltravine::package {

struct OptionKind {
  struct Toggle {
    friend bool operator==(const Toggle&, const Toggle&) = default;
  };
  struct Choice {
    std::vector<std::pair<std::string, std::string>> choices;  // (value, label) in line order
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  struct Multi {
    std::vector<std::pair<std::string, std::string>> choices;
    friend bool operator==(const Multi&, const Multi&) = default;
  };
  struct Slider {
    double min = 0;
    double max = 0;
    std::vector<double> suggestions;
    friend bool operator==(const Slider&, const Slider&) = default;
  };
  struct Integer {
    int64_t min = 0;
    int64_t max = 0;
    std::vector<int64_t> suggestions;
    friend bool operator==(const Integer&, const Integer&) = default;
  };
  struct Text {
    uint64_t max_length = 64;
    friend bool operator==(const Text&, const Text&) = default;
  };
  using Variant = std::variant<Toggle, Choice, Multi, Slider, Integer, Text>;
  Variant value;
  friend bool operator==(const OptionKind&, const OptionKind&) = default;
};

struct OptionDeclaration {
  OptionKind kind;
  std::string id;
  std::string label;
  std::string tab;
  std::vector<std::pair<std::string, std::string>> choice_keys;  // (choice value, message key)
  std::optional<std::string> tip;
  std::optional<std::string> label_key;
  std::optional<std::string> tip_key;
  std::optional<std::string> tab_key;
  json::JsonValue default_value;
  bool advanced = false;
  bool restart = false;
};

// Whether options may name message keys of the string tables.
enum class MessageKeys : uint8_t { Unavailable, NoTables, Tables };

// The `engine.option.*` lines in file order (the key after `engine.option.`, the trimmed value).
// Appends its warnings to `warnings`; a refusal is `Invalid` for the line's whole key.
std::expected<std::vector<OptionDeclaration>, ManifestError> parse_option_declarations(
    std::vector<std::pair<std::string, std::string>> lines, MessageKeys message_keys,
    std::vector<std::string>& warnings);

}  // namespace moltravine::package
