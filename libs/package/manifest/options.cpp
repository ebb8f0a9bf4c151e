// engine.option.* declarations: the game's entries of the Options menu, each one of the game's
// settings. Declarations and their sub-keys may stand in any order in the file, so the lines are
// read in two passes (declarations, then sub-keys) before each option is checked as a whole.
#include "base/decimal.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "package/manifest/options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "base/ascii.hpp"
#include "base/display.hpp"
#include "base/format.hpp"
#include "package/manifest/internal/split.hpp"
#include "settings/settings.hpp"

namespace moltravine::package {

using base::display_name;
using base::equals_ascii_nocase;
using base::is_ascii_digit;
using base::is_ascii_letter;

namespace {

using json::JsonValue;

// The limits below are checked as follows: identifier and choice-value limits count bytes, label,
// tip, tab and message-key limits count UTF-8 characters through chars_within, and the option and
// tab limits apply per manifest.
constexpr size_t kMaxOptions = 64;
constexpr size_t kMaxOptionIdBytes = 32;
constexpr size_t kMaxLabelChars = 64;
constexpr size_t kMaxChoices = 32;
constexpr size_t kMaxChoiceValueBytes = 32;
constexpr size_t kMaxChoiceLabelChars = 64;
constexpr size_t kMaxTipChars = 300;
constexpr size_t kMaxTabChars = 32;
constexpr size_t kMaxTabs = 4;
constexpr size_t kMaxMessageKeyChars = 256;
// Both magnitude limits are 1e9. Slider numbers are compared against the double limit, and integer
// numbers against the int64 limit, so that no cast between the two types is needed.
constexpr double kMaxMagnitude = 1000000000;
constexpr int64_t kMaxWholeMagnitude = 1000000000;
constexpr size_t kMaxSuggestions = 16;
constexpr uint64_t kDefaultMaxLength = 64;
constexpr uint64_t kMaxMaxLength = 256;
constexpr std::string_view kDefaultTab = "Game";
constexpr std::string_view kOptionsGroup = "game.options";

// Tab names a game option may not use as its category. Each is compared ASCII-case-insensitively,
// so "Audio" is refused just like "audio".
constexpr std::string_view kEngineTabs[] = {"input",    "audio",        "assets",        "online",        "options",
                                            "credits",  "language",     "graphics",      "controls",      "particles",
                                            "presentation", "accessibility", "content and ai"};

// A refusal: the full manifest key the error is reported under, and the reason text shown with it.
struct Failure {
  std::string key;
  std::string reason;
};

// A sub-key line kept whole: its manifest key and its raw value.
struct RawLine {
  std::string key;
  std::string value;
};

// key is the full manifest line, value is the choice value taken from between "choice." and
// ".key", and message_key is the line's value.
struct ChoiceMessageKey {
  std::string key;
  std::string value;
  std::string message_key;
};

// Collects everything for one option across both passes. Checks here are only per line; cross-line
// rules are left to check_option. A repeated range, default, restart, advanced, max_length or
// suggestions line replaces the earlier one.
struct PendingOption {
  std::string id;
  std::string key;  // engine.option.<id>
  std::string kind_word;
  std::string label;
  std::vector<std::pair<std::string, std::string>> choices;
  std::vector<ChoiceMessageKey> choice_message_keys;
  std::optional<RawLine> default_line, range, suggestions, max_length, advanced, restart;
  std::optional<std::string> tip, category, label_key, tip_key, category_key;
};

// Counts code points rather than bytes, so a label of 64 accented letters passes even though it
// takes more than 64 bytes.
bool chars_within(std::string_view text, size_t min, size_t max) {
  size_t n = base::count_utf8_chars(text);
  return n >= min && n <= max;
}

// Reads a slider number in decimal text. On failure it returns a message naming the text rather
// than a Failure, because the caller supplies the key.
std::expected<double, std::string> read_number(std::string_view text) {
  auto refuse = [&] {
    return std::unexpected(base::format("{} is not a number within \u00b1{}", display_name(text), kMaxWholeMagnitude));
  };
  if (!base::is_decimal_text(text)) return refuse();
  // from_chars does not accept a leading '+', so the sign is stripped here. A leading '-' is left
  // for from_chars to read.
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large is refused below anyway; too small reads as zero.
    size_t e = digits.find_first_of("eE");
    // Only the exponent's sign tells underflow from overflow. For example, "1e-400" reads as 0,
    // while "1e400" is refused.
    bool tiny = e != std::string_view::npos && digits[e + 1] == '-';
    if (!tiny) return refuse();
    value = 0;
  } else if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return refuse();
  }
  // This catches finite values beyond the limit, such as "2000000000", which from_chars reads
  // without error.
  if (!std::isfinite(value) || std::fabs(value) > kMaxMagnitude) return refuse();
  return value;
}

// Integers take an optional '-' and then only ASCII digits. For example, "-12" gives -12, while
// "+12", "1.0" and "-" are all refused.
std::expected<int64_t, std::string> read_whole_number(std::string_view text) {
  auto refuse = [&] {
    return std::unexpected(
        base::format("{} is not a whole number within \u00b1{}", display_name(text), kMaxWholeMagnitude));
  };
  // The sign is stripped only for the digit check. from_chars below reads the whole text, sign
  // included.
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) return refuse();
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return refuse();
  // Values past int64 range fail in from_chars above. Values inside int64 but beyond ±1e9 are
  // refused here.
  if (value > kMaxWholeMagnitude || value < -kMaxWholeMagnitude) return refuse();
  return value;
}

// The shortest decimal text that reads back to `value`, without an exponent.
std::string number_text(double value) {
  // Fixed notation writes no exponent. 400 bytes is more than the longest shortest-form fixed text
  // of any double, which occurs near the smallest subnormal.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  (void)ec;
  return std::string(buf, end);
}

// A bound, suggestion or default of a slider (floating point) or integer (whole) option.
struct NumberReader {
  bool whole;
  std::expected<double, std::string> read(std::string_view text) const {
    if (!whole) return read_number(text);
    auto n = read_whole_number(text);
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<double>(*n);
  }
  std::string text(double value) const {
    // Whole values are printed through int64, so 3.0 prints as "3" rather than "3.0" in messages
    // and JSON.
    return whole ? base::format("{}", static_cast<int64_t>(value)) : number_text(value);
  }
  JsonValue json(double value) const { return JsonValue(json::JsonNumber{text(value)}); }
};

using Result = std::expected<void, Failure>;

Failure fail(std::string key, std::string reason) { return Failure{std::move(key), std::move(reason)}; }

// The 11-character minimum is "choice." plus ".key". This check runs before the plain choice
// branch, so "choice.low.key" is read as a message key, not as a choice named "low.key".
bool is_message_key_rest(std::string_view rest) {
  return rest == "tip.key" || rest == "label.key" || rest == "category.key" ||
         (rest.size() >= 11 && rest.starts_with("choice.") && rest.ends_with(".key"));
}

// Files one sub-key line into its option. A line for a key it does not know produces only a
// warning, while a malformed known line fails the whole manifest.
Result read_sub_key(PendingOption& option, const std::string& key, std::string_view rest, const std::string& value,
                    MessageKeys message_keys, std::vector<std::string>& warnings) {
  if (is_message_key_rest(rest)) {
    // Unavailable turns message-key lines into warnings, exactly like unknown keys. NoTables
    // refuses them. Any other value accepts them.
    if (message_keys == MessageKeys::Unavailable) {
      // Message keys came with the string tables: to an older game they are unknown keys.
      warnings.push_back(base::format("unknown key {} ignored", display_name(key)));
      return {};
    }
    if (message_keys == MessageKeys::NoTables) {
      return std::unexpected(
          fail(key, "names a message of the game's string tables: declare them with engine.strings=<file>"));
    }
    if (!chars_within(value, 1, kMaxMessageKeyChars)) {
      return std::unexpected(fail(key, base::format("names a message key of 1 to {} characters", kMaxMessageKeyChars)));
    }
    if (rest == "tip.key") {
      option.tip_key = value;
    } else if (rest == "label.key") {
      option.label_key = value;
    } else if (rest == "category.key") {
      option.category_key = value;
    } else {
      // Strips "choice." in front and ".key" behind. For example, "choice.low.key" gives "low".
      // Whether the choice exists is checked later, once all lines are read.
      std::string choice(rest.substr(7, rest.size() - 7 - 4));
      for (const auto& existing : option.choice_message_keys) {
        if (existing.value == choice) return std::unexpected(fail(key, "names the choice's key twice"));
      }
      option.choice_message_keys.push_back(ChoiceMessageKey{key, std::move(choice), value});
    }
    return {};
  }
  if (rest == "tip") {
    if (!chars_within(value, 1, kMaxTipChars)) {
      return std::unexpected(fail(key, base::format("takes 1 to {} characters", kMaxTipChars)));
    }
    option.tip = value;
  } else if (rest == "category") {
    if (!chars_within(value, 1, kMaxTabChars)) {
      return std::unexpected(fail(key, base::format("takes 1 to {} characters", kMaxTabChars)));
    }
    // A category must be a tab of the game's own, which keeps game options out of the engine's
    // tabs.
    for (auto tab : kEngineTabs) {
      if (equals_ascii_nocase(value, tab)) {
        return std::unexpected(fail(key, base::format("{} is one of the engine's own tabs; a game's options take a tab "
                                                      "of their own (Game by default)",
                                                      display_name(value))));
      }
    }
    option.category = value;
  } else if (rest == "range" || rest == "default" || rest == "restart" || rest == "advanced" ||
             rest == "max_length" || rest == "suggestions") {
    // These lines depend on the kind word or on other lines, so they are stored raw. check_bounds,
    // check_kind_lines, check_default and check_option read them.
    std::optional<RawLine>* slot = rest == "range"        ? &option.range
                                   : rest == "default"    ? &option.default_line
                                   : rest == "restart"    ? &option.restart
                                   : rest == "advanced"   ? &option.advanced
                                   : rest == "max_length" ? &option.max_length
                                                          : &option.suggestions;
    *slot = RawLine{key, value};
  } else if (rest.starts_with("choice.")) {
    // Choices keep their manifest order. That order fixes the choice default and the order of
    // choice_keys.
    std::string_view choice = rest.substr(7);
    if (choice.empty() || choice.size() > kMaxChoiceValueBytes ||
        !std::all_of(choice.begin(), choice.end(),
                     [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-'; })) {
      return std::unexpected(
          fail(key, base::format("a choice's value is 1 to {} ASCII letters, digits, _ and -", kMaxChoiceValueBytes)));
    }
    if (!chars_within(value, 1, kMaxChoiceLabelChars)) {
      return std::unexpected(fail(key, base::format("takes 1 to {} characters", kMaxChoiceLabelChars)));
    }
    // The count is checked before adding, so the 33rd choice line is the one refused.
    if (option.choices.size() >= kMaxChoices) {
      return std::unexpected(fail(key, base::format("an option has at most {} choices", kMaxChoices)));
    }
    option.choices.emplace_back(std::string(choice), value);
  } else {
    warnings.push_back(base::format("unknown key {} ignored", display_name(key)));
  }
  return {};
}

// Builds the reason for a line the option's kind does not take. The accepted kinds are named
// plainly, and the actual kind word is passed through display_name.
std::string is_for(std::string_view kinds, std::string_view kind_word) {
  return base::format("is for {} options, not {}", kinds, display_name(kind_word));
}

// One option, fully checked: the declaration returned to the caller, the descriptor used to
// register it, and its suggested values as JSON.
struct Checked {
  OptionDeclaration declaration;
  settings::SettingDescriptor descriptor;
  std::vector<JsonValue> suggestions;
};

// The kind word of an option, as flags.
struct KindFlags {
  // After check_label_and_kind succeeds, exactly one flag is set, since the kind word is compared
  // for exact, case-sensitive equality.
  bool choice = false, multi = false, slider = false, integer = false, text = false, toggle = false;
};

// The label's length, then the kind word.
std::expected<KindFlags, Failure> check_label_and_kind(const PendingOption& o) {
  // When the declaration has no '|', the label is the id. Ids have at most 32 bytes, so that label
  // always passes this check.
  if (!chars_within(o.label, 1, kMaxLabelChars)) {
    return std::unexpected(fail(o.key, base::format("an option's label (after |) takes 1 to {} characters", kMaxLabelChars)));
  }
  const std::string& kind = o.kind_word;
  KindFlags k{kind == "choice", kind == "multi", kind == "slider", kind == "integer", kind == "text", kind == "toggle"};
  if (!(k.choice || k.multi || k.slider || k.integer || k.text || k.toggle)) {
    return std::unexpected(fail(o.key, base::format("{} is not an option's kind: toggle, choice, multi, slider, integer "
                                                    "or text (a newer runtime may offer more)",
                                                    display_name(kind))));
  }
  return k;
}

// The bounds of an option: the range and suggested values of a number, the choice count of a
// choice or multi option, the longest text of a text option.
struct Bounds {
  // Only the fields for the option's kind are filled. The others keep these defaults, for example
  // a max_length of 64 for a text option without a max_length line.
  uint64_t max_length = kDefaultMaxLength;
  double min = 0, max = 0;
  std::vector<double> suggestions;
};

// For a toggle, choice, multi or text option, this refuses number-only lines and checks the choice
// count or max_length. For a slider or integer option, it reads the range and the suggestions.
std::expected<Bounds, Failure> check_bounds(const PendingOption& o, const KindFlags& k, const NumberReader& numbers) {
  const std::string& kind = o.kind_word;
  Bounds b;
  if (!k.slider && !k.integer) {
    if (o.range) return std::unexpected(fail(o.range->key, is_for("slider and integer", kind)));
    if (o.suggestions) return std::unexpected(fail(o.suggestions->key, is_for("slider and integer", kind)));
    // A choice option needs at least two choices, so that there is something to pick, while a
    // multi option needs at least one.
    if ((k.multi && o.choices.empty()) || (k.choice && o.choices.size() < 2)) {
      return std::unexpected(fail(o.key, base::format("a {} option has {} to {} choices: engine.option.{}.choice.<value>=<label>",
                                                      kind, k.multi ? 1 : 2, kMaxChoices, display_name(o.id))));
    }
    // For other kinds, max_length is refused in check_kind_lines rather than read here.
    if (k.text && o.max_length) {
      auto n = read_whole_number(o.max_length->value);
      if (!n || *n < 1 || static_cast<uint64_t>(*n) > kMaxMaxLength) {
        return std::unexpected(fail(o.max_length->key, base::format("takes 1 to {} (bytes)", kMaxMaxLength)));
      }
      b.max_length = static_cast<uint64_t>(*n);
    }
    return b;
  }
  if (!o.range) {
    // The range is reported under the key it is missing from, for example
    // engine.option.volume.range.
    return std::unexpected(fail(o.key + ".range", base::format("a {} option needs its range: engine.option.{}.range=<min>..<max>",
                                                               kind, display_name(o.id))));
  }
  std::string_view range = o.range->value;
  // The text is split at the first "..". For example, "-5..5" gives -5 and 5, and "0..1.5" gives 0
  // and 1.5. Each side is trimmed before it is read.
  size_t dots = range.find("..");
  if (dots == std::string_view::npos) return std::unexpected(fail(o.range->key, "takes <min>..<max>"));
  auto low = numbers.read(base::trim_unicode_white_space(range.substr(0, dots)));
  if (!low) return std::unexpected(fail(o.range->key, std::move(low.error())));
  auto high = numbers.read(base::trim_unicode_white_space(range.substr(dots + 2)));
  if (!high) return std::unexpected(fail(o.range->key, std::move(high.error())));
  // Equal bounds are refused. For example, "3..3" fails because a range must hold more than one
  // value.
  if (!(*low < *high)) return std::unexpected(fail(o.range->key, "takes <min>..<max> with min below max"));
  b.min = *low;
  b.max = *high;
  if (o.suggestions) {
    // The suggestions are comma-separated, and each is read with the option's own reader. For
    // example, with a range of 0..10 and the line "2, 5, 5", the second 5 is refused as a repeat.
    for (std::string_view raw : split_all(o.suggestions->value, ',')) {
      auto value = numbers.read(base::trim_unicode_white_space(raw));
      if (!value) return std::unexpected(fail(o.suggestions->key, std::move(value.error())));
      if (*value < b.min || *value > b.max) {
        return std::unexpected(fail(o.suggestions->key, base::format("{} is outside {}..{}", numbers.text(*value),
                                                                     numbers.text(b.min), numbers.text(b.max))));
      }
      if (std::find(b.suggestions.begin(), b.suggestions.end(), *value) != b.suggestions.end()) {
        return std::unexpected(fail(o.suggestions->key, "names a value twice"));
      }
      // The count is checked before adding, so a 17th distinct in-range value is refused.
      if (b.suggestions.size() >= kMaxSuggestions) {
        return std::unexpected(fail(o.suggestions->key, base::format("takes at most {} values", kMaxSuggestions)));
      }
      b.suggestions.push_back(*value);
    }
  }
  return b;
}

// Lines only some kinds take, and the choices' message keys, which must name declared choices;
// those are kept in the order of the choices.
std::expected<void, Failure> check_kind_lines(const PendingOption& o, const KindFlags& k, OptionDeclaration& d) {
  const std::string& kind = o.kind_word;
  const bool is_choice = k.choice, is_multi = k.multi, is_text = k.text;
  if (!is_choice && !is_multi && !o.choices.empty()) {
    return std::unexpected(fail(o.key + ".choice." + o.choices.front().first, is_for("choice and multi", kind)));
  }
  if (!is_text && o.max_length) return std::unexpected(fail(o.max_length->key, is_for("text", kind)));

  if (!is_choice && !is_multi && !o.choice_message_keys.empty()) {
    return std::unexpected(fail(o.choice_message_keys.front().key, is_for("choice and multi", kind)));
  }
  for (const auto& mk : o.choice_message_keys) {
    bool named = std::any_of(o.choices.begin(), o.choices.end(), [&](const auto& c) { return c.first == mk.value; });
    if (!named) {
      return std::unexpected(fail(mk.key, base::format("names no choice: declare it with engine.option.{}.choice.{}=<label>",
                                                       display_name(o.id), display_name(mk.value))));
    }
  }
  // The keys are copied in choice order, not line order. For example, with choices low and high
  // and keys given for high then low, choice_keys reads low, high.
  for (const auto& [value, label] : o.choices) {
    for (const auto& mk : o.choice_message_keys) {
      if (mk.value == value) d.choice_keys.emplace_back(value, mk.message_key);
    }
  }
  return {};
}

// The kind, its default (the given one, checked, or the kind's own) and the settings descriptor.
std::expected<void, Failure> check_default(const PendingOption& o, const KindFlags& k, const Bounds& b,
                                           const NumberReader& numbers, Checked& out) {
  // Sets the option kind, the settings descriptor and the default together, one branch per kind
  // flag, so the three always describe the same kind.
  OptionDeclaration& d = out.declaration;
  const bool is_toggle = k.toggle, is_choice = k.choice, is_multi = k.multi, is_slider = k.slider,
             is_integer = k.integer;
  const uint64_t max_length = b.max_length;
  const double min = b.min, max = b.max;
  const std::vector<double>& suggestions = b.suggestions;
  auto not_a_choice = [&](std::string_view piece) {
    return std::none_of(o.choices.begin(), o.choices.end(), [&](const auto& c) { return c.first == piece; });
  };
  // Without a default line, each kind uses its own default: off, the first choice, no picks, the
  // range minimum, or empty text.
  const std::string* given = o.default_line ? &o.default_line->value : nullptr;
  const std::string default_key = o.default_line ? o.default_line->key : std::string();
  json::JsonArray choice_values;
  // The enum setting's allowed values are the choice values in manifest order. Labels are not
  // included.
  for (const auto& c : o.choices) choice_values.emplace_back(c.first);
  if (is_toggle) {
    d.kind.value = OptionKind::Toggle{};
    out.descriptor.kind = settings::BoolSetting{};
    d.default_value = false;
    if (given) {
      // Only these four words are accepted. For example, "yes" or "1" is refused.
      if (*given == "on" || *given == "true") d.default_value = true;
      else if (*given == "off" || *given == "false") d.default_value = false;
      else return std::unexpected(fail(default_key, "takes on or off"));
    }
  } else if (is_choice) {
    d.kind.value = OptionKind::Choice{o.choices};
    out.descriptor.kind = settings::EnumSetting{choice_values};
    d.default_value = JsonValue(o.choices.front().first);
    if (given) {
      if (not_a_choice(*given)) {
        return std::unexpected(fail(default_key, base::format("{} is not one of the choices", display_name(*given))));
      }
      d.default_value = JsonValue(*given);
    }
  } else if (is_multi) {
    d.kind.value = OptionKind::Multi{o.choices};
    auto item = std::make_shared<settings::SettingDescriptor>(settings::SettingDescriptor{settings::EnumSetting{choice_values}});
    out.descriptor.kind = settings::ListSetting{0, o.choices.size(), true, item};
    json::JsonArray picked;
    if (given) {
      std::vector<std::string_view> seen;
      // For example, with choices a, b and c, the default "a,c" picks a and c, while "a,a" is
      // refused as naming a twice. The picks keep the order in which they are given.
      for (std::string_view piece : split_all(*given, ',')) {
        if (not_a_choice(piece)) {
          return std::unexpected(fail(default_key, base::format("{} is not one of the choices", display_name(piece))));
        }
        if (std::find(seen.begin(), seen.end(), piece) != seen.end()) {
          return std::unexpected(fail(default_key, base::format("{} is named twice", display_name(piece))));
        }
        seen.push_back(piece);
        picked.emplace_back(piece);
      }
    }
    d.default_value = JsonValue(std::move(picked));
  } else if (is_slider || is_integer) {
    if (is_slider) {
      // For an integer option, the bounds and suggestions were read as whole numbers, so these
      // casts keep their values.
      d.kind.value = OptionKind::Slider{min, max, suggestions};
    } else {
      std::vector<int64_t> whole;
      for (double s : suggestions) whole.push_back(static_cast<int64_t>(s));
      d.kind.value = OptionKind::Integer{static_cast<int64_t>(min), static_cast<int64_t>(max), std::move(whole)};
    }
    out.descriptor.kind = settings::NumberSetting{min, max, is_integer};
    // Without a given default, a number option starts at the lower bound. For example, a range of
    // 0..10 defaults to 0.
    double value = min;
    if (given) {
      auto read = numbers.read(*given);
      if (!read) return std::unexpected(fail(default_key, std::move(read.error())));
      if (*read < min || *read > max) {
        return std::unexpected(fail(default_key, base::format("{} is outside {}..{}", numbers.text(*read),
                                                              numbers.text(min), numbers.text(max))));
      }
      value = *read;
    }
    d.default_value = numbers.json(value);
    for (double s : suggestions) out.suggestions.push_back(numbers.json(s));
  } else {
    d.kind.value = OptionKind::Text{max_length};
    out.descriptor.kind = settings::StringSetting{max_length};
    d.default_value = JsonValue(std::string());
    if (given) {
      // The length limit is measured in bytes here, not characters. A default of 64 two-byte
      // characters is refused when max_length is 64.
      if (given->size() > max_length) {
        return std::unexpected(fail(default_key, base::format("is longer than {} bytes", max_length)));
      }
      d.default_value = JsonValue(*given);
    }
  }

  return {};
}

// Runs the checks in a fixed order (label and kind, bounds, kind-only lines, default) and returns
// the first failure. Only then does it fill the tab, the flags and the copied text fields.
std::expected<Checked, Failure> check_option(const PendingOption& o) {
  Checked out;
  OptionDeclaration& d = out.declaration;
  auto kind = check_label_and_kind(o);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // The kind decides the reader before any number is read, so every number of an integer option
  // must be whole.
  const NumberReader numbers{kind->integer};
  auto bounds = check_bounds(o, *kind, numbers);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  if (auto r = check_kind_lines(o, *kind, d); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_default(o, *kind, *bounds, numbers, out); !r) return std::unexpected(std::move(r.error()));

  d.tab = o.category.value_or(std::string(kDefaultTab));
  // advanced and restart take only true or false, unlike a toggle's default, which also takes on
  // and off. Without a line, a flag keeps the declaration's own value.
  for (auto [line, flag] : {std::pair{&o.advanced, &d.advanced}, std::pair{&o.restart, &d.restart}}) {
    if (!*line) continue;
    if ((*line)->value == "true") *flag = true;
    else if ((*line)->value == "false") *flag = false;
    else return std::unexpected(fail((*line)->key, "takes true or false"));
  }
  d.id = o.id;
  d.label = o.label;
  d.tip = o.tip;
  d.label_key = o.label_key;
  d.tip_key = o.tip_key;
  d.tab_key = o.category_key;
  return out;
}

}  // namespace

// Reads the option lines with the "engine.option." prefix removed, and stops at the first failure.
// The result holds one declaration per declared id, in declaration order.
std::expected<std::vector<OptionDeclaration>, ManifestError> parse_option_declarations(
    std::vector<std::pair<std::string, std::string>> lines, MessageKeys message_keys,
    std::vector<std::string>& warnings) {
  auto refuse = [](Failure f) {
    return std::unexpected(ManifestError{ManifestError::Invalid{std::move(f.key), std::move(f.reason)}});
  };
  std::vector<PendingOption> pending;
  // First pass: a key with no dot declares an option. Sub-keys are skipped here, so a sub-key
  // above its declaration still finds it in the second pass.
  for (const auto& [id, value] : lines) {
    if (id.find('.') != std::string::npos) continue;
    std::string key = "engine.option." + id;
    bool valid_id = !id.empty() && id.size() <= kMaxOptionIdBytes && is_ascii_letter(id.front()) &&
                    std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
    if (!valid_id) {
      return refuse(fail(key, base::format("an option's id is 1 to {} ASCII letters, digits and _, a letter first",
                                           kMaxOptionIdBytes)));
    }
    if (pending.size() >= kMaxOptions) {
      return refuse(fail(key, base::format("a game declares at most {} options", kMaxOptions)));
    }
    PendingOption option;
    option.id = id;
    option.key = key;
    // The value is split at the first '|' into the kind word and the label. For example, "slider |
    // Volume" gives kind "slider" and label "Volume".
    if (size_t bar = value.find('|'); bar != std::string::npos) {
      option.kind_word = base::trim_unicode_white_space(std::string_view(value).substr(0, bar));
      option.label = base::trim_unicode_white_space(std::string_view(value).substr(bar + 1));
    } else {
      option.kind_word = base::trim_unicode_white_space(value);
      option.label = id;
    }
    pending.push_back(std::move(option));
  }

  // Second pass: the part of the key before the first dot is the option's id, and the rest goes to
  // read_sub_key. For example, "volume.range" goes to option "volume" with the sub-key "range".
  for (const auto& [rest_of_key, value] : lines) {
    size_t dot = rest_of_key.find('.');
    if (dot == std::string::npos) continue;
    std::string key = "engine.option." + rest_of_key;
    std::string_view id = std::string_view(rest_of_key).substr(0, dot);
    auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingOption& o) { return o.id == id; });
    if (it == pending.end()) {
      return refuse(fail(key, base::format("names no option: declare it first with engine.option.{}=<kind> | <label>",
                                           display_name(id))));
    }
    if (auto r = read_sub_key(*it, key, std::string_view(rest_of_key).substr(dot + 1), value, message_keys, warnings);
        !r) {
      return refuse(std::move(r.error()));
    }
  }

  std::vector<OptionDeclaration> result;
  // The map links each tab to its message key. Options that share a tab may all give the same
  // category.key or give none, but may not give two different keys.
  std::map<std::string, std::string, std::less<>> tab_keys;
  std::vector<std::string> tabs;
  // The registry is local to this call. Registering each definition in it lets the settings code
  // refuse a declaration, and the refusal is reported under that option's key.
  settings::SettingsRegistry registry;
  for (const PendingOption& o : pending) {
    auto checked = check_option(o);
    if (!checked) return refuse(std::move(checked.error()));
    OptionDeclaration& d = checked->declaration;
    if (d.tab_key) {
      auto [at, inserted] = tab_keys.emplace(d.tab, *d.tab_key);
      if (!inserted && at->second != *d.tab_key) {
        return refuse(fail(o.key + ".category.key",
                           base::format("the {} tab's name is already the message {}: one key a tab", display_name(d.tab),
                                        display_name(at->second))));
      }
    }
    // Tabs are counted once each, and the default "Game" counts too. For example, four game-named
    // categories plus one option with no category give five tabs and are refused.
    if (std::find(tabs.begin(), tabs.end(), d.tab) == tabs.end()) {
      if (tabs.size() >= kMaxTabs) {
        return refuse(fail(o.key, base::format("a game's options take at most {} categories (tabs)", kMaxTabs)));
      }
      tabs.push_back(d.tab);
    }
    settings::SettingDefinition definition{std::string(kOptionsGroup),
                                           d.id,
                                           d.label,
                                           d.tab,
                                           std::move(checked->suggestions),
                                           std::move(checked->descriptor),
                                           json::clone_json_value(d.default_value),
                                           1,
                                           0,
                                           d.advanced,
                                           static_cast<uint8_t>(d.restart ? 2 : 0)};
    if (auto r = settings::register_setting(registry, std::move(definition)); !r) {
      return refuse(fail(o.key, r.error().message()));
    }
    // The declaration is moved out only after registration succeeds. Its default was cloned into
    // the definition above, so the declaration keeps its own copy.
    result.push_back(std::move(d));
  }
  return result;
}

}  // namespace moltravine::package
