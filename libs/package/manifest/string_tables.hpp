#pragma once
// The game's string tables: the JSON files named by `engine.strings`, each an object of tables by
// language tag, merged by normalized tag (a later file, or a later spelling of the same tag,
// wins). Only the texts of the message keys that the options name are kept.
//
// Refuses (as the package's error): a listed file that is missing or excluded, one over 16 MiB,
// text that is not JSON within 16 MiB / depth 18 / 4194304 nodes / 1 MiB strings, a root that is
// not an object, a root key that is not a language tag, a table or value that is not a string or
// an object of strings, an empty key, a dotted key over 256 characters, nesting of 16 objects
// below a tag, a key given both dotted and nested, more than 1000 locales, and an option message
// key that no locale has. A key missing from some locales, and a text longer than its menu place,
// only warn.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "package/files/errors.hpp"
#include "package/manifest/manifest.hpp"
#include "package/files/source.hpp"

namespace moltravine::package {

inline constexpr uint64_t kMaxStringsFileBytes = 16777216;
inline constexpr size_t kMaxLocales = 1000;

struct LocaleTable {
  std::string tag;                                         // normalized language tag
  std::map<std::string, std::string, std::less<>> entries;  // dotted message key -> text
  friend bool operator==(const LocaleTable&, const LocaleTable&) = default;
};

struct StringTables {
  std::vector<LocaleTable> locales;  // in the order their tags were first met
  friend bool operator==(const StringTables&, const StringTables&) = default;
};

// One message key an option names, with the manifest key that names it and the most characters
// its place in the menu shows.
struct OptionMessageKey {
  std::string manifest_key;
  std::string message_key;
  uint64_t max_characters = 0;
};

// label (64), each choice (64), tip (300), category (32), in that order.
std::vector<OptionMessageKey> option_message_keys(const OptionDeclaration& option);

// The first 8 tags joined by ", ", then " and N more".
std::string format_tag_list(const std::vector<std::string>& tags);

// The tables of the files already read (package path, bytes), in `manifest.strings` order,
// checked against the options' message keys; the warnings go to the end of `manifest.warnings`
// (none on failure).
std::expected<StringTables, PackageError> check_string_tables(const std::vector<std::pair<std::string, Bytes>>& files,
                                                             Manifest& manifest);

// Reads the files of `manifest.strings` through the package and checks them. No tables (and
// nothing read) when the list is empty.
std::expected<std::optional<StringTables>, PackageError> read_string_tables(const PackageSource& source,
                                                                           const FileMap& files,
                                                                           const ExcludedMap& excluded,
                                                                           Manifest& manifest);

}  // namespace moltravine::package
