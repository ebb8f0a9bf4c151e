#include "package/access/files_index.hpp"

#include <set>

#include "base/decimal.hpp"
#include "base/display.hpp"
#include "base/format.hpp"
#include "base/hex.hpp"
#include "base/unicode_tables.hpp"
#include "json/json.hpp"
#include "package/files/paths.hpp"
#include "package/files/source.hpp"

namespace moltravine::package {

using base::display_name;
using base::fold_case_key;

namespace {

constexpr json::JsonLimits kIndexLimits{16777216, 4, 655368, 512};

std::optional<std::array<uint8_t, 32>> decode_digest(const std::string& text) {
  std::array<uint8_t, 32> out{};
  if (!base::decode_lower_hex(text, out)) return std::nullopt;
  return out;
}

std::string json_string(std::string_view text) {
  auto written = json::json_to_string(json::JsonValue(text));
  // Package paths are far below the writer's limits; a failure would be a broken invariant.
  if (!written) throw std::logic_error("files index: a path could not be written as JSON");
  return std::move(*written);
}

}  // namespace

std::expected<FileIndex, std::string> read_files_index(std::string_view bytes) {
  if (bytes.size() > kMaxFilesIndexBytes) return std::unexpected(base::format("exceeds {} MiB", 16));
  auto parsed = json::parse_json_bytes(bytes, kIndexLimits);
  if (!parsed) return std::unexpected(parsed.error().message());
  const json::JsonValue& top = *parsed;
  const json::JsonValue* format = top.get("format");
  if (!top.is_object() || !format || !format->is_number()) return std::unexpected(std::string("has no format"));
  auto version = base::number_text_to_u64(format->number_text());
  if (!version || *version != 1 || format->number_text() != "1") {
    return std::unexpected(base::format("format {} is newer than this runtime reads ({})", format->number_text(), 1));
  }
  const json::JsonValue* files = top.get("files");
  if (!files || !files->is_object()) return std::unexpected(std::string("has no files object"));
  FileIndex index;
  std::map<std::string, std::string, std::less<>> folded;
  for (const auto& [key, value] : files->as_object()) {
    if (auto checked = check_package_path(key); !checked) {
      return std::unexpected(base::format("names an unusable path {}", checked.error().message()));
    }
    if (has_dot_name(key) || key == "moltravine-files.json") {
      return std::unexpected(base::format("lists {}", display_name(key)));
    }
    std::string fold = fold_case_key(key);
    if (auto it = folded.find(fold); it != folded.end()) {
      return std::unexpected(base::format("lists {} and {}, which some systems take for the same file",
                                          display_name(it->second), display_name(key)));
    }
    folded.emplace(std::move(fold), key);
    const json::JsonValue* size = value.get("size");
    std::optional<uint64_t> size_value;
    if (value.is_object() && size && size->is_number()) size_value = base::number_text_to_u64(size->number_text());
    if (!size_value) return std::unexpected(base::format("{} has no size", display_name(key)));
    const json::JsonValue* digest = value.get("sha256");
    std::optional<std::array<uint8_t, 32>> digest_value;
    if (digest && digest->is_string()) digest_value = decode_digest(digest->as_string());
    if (!digest_value) return std::unexpected(base::format("{} has no sha256", display_name(key)));
    index.files.emplace(key, IndexedFile{*size_value, *digest_value});
  }
  if (index.files.size() > kMaxIndexedFiles) return std::unexpected(std::string("lists too many files"));
  if (const json::JsonValue* excluded = top.get("excluded")) {
    if (!excluded->is_array() || excluded->as_array().size() > kMaxIndexExcluded) {
      return std::unexpected(std::string("excluded is not a list of paths"));
    }
    for (const auto& element : excluded->as_array()) {
      if (!element.is_string()) return std::unexpected(std::string("excluded holds a non-string"));
      const std::string& text = element.as_string();
      std::string_view path = text;
      if (path.ends_with('/')) path.remove_suffix(1);
      if (auto checked = check_package_path(path); !checked) {
        return std::unexpected(base::format("excludes an unusable path {}", checked.error().message()));
      }
      if (has_dot_name(path)) return std::unexpected(base::format("excludes {}", display_name(text)));
      if (index.files.contains(path)) {
        return std::unexpected(base::format(
            "excludes {}, which it also lists as a package file (an ignore rule such as /* in .moltravineignore "
            "left out a file the package needs: package again with a newer moltravine, or keep it with a ! line)",
            display_name(text)));
      }
      index.excluded.push_back(text);
    }
  }
  return index;
}

std::string write_files_index(const FileIndex& index) {
  std::string out = "{\n  \"files\": {";
  bool first = true;
  for (const auto& [path, file] : index.files) {
    out.append(first ? "\n" : ",\n");
    first = false;
    out.append("    ");
    out.append(json_string(path));
    out.append(": {\"sha256\": \"");
    out.append(base::hex_lower(file.sha256));
    out.append("\", \"size\": ");
    out.append(std::to_string(file.size));
    out.append("}");
  }
  if (!index.files.empty()) out.append("\n  ");
  out.append("},\n");
  if (!index.excluded.empty()) {
    out.append("  \"excluded\": [");
    for (size_t i = 0; i < index.excluded.size(); ++i) {
      if (i) out.append(", ");
      out.append(json_string(index.excluded[i]));
    }
    out.append("],\n");
  }
  out.append("  \"format\": 1\n}\n");
  return out;
}

}  // namespace moltravine::package
