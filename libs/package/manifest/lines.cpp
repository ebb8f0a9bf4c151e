#include "package/manifest/lines.hpp"

#include <vector>

#include "base/unicode_tables.hpp"

namespace moltravine::package {
namespace {

// The lines of `text` without their line breaks; a last line without a line feed counts unless it
// is empty.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string escape_description(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

std::optional<ManifestSetting> manifest_setting(std::string_view line) {
  line = base::trim_unicode_white_space(line);
  size_t eq = line.find('=');
  if (line.empty() || line.front() == '#' || eq == std::string_view::npos) return std::nullopt;
  return ManifestSetting{base::trim_unicode_white_space(line.substr(0, eq)),
                         base::trim_unicode_white_space(line.substr(eq + 1))};
}

std::optional<std::string> manifest_value(std::string_view text, std::string_view key) {
  for (std::string_view line : split_lines(text))
    if (auto setting = manifest_setting(line); setting && setting->key == key) return std::string(setting->value);
  return std::nullopt;
}

std::string set_manifest_lines(std::string_view text, std::string_view key, std::string_view value) {
  std::string out;
  bool replaced = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(start, end - start);
    start = end;
    if (auto setting = manifest_setting(line); !replaced && setting && setting->key == key) {
      std::string_view ending = line.ends_with("\r\n") ? "\r\n" : line.ends_with('\n') ? "\n" : "";
      out.append(key).append("=").append(value).append(ending);
      replaced = true;
      continue;
    }
    out.append(line);
  }
  if (!replaced) {
    if (!out.empty() && !out.ends_with('\n')) out.push_back('\n');
    out.append(key).append("=").append(value).append("\n");
  }
  return out;
}

std::string set_manifest_values(std::string_view text, const std::optional<std::string>& name,
                                const std::optional<std::string>& description) {
  const std::string escaped = description ? escape_description(*description) : std::string();
  std::string out;
  bool name_written = false, description_written = false;
  for (std::string_view line : split_lines(text)) {
    auto setting = manifest_setting(line);
    std::string_view key = setting ? setting->key : std::string_view();
    if (setting && name && key == "name") {
      if (!name_written) out += "name=" + *name + "\n";
      name_written = true;
    } else if (setting && description && (key == "description" || key == "description.file")) {
      if (!description_written) out += "description=" + escaped + "\n";
      description_written = true;
    } else {
      out.append(line);
      out += '\n';
    }
  }
  if (name && !name_written) out.insert(0, "name=" + *name + "\n");
  if (description && !description_written) out += "description=" + escaped + "\n";
  return out;
}

}  // namespace moltravine::package
