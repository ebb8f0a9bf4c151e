#include "package/manifest/string_tables.hpp"

#include <algorithm>
#include <set>

#include "base/bytes.hpp"
#include "base/display.hpp"
#include "base/format.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "locale/locale.hpp"

namespace moltravine::package {

using base::display_name;

namespace {

constexpr json::JsonLimits kStringsJsonLimits = {16777216, 18, 4194304, 1048576};
constexpr size_t kMaxNesting = 16;
constexpr size_t kMaxKeyChars = 256;
constexpr size_t kKeyStartChars = 64;
constexpr size_t kTagsInWarning = 8;
constexpr uint64_t kMaxLabelChars = 64;
constexpr uint64_t kMaxTipChars = 300;
constexpr uint64_t kMaxTabChars = 32;

using MessageKeySet = std::set<std::string, std::less<>>;
using Entries = std::map<std::string, std::string, std::less<>>;

PackageError string_table_error(std::string_view path, std::string message) {
  return PackageError{PackageError::Manifest{ManifestError{
      ManifestError::Invalid{"engine.strings", base::format("{}: {}", display_name(path), message)}}}};
}

std::optional<std::string> walk_string_tables(const json::JsonValue& value, const std::string& prefix, size_t depth,
                                              const std::string& tag, const MessageKeySet& message_keys,
                                              std::set<std::string, std::less<>>& seen, Entries& entries) {
  if (const std::string* text = value.if_string()) {
    if (prefix.empty()) return base::format("the {} table is an object of strings", tag);
    if (!seen.insert(prefix).second) {
      return base::format("{}: the key {} is given twice (dotted and nested)", tag, display_name(prefix));
    }
    if (message_keys.contains(prefix)) entries.insert_or_assign(prefix, *text);
    return std::nullopt;
  }
  if (const json::JsonObject* object = value.if_object()) {
    if (depth >= kMaxNesting) return base::format("string tables nest at most {} deep", kMaxNesting);
    for (const auto& [key, member] : *object) {
      if (key.empty()) return base::format("{}: a string key is not empty", tag);
      size_t chars = (prefix.empty() ? 0 : base::count_utf8_chars(prefix) + 1) + base::count_utf8_chars(key);
      if (chars > kMaxKeyChars) {
        std::string_view start = base::utf8_prefix_chars(prefix.empty() ? std::string_view(key) : std::string_view(prefix), kKeyStartChars);
        return base::format("a string key is at most {} characters ({}\u2026)", kMaxKeyChars, display_name(start));
      }
      std::string dotted = prefix.empty() ? key : prefix + "." + key;
      if (auto message = walk_string_tables(member, dotted, depth + 1, tag, message_keys, seen, entries)) {
        return message;
      }
    }
    return std::nullopt;
  }
  if (prefix.empty()) return base::format("the {} table is an object of strings", tag);
  return base::format("{} {} is not a string or an object of strings", tag, display_name(prefix));
}

}  // namespace

std::vector<OptionMessageKey> option_message_keys(const OptionDeclaration& option) {
  std::vector<OptionMessageKey> keys;
  const std::string base = "engine.option." + option.id;
  if (option.label_key) keys.push_back({base + ".label.key", *option.label_key, kMaxLabelChars});
  for (const auto& [value, key] : option.choice_keys) {
    keys.push_back({base + ".choice." + value + ".key", key, kMaxLabelChars});
  }
  if (option.tip_key) keys.push_back({base + ".tip.key", *option.tip_key, kMaxTipChars});
  if (option.tab_key) keys.push_back({base + ".category.key", *option.tab_key, kMaxTabChars});
  return keys;
}

std::string format_tag_list(const std::vector<std::string>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size() && i < kTagsInWarning; ++i) {
    if (i > 0) out.append(", ");
    out.append(tags[i]);
  }
  if (tags.size() > kTagsInWarning) out.append(base::format(" and {} more", tags.size() - kTagsInWarning));
  return out;
}

std::expected<StringTables, PackageError> check_string_tables(const std::vector<std::pair<std::string, Bytes>>& files,
                                                             Manifest& manifest) {
  std::vector<OptionMessageKey> keys;
  for (const auto& option : manifest.options) {
    auto more = option_message_keys(option);
    keys.insert(keys.end(), more.begin(), more.end());
  }
  MessageKeySet key_set;
  for (const auto& k : keys) key_set.insert(k.message_key);

  StringTables tables;
  for (const auto& [path, bytes] : files) {
    const std::string_view text = base::as_text(bytes);
    auto root = json::parse_json_bytes(text, kStringsJsonLimits);
    if (!root) return std::unexpected(string_table_error(path, base::format("is not JSON: {}", root.error().message())));
    const json::JsonObject* object = root->if_object();
    if (!object) {
      return std::unexpected(
          string_table_error(path, "is an object of tables by language tag, as strings.load reads"));
    }
    for (const auto& [raw_tag, table] : *object) {
      auto tag = locale::normalize_language_tag(raw_tag);
      if (!tag) {
        return std::unexpected(
            string_table_error(path, base::format("{} is not a language tag (BCP 47)", display_name(raw_tag))));
      }
      std::set<std::string, std::less<>> seen;
      Entries entries;
      if (auto message = walk_string_tables(table, "", 0, *tag, key_set, seen, entries)) {
        return std::unexpected(string_table_error(path, std::move(*message)));
      }
      auto it = std::find_if(tables.locales.begin(), tables.locales.end(),
                             [&](const LocaleTable& l) { return l.tag == *tag; });
      if (it != tables.locales.end()) {
        for (auto& [k, v] : entries) it->entries.insert_or_assign(k, std::move(v));
      } else if (tables.locales.size() >= kMaxLocales) {
        return std::unexpected(
            string_table_error(path, base::format("string tables are for at most {} locales", kMaxLocales)));
      } else {
        tables.locales.push_back(LocaleTable{std::move(*tag), std::move(entries)});
      }
    }
  }

  std::vector<std::string> warnings;
  for (const auto& key : keys) {
    std::vector<std::string> lacking, too_long;
    for (const auto& locale : tables.locales) {
      auto entry = locale.entries.find(key.message_key);
      if (entry == locale.entries.end()) {
        lacking.push_back(locale.tag);
      } else if (base::count_utf8_chars(entry->second) > key.max_characters) {
        too_long.push_back(locale.tag);
      }
    }
    if (lacking.size() == tables.locales.size()) {
      std::string listed;
      for (const auto& path : manifest.strings) {
        if (!listed.empty()) listed.append(", ");
        listed.append(display_name(path));
      }
      return std::unexpected(PackageError{PackageError::Manifest{ManifestError{ManifestError::Invalid{
          key.manifest_key, base::format("names {}, which no table of engine.strings ({}) has",
                                         display_name(key.message_key), listed)}}}});
    }
    if (!lacking.empty()) {
      warnings.push_back(base::format(
          "{}: {} is missing from {} of {} locales ({}): those show the next locale of their chain, else the "
          "manifest's words",
          key.manifest_key, display_name(key.message_key), lacking.size(), tables.locales.size(),
          format_tag_list(lacking)));
    }
    if (!too_long.empty()) {
      std::string count = too_long.size() == 1 ? std::string("one locale") : base::format("{} locales", too_long.size());
      warnings.push_back(base::format("{}: {} is longer than {} characters in {} ({}): the menu shows its start",
                                      key.manifest_key, display_name(key.message_key), key.max_characters, count,
                                      format_tag_list(too_long)));
    }
  }
  manifest.warnings.insert(manifest.warnings.end(), warnings.begin(), warnings.end());
  return tables;
}

std::expected<std::optional<StringTables>, PackageError> read_string_tables(const PackageSource& source,
                                                                           const FileMap& files,
                                                                           const ExcludedMap& excluded,
                                                                           Manifest& manifest) {
  if (manifest.strings.empty()) return std::optional<StringTables>();
  std::vector<std::pair<std::string, Bytes>> read;
  for (const auto& path : manifest.strings) {
    if (!files.contains(path)) {
      if (auto why = find_exclusion(excluded, path)) {
        return std::unexpected(PackageError{PackageError::Excluded{path, std::move(*why), "engine.strings"}});
      }
      return std::unexpected(PackageError{PackageError::MissingFile{"engine.strings", path}});
    }
    auto bytes = read_package_entry(source, files, path, kMaxStringsFileBytes);
    if (!bytes) {
      if (bytes.error().is<PackageError::FileTooLarge>()) {
        return std::unexpected(PackageError{PackageError::Manifest{ManifestError{ManifestError::Invalid{
            "engine.strings", base::format("{} is over {} MiB", display_name(path), kMaxStringsFileBytes >> 20)}}}});
      }
      return std::unexpected(std::move(bytes.error()));
    }
    read.emplace_back(path, std::move(*bytes));
  }
  auto tables = check_string_tables(read, manifest);
  if (!tables) return std::unexpected(std::move(tables.error()));
  return std::optional<StringTables>(std::move(*tables));
}

}  // namespace moltravine::package
