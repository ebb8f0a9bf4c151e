#include "package/web/remote_index.hpp"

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

using json::JsonValue;

std::unexpected<RemoteIndexError> index_error(std::string message) {
  return std::unexpected(RemoteIndexError{RemoteIndexError::Index{std::move(message)}});
}

}  // namespace

std::string RemoteIndexError::message() const {
  if (auto* index = std::get_if<Index>(&value)) return "moltravine-remote.json: " + index->message;
  const auto& key = std::get<Key>(value);
  return base::format("moltravine.txt {}: {}", key.key, key.reason);
}

std::string to_display_text(const RemoteIndexError& error) { return error.message(); }

std::optional<Sha256Bytes> parse_sha256_hex(std::string_view text) {
  Sha256Bytes out{};
  if (!base::decode_lower_hex(text, out)) return std::nullopt;
  return out;
}

std::expected<RemoteIndex, RemoteIndexError> read_remote_index(std::string_view bytes) {
  constexpr uint64_t kMaxBytes = 16777216;
  if (bytes.size() > kMaxBytes) return index_error(base::format("exceeds {} MiB", 16));
  auto parsed = json::parse_json_bytes(bytes, json::JsonLimits{kMaxBytes, 4, 524296, 512});
  if (!parsed) return index_error(parsed.error().message());
  const JsonValue* format = parsed->get("format");
  if (!format || !format->is_number()) return index_error("has no format");
  if (base::number_text_to_u64(format->number_text()) != 1u)
    return index_error(base::format("format {} is newer than this runtime reads ({})", format->number_text(), 1));
  const JsonValue* files = parsed->get("files");
  if (!files || !files->is_object()) return index_error("has no files object");
  if (files->as_object().size() > 65536) return index_error(base::format("lists more than {} files", 65536));
  RemoteIndex index;
  std::map<std::string, std::string, std::less<>> folded;
  uint64_t total = 0;
  for (const auto& [name, entry] : files->as_object()) {
    auto path = check_package_path(name);
    if (!path) return index_error(base::format("names an unusable path {}", path.error().message()));
    const std::string shown = display_name(*path);
    if (has_dot_name(*path) || is_reserved_root_name(*path)) return index_error(base::format("lists {}", shown));
    auto [slot, fresh] = folded.emplace(fold_case_key(*path), *path);
    if (!fresh)
      return index_error(base::format("lists {} and {}, which some systems take for the same file", display_name(slot->second),
                                      shown));
    const JsonValue* size_value = entry.get("size");
    std::optional<uint64_t> size;
    if (size_value && size_value->is_number()) size = base::number_text_to_u64(size_value->number_text());
    if (!size) return index_error(base::format("{} has no size", shown));
    if (*size > kMaxRemoteFileBytes)
      return index_error(base::format("{} is larger than a remote file may be ({} MiB)", shown, 512));
    const JsonValue* sha = entry.get("sha256");
    std::optional<Sha256Bytes> digest;
    if (sha && sha->is_string()) digest = parse_sha256_hex(sha->as_string());
    if (!digest) return index_error(base::format("{} has no sha256", shown));
    RemoteEntry out{*size, *digest, std::nullopt};
    if (const JsonValue* stored = entry.get("stored")) {
      std::optional<uint64_t> value;
      if (stored->is_number()) value = base::number_text_to_u64(stored->number_text());
      if (!value || *value < 1 || *value > kMaxRemoteFileBytes)
        return index_error(base::format("{} has an unusable stored size", shown));
      out.stored = *value;
    }
    if (const JsonValue* chunks = entry.get("chunks")) {
      if (!chunks->is_array()) return index_error(base::format("{} has an unusable piece list", shown));
      uint64_t needed = (*size + kRemotePieceBytes - 1) / kRemotePieceBytes;
      if (out.stored || chunks->as_array().size() != needed)
        return index_error(base::format("{} lists {} pieces where its size has {}{}", shown, chunks->as_array().size(), needed,
                                        out.stored ? " (and a compressed object has none)" : ""));
      std::vector<Sha256Bytes> digests;
      for (const JsonValue& piece : chunks->as_array()) {
        std::optional<Sha256Bytes> d;
        if (piece.is_string()) d = parse_sha256_hex(piece.as_string());
        if (!d) return index_error(base::format("{} has an unusable piece hash", shown));
        digests.push_back(*d);
      }
      index.pieces.emplace(*path, std::move(digests));
    }
    total = total + *size < total ? UINT64_MAX : total + *size;
    index.files.emplace(*path, out);
  }
  if (total > 17179869184ull) return index_error(base::format("lists more than {} GiB", 16));
  return index;
}

std::string write_remote_index(const std::map<std::string, RemoteEntry, std::less<>>& files,
                               const std::map<std::string, std::vector<Sha256Bytes>, std::less<>>& pieces) {
  std::string out = "{\n";
  if (files.empty()) {
    out += "  \"files\": {},\n";
  } else {
    out += "  \"files\": {\n";
    size_t i = 0;
    for (const auto& [path, entry] : files) {
      auto name = json::json_to_string(json::JsonValue(path));
      out += "    " + (name ? *name : std::string("\"\""));
      out += base::format(": {{\"sha256\": \"{}\", \"size\": {}", base::hex_lower(entry.sha256), entry.size);
      if (entry.stored) out += base::format(", \"stored\": {}", *entry.stored);
      if (auto it = pieces.find(path); it != pieces.end()) {
        out += ", \"chunks\": [";
        for (size_t k = 0; k < it->second.size(); ++k)
          out += (k ? ", \"" : "\"") + base::hex_lower(it->second[k]) + "\"";
        out += "]";
      }
      out += ++i < files.size() ? "},\n" : "}\n";
    }
    out += "  },\n";
  }
  out += "  \"format\": 1\n}\n";
  return out;
}

}  // namespace moltravine::package
