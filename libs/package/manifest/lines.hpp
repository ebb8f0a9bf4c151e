#pragma once
// The lines of moltravine.txt as text, for the readers and writers that need one setting without
// parsing the manifest: a setting's value, and settings replaced or added with every other line
// kept as it was.
//
// A setting line is one that, trimmed of Unicode White_Space, is not empty, does not start with
// '#' and holds '='; its key and value are the trimmed texts before and after the first '='. A
// line ends at a line feed; a carriage return before it belongs to the line break.

#include <optional>
#include <string>
#include <string_view>

namespace moltravine::package {

struct ManifestSetting {
  std::string_view key, value;
};

// The setting `line` holds, or nothing for a blank line, a comment or a line without '='.
std::optional<ManifestSetting> manifest_setting(std::string_view line);

// The value of the first setting of `key`.
std::optional<std::string> manifest_value(std::string_view text, std::string_view key);

// `text` with "key=value" in place of the first setting of `key` (its line break kept, later
// settings of the key kept too), or added as the last line.
std::string set_manifest_lines(std::string_view text, std::string_view key, std::string_view value);

// The text with its first "name" setting and first "description"/"description.file" setting
// replaced (later ones dropped), or those lines added (name first, description last) when absent;
// an absent value leaves its key alone. Every line of the result ends in one line feed; the
// description's backslashes and line feeds are escaped as \\ and \n.
std::string set_manifest_values(std::string_view text, const std::optional<std::string>& name,
                                const std::optional<std::string>& description);

}  // namespace moltravine::package
