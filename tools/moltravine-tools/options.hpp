#pragma once
// The options of the commands, declared as data, and the one reader of them.
//
// Each command declares its option words in a table of `OptionSpec` rows (the word, whether it
// takes a value, what a repeat of it does, the field it fills, and the check its value must
// pass) and gathers them with its reading rules in an `OptionRules`. `read_options` walks the
// words once, left to right, and the first refusal ends the reading. For each word, in this
// order:
//
//   1. a flag of the table is taken, and the reader moves on one word;
//   2. with `unknown_first`, a word the table does not hold is refused (`unknown`);
//   3. a word with no word after it is refused (`missing_value`);
//   4. unless `values_may_start_with_dashes`, a value of two bytes or more that begins with
//      "--" is refused (`dashed_value`), even after a word the table does not hold;
//   5. a word the table does not hold is refused (`unknown`);
//   6. a second value for a field whose repeat is `Refused` is refused (`repeated`);
//   7. the row's check refuses the value with its own text;
//   8. the value is kept: it replaces the field's earlier one (`LastWins`) or joins them
//      (`Accumulates`), and the reader moves on two words.
//
// The refusal texts are patterns for `base::format`: "{0}" is the word, "{1}" the rules' `usage`.
// Words are compared byte for byte; nothing is abbreviated or split at "=".

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace moltravine::tools {

enum class Takes { Flag, Value };
enum class Repeat { LastWins, Accumulates, Refused };

struct OptionSpec {
  std::string_view word;
  Takes takes = Takes::Value;
  Repeat repeat = Repeat::LastWins;
  // The field the word fills; two words that name one field are one option written two ways.
  std::string_view field;
  // The refusal of a value, or none when it is accepted.
  std::optional<std::string> (*check)(std::string_view value) = nullptr;
};

struct OptionRules {
  std::span<const OptionSpec> options = {};
  bool unknown_first = false;
  bool values_may_start_with_dashes = false;
  std::string_view unknown = {};
  std::string_view missing_value = {};
  std::string_view dashed_value = {};
  std::string_view repeated = {};
  std::string_view usage = {};
};

// What the reader kept, by field.
class OptionValues {
 public:
  // True when a word of `field` was given (a flag, or an option with any value, even empty).
  bool has(std::string_view field) const { return fields_.contains(field); }
  // The value kept for `field`: the last one given.
  std::optional<std::string> value(std::string_view field) const;
  // Every value given for an `Accumulates` field, in order; empty when none was.
  std::span<const std::string> values(std::string_view field) const;

 private:
  friend std::expected<OptionValues, std::string> read_options(const OptionRules& rules,
                                                               std::span<const std::string> args);
  std::map<std::string, std::vector<std::string>, std::less<>> fields_;
};

// Reads `args` by `rules` as above; the refusal's text on the first word that fails.
std::expected<OptionValues, std::string> read_options(const OptionRules& rules, std::span<const std::string> args);

// Refuses the output folder given for `field` when the system cannot hold one of its names as
// typed (on Windows: a device name, a final dot or blank, a reserved character), so a command
// checks it before any work and nothing of it is made or sent; "{option} "{path}": {why}".
std::expected<void, std::string> check_output_option(const OptionValues& options, std::string_view field,
                                                     std::string_view option);

// The commands' rules. `package --web` and `package --native` read from their mode word on (it
// takes the game as its value); `publish` from the word after it, with unknown words refused
// first and values that may begin with "--"; `mcp` in pairs of a word and a path, a word given
// once.
extern const OptionRules kPackageWebRules;
extern const OptionRules kPackageNativeRules;
extern const OptionRules kPublishRules;
extern const OptionRules kMcpRules;

}  // namespace moltravine::tools
