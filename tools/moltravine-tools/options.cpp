#include "options.hpp"

#include <algorithm>

#include "base/decimal.hpp"
#include "base/display.hpp"
#include "base/format.hpp"
#include "package/manifest/manifest.hpp"
#include "sys/output_dir.hpp"

namespace moltravine::tools {

std::optional<std::string> OptionValues::value(std::string_view field) const {
  auto it = fields_.find(field);
  if (it == fields_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::expected<void, std::string> check_output_option(const OptionValues& options, std::string_view field,
                                                     std::string_view option) {
  auto path = options.value(field);
  if (!path) return {};
  if (auto problem = sys::output_path_problem(*path))
    return std::unexpected(
        base::format("{} {}: {}", option, base::quote_text(*path), base::windows_name_problem_message(*problem)));
  return {};
}

std::span<const std::string> OptionValues::values(std::string_view field) const {
  auto it = fields_.find(field);
  if (it == fields_.end()) return {};
  return it->second;
}

namespace {

const OptionSpec* find_option(const OptionRules& rules, std::string_view word) {
  auto it = std::find_if(rules.options.begin(), rules.options.end(),
                         [&](const OptionSpec& spec) { return spec.word == word; });
  return it == rules.options.end() ? nullptr : &*it;
}

std::unexpected<std::string> refuse(std::string_view pattern, const std::string& word, const OptionRules& rules) {
  return std::unexpected(base::format(pattern, word, rules.usage));
}

bool starts_with_dashes(std::string_view value) { return value.size() >= 2 && value.starts_with("--"); }

}  // namespace

std::expected<OptionValues, std::string> read_options(const OptionRules& rules, std::span<const std::string> args) {
  OptionValues read;
  for (size_t i = 0; i < args.size();) {
    const std::string& word = args[i];
    const OptionSpec* spec = find_option(rules, word);
    if (spec && spec->takes == Takes::Flag) {
      read.fields_[std::string(spec->field)];
      ++i;
      continue;
    }
    if (!spec && rules.unknown_first) return refuse(rules.unknown, word, rules);
    if (i + 1 >= args.size()) return refuse(rules.missing_value, word, rules);
    const std::string& value = args[i + 1];
    if (!rules.values_may_start_with_dashes && starts_with_dashes(value))
      return refuse(rules.dashed_value, word, rules);
    if (!spec) return refuse(rules.unknown, word, rules);
    auto [slot, fresh] = read.fields_.try_emplace(std::string(spec->field));
    if (!fresh && spec->repeat == Repeat::Refused) return refuse(rules.repeated, word, rules);
    if (spec->check) {
      if (auto refused = spec->check(value)) return std::unexpected(std::move(*refused));
    }
    if (spec->repeat != Repeat::Accumulates) slot->second.clear();
    slot->second.push_back(value);
    i += 2;
  }
  return read;
}

namespace {

std::optional<std::string> check_engine_version(std::string_view value) {
  if (package::parse_version(value)) return std::nullopt;
  return base::format("--engine-version takes major.minor.patch, such as 1.0.0, not {}", base::quote_text(value));
}

std::optional<std::string> check_mode(std::string_view value) {
  if (value == "merge" || value == "replace") return std::nullopt;
  return std::string("--mode is replace or merge");
}

std::optional<std::string> check_target(std::string_view value) {
  if (value == "web") return std::nullopt;
  return base::format("publishing {} builds uses the publisher/catalog pipeline, which needs a binary-publish grant "
                      "and is not supported yet; publish --target web or --server",
                      value);
}

std::optional<std::string> check_wait_seconds(std::string_view value) {
  if (base::number_text_to_u64(value)) return std::nullopt;
  return std::string("--wait-seconds takes a number");
}

constexpr OptionSpec kPackageWebOptions[] = {
    {"--web", Takes::Value, Repeat::LastWins, "game"},
    {"--offline", Takes::Flag, Repeat::LastWins, "offline"},
    {"--engine-base", Takes::Value, Repeat::LastWins, "engine-base"},
    {"--loader-base", Takes::Value, Repeat::LastWins, "loader-base"},
    {"--engine-version", Takes::Value, Repeat::LastWins, "engine-version", &check_engine_version},
    {"--manifest", Takes::Value, Repeat::LastWins, "manifest"},
    {"--out", Takes::Value, Repeat::LastWins, "out"},
    {"--out-dir", Takes::Value, Repeat::LastWins, "out"},
    {"--remote-out", Takes::Value, Repeat::LastWins, "remote-out"},
    {"--max-upload-mib", Takes::Value, Repeat::LastWins, "max-upload-mib"},
    {"--max-upload-paths", Takes::Value, Repeat::LastWins, "max-upload-paths"},
    {"--game-id", Takes::Value, Repeat::LastWins, "game-id"},
};

constexpr OptionSpec kPackageNativeOptions[] = {
    {"--native", Takes::Value, Repeat::LastWins, "game"},
    {"--engine-base", Takes::Value, Repeat::LastWins, "engine-base"},
    {"--versions", Takes::Value, Repeat::LastWins, "versions"},
    {"--remote-out", Takes::Value, Repeat::LastWins, "remote-out"},
    {"--max-upload-mib", Takes::Value, Repeat::LastWins, "max-upload-mib"},
    {"--max-upload-paths", Takes::Value, Repeat::LastWins, "max-upload-paths"},
    {"--game-id", Takes::Value, Repeat::LastWins, "game-id"},
};

// The build words (--target, --server, --client, --features, --manifest-path, --release) are
// read so that the checks after reading can name them; this tool publishes prepared files only.
constexpr OptionSpec kPublishOptions[] = {
    {"--new", Takes::Flag, Repeat::LastWins, "new"},
    {"--server", Takes::Flag, Repeat::LastWins, "server"},
    {"--socket", Takes::Flag, Repeat::LastWins, "socket"},
    {"--release", Takes::Flag, Repeat::LastWins, "release"},
    {"--mode", Takes::Value, Repeat::LastWins, "mode", &check_mode},
    {"--target", Takes::Value, Repeat::LastWins, "target", &check_target},
    {"--game-id", Takes::Value, Repeat::LastWins, "game-id"},
    {"--features", Takes::Value, Repeat::Accumulates, "features"},
    {"--display-name", Takes::Value, Repeat::LastWins, "display-name"},
    {"--description", Takes::Value, Repeat::LastWins, "description"},
    {"--client", Takes::Value, Repeat::LastWins, "client"},
    {"--bundle", Takes::Value, Repeat::LastWins, "bundle"},
    {"--upload", Takes::Value, Repeat::LastWins, "upload"},
    {"--remote-out", Takes::Value, Repeat::LastWins, "remote-out"},
    {"--out-dir", Takes::Value, Repeat::LastWins, "out-dir"},
    {"--manifest-path", Takes::Value, Repeat::LastWins, "manifest-path"},
    {"--wait-seconds", Takes::Value, Repeat::LastWins, "wait-seconds", &check_wait_seconds},
};

constexpr OptionSpec kMcpOptions[] = {
    {"--package", Takes::Value, Repeat::Refused, "package"},
    {"--runtime", Takes::Value, Repeat::Refused, "runtime"},
    {"--build-script", Takes::Value, Repeat::Refused, "build-script"},
};

}  // namespace

const OptionRules kPackageWebRules = {
    .options = kPackageWebOptions,
    .unknown = "unknown option '{0}' for --web; {1}",
    .missing_value = "{0} takes a value; {1}",
    .dashed_value = "{0} takes a value; {1}",
    .usage = "usage: forge moltravine package --web GAME [--engine-base URL] [--loader-base URL] [--offline] "
             "[--engine-version X.Y.Z] [--manifest RELEASE] [--out DIR] [--remote-out DIR] [--max-upload-mib N] "
             "[--max-upload-paths N] [--game-id ID]",
};

const OptionRules kPackageNativeRules = {
    .options = kPackageNativeOptions,
    .unknown = "unknown option '{0}' for --native; {1}",
    .missing_value = "{0} takes a value; {1}",
    .dashed_value = "{0} takes a value; {1}",
    .usage = "usage: forge moltravine package --native GAME [--engine-base URL] [--versions AREA] [--remote-out DIR] "
             "[--max-upload-mib N] [--max-upload-paths N] [--game-id ID]",
};

const OptionRules kPublishRules = {
    .options = kPublishOptions,
    .unknown_first = true,
    .values_may_start_with_dashes = true,
    .unknown = "unknown publish option '{0}'",
    .missing_value = "missing option value",
};

// A path is never an option word, so a value that looks like one is a forgotten path.
const OptionRules kMcpRules = {
    .options = kMcpOptions,
    .unknown = "unknown or repeated mcp option {0}",
    .missing_value = "mcp options take a path",
    .dashed_value = "{0} takes a path",
    .repeated = "unknown or repeated mcp option {0}",
};

}  // namespace moltravine::tools
