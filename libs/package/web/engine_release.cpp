#include "package/web/engine_release.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/display.hpp"
#include "base/format.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"
#include "json/json.hpp"
#include "package/files/paths.hpp"
#include "package/access/walk.hpp"
#include "sys/confined.hpp"
#include "sys/files.hpp"
#include "sys/path_text.hpp"

namespace moltravine::package {

using base::decode_utf8;
using base::display_name;
using base::equals_ascii_nocase;
using base::is_white_space;

namespace {

using json::JsonValue;

constexpr std::string_view kVersionsJson = "versions.json";
constexpr std::string_view kManifestJson = "manifest.json";
constexpr std::string_view kNativePlatform = "windows-x86_64";

// An integer member: a number whose text is plain decimal digits.
std::optional<uint64_t> integer_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.get(key);
  if (!v || !v->is_number()) return std::nullopt;
  return base::number_text_to_u64(v->number_text());
}

bool is_plain_integer(const JsonValue* v) {
  if (!v || !v->is_number()) return false;
  const std::string& t = v->number_text();
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_lower_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool has_non_white_space(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size())
    if (!is_white_space(decode_utf8(s, pos))) return true;
  return false;
}

}  // namespace

std::string default_engine_base_url() { return std::string(kPlatformEngineOrigin) + "/engine"; }

std::string display_version(const ReleaseVersion& v) { return base::format("{}.{}.{}", v.major, v.minor, v.patch); }

std::string release_manifest_url(const EngineBase& base, const ReleaseVersion& version) {
  return base::format("{}{}/{}/{}", base.origin, base.path, display_version(version), kManifestJson);
}

std::string missing_index_error(const EngineBase& base) {
  return base::format("{} has no {}: no release is published there", base.text(), kVersionsJson);
}

std::expected<EngineBase, std::string> check_engine_base(std::string_view url) {
  auto refuse = [&](std::string_view reason) { return std::unexpected(base::format("engine base {}: {}", url, reason)); };
  const std::string games_load = base::format(
      "games load the engine only from {} (a loopback http://127.0.0.1:<port> or http://localhost:<port> base tests "
      "a local release)",
      default_engine_base_url());
  std::string_view text = url;
  while (text.ends_with('/')) text.remove_suffix(1);
  for (std::string_view origin : {kPlatformEngineOrigin, kPlatformWikiOrigin}) {
    if (text.size() == origin.size() + 7 && equals_ascii_nocase(text.substr(0, origin.size()), origin) &&
        text.substr(origin.size()) == "/engine")
      return EngineBase{std::string(kPlatformEngineOrigin), "/engine"};
  }
  if (!text.starts_with("http://")) return refuse(games_load);
  std::string_view rest = text.substr(7);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  size_t colon = authority.find(':');
  std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    uint32_t value = 0;
    for (char c : port) {
      if (!digits || value > 65535) break;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!digits || value == 0 || value > 65535) return refuse("its port is not a number from 1 to 65535");
  }
  if (host != "127.0.0.1" && host != "localhost") return refuse(games_load);
  const std::string_view path_reason = "its path may hold letters, digits and - . _ ~ @ + % only (no query or fragment)";
  for (char c : path) {
    bool ok = base::is_ascii_alnum(c) || std::string_view("-._~@+%/").find(c) != std::string_view::npos;
    if (!ok) return refuse(path_reason);
  }
  if (path.find("//") != std::string_view::npos) return refuse(path_reason);
  for (auto name : split_path_names(path))
    if (name == "." || name == "..") return refuse(path_reason);
  return EngineBase{"http://" + std::string(authority), std::string(path)};
}

std::string release_file_sri(std::span<const uint8_t> bytes) {
  auto digest = crypto::sha384_digest(bytes);
  if (!digest) throw std::logic_error("release file too large to hash");
  return "sha384-" + crypto::to_base64(*digest);
}

bool is_sha384_sri(std::string_view text) {
  if (text.size() <= 6 || !text.starts_with("sha384-")) return false;
  auto decoded = crypto::base64_decode(text.substr(7));
  return decoded && decoded->size() == 48;
}

std::expected<ReleaseManifest, std::string> read_release_manifest(std::span<const uint8_t> bytes) {
  auto no = [](std::string_view what) { return std::unexpected(base::format("the release manifest has no {}", what)); };
  auto parsed = json::parse_json_bytes(bytes, json::JsonLimits{4194304, 64, 100000, 1048576});
  if (!parsed) return std::unexpected(base::format("the release manifest is not JSON: {}", parsed.error().message()));
  const JsonValue& top = *parsed;
  if (!top.is_object() || top.as_object().empty()) return no("version");
  const JsonValue* version_text = top.get("version");
  if (!version_text || !version_text->is_string()) return no("version");
  auto version = parse_version(version_text->as_string());
  if (!version)
    return std::unexpected(
        base::format("the release manifest's version {} is not X.Y.Z", display_name(version_text->as_string())));
  ReleaseManifest out;
  out.version = *version;
  const JsonValue* api = top.get("api");
  if (!api || !api->is_object() || !is_plain_integer(api->get("major"))) return no("api.major");
  if (!is_plain_integer(api->get("minor"))) return no("api.minor");
  auto major = integer_member(*api, "major");
  auto minor = integer_member(*api, "minor");
  if (!major || !minor || *major > UINT32_MAX || *minor > UINT32_MAX)
    return std::unexpected(std::string("number too large to fit in target type"));
  out.api_major = static_cast<uint32_t>(*major);
  out.api_minor = static_cast<uint32_t>(*minor);
  const JsonValue* files = top.get("files");
  if (!files || !files->is_object()) return std::unexpected(std::string("the release manifest has no files"));
  for (const auto& [name, entry] : files->as_object()) {
    auto path = check_package_path(name);
    if (!path) return std::unexpected(base::format("the release manifest names {}", path.error().message()));
    auto size = integer_member(entry, "size");
    if (!is_plain_integer(entry.get("size")) || !size) return no("size for " + display_name(name));
    const JsonValue* sri = entry.get("sha384");
    if (!sri || !sri->is_string()) return no("sha384 for " + display_name(name));
    if (!is_sha384_sri(sri->as_string()))
      return std::unexpected(base::format("the release manifest's hash for {} is not sha384 SRI", display_name(name)));
    if (const JsonValue* lazy = entry.get("lazy"); lazy && !lazy->is_bool())
      return std::unexpected(base::format("the release manifest's lazy for {} is not a boolean", display_name(name)));
    out.files.emplace(name, ReleaseFile{*size, sri->as_string()});
  }
  return out;
}

std::expected<std::string, std::string> loader_script_sri(const std::map<std::string, ReleaseFile, std::less<>>& files) {
  auto it = files.find("moltravine.js");
  if (it == files.end()) return std::unexpected(std::string("the release manifest lists no moltravine.js"));
  return it->second.sha384;
}

std::expected<VerifiedRelease, std::string> verify_release_dir(const std::string& dir) {
  const std::string& shown = dir;
  auto file = sys::open_file_for_reading(sys::join_path(dir, kManifestJson));
  std::expected<std::string, sys::FileError> text =
      file ? file->read_to_end(4194305, 65536) : std::expected<std::string, sys::FileError>(std::unexpected(file.error()));
  if (!text) return std::unexpected(base::format("{}/{}: {}", shown, kManifestJson, text.error().message));
  std::span<const uint8_t> manifest_bytes(reinterpret_cast<const uint8_t*>(text->data()), text->size());
  auto manifest = read_release_manifest(manifest_bytes);
  if (!manifest) return std::unexpected(manifest.error());

  // Asked of the entry itself: the system would resolve a link written "L/" or "L/.".
  if (auto status = sys::path_status(sys::entry_path(dir)); status && status->type == sys::FileType::Symlink)
    return std::unexpected(base::format("{}: {}", shown, "the release directory is a link, not a directory"));
  OpenState state;
  state.rules = default_rules();
  state.file_limit = 4096;
  state.local_byte_limit = 536870912;
  // One root for the walk and every read after it: the files checked are the files listed.
  auto root = sys::open_confined_root(shown);
  if (!root) return std::unexpected(base::format("{}: {}", shown, package_io_error(root.error()).message()));
  if (auto walked = walk_package_dir(*root, state, &state.rules); !walked)
    return std::unexpected(base::format("{}: {}", shown, walked.error().message()));

  auto still_to_find = manifest->files;
  for (const auto& [path, listed_size] : state.files) {
    if (path == kManifestJson || path.starts_with("native/")) continue;
    auto it = still_to_find.find(path);
    if (it == still_to_find.end())
      return std::unexpected(base::format("{} holds {}, which its manifest does not list", shown, display_name(path)));
    ReleaseFile expected = it->second;
    still_to_find.erase(it);
    auto handle = sys::open_confined(*root, path);
    if (!handle) return std::unexpected(handle.error().message);
    auto bytes = handle->read_to_end(expected.size + 1, static_cast<size_t>(std::min<uint64_t>(expected.size, 1 << 20)));
    if (!bytes) return std::unexpected(bytes.error().message);
    std::span<const uint8_t> content(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    if (expected.size != listed_size || bytes->size() != expected.size || release_file_sri(content) != expected.sha384)
      return std::unexpected(base::format("{}/{} does not match its manifest", shown, display_name(path)));
  }
  if (!still_to_find.empty())
    return std::unexpected(
        base::format("{} lacks {}, which its manifest lists", shown, display_name(still_to_find.begin()->first)));
  return VerifiedRelease{std::move(*manifest), release_file_sri(manifest_bytes)};
}

namespace {

// Format 1, or format 2, which adds native runtimes and lets a version have no web runtime.
std::expected<uint64_t, std::string> read_index_format(const JsonValue& top) {
  const JsonValue* format_value = top.is_object() && !top.as_object().empty() ? top.get("format") : nullptr;
  std::optional<uint64_t> format;
  if (is_plain_integer(format_value)) format = base::number_text_to_u64(format_value->number_text());
  if (!format || (*format != 1 && *format != 2))
    return std::unexpected(base::format("{} is not format 1 or {}: a newer {} moltravine or runtime reads it", kVersionsJson, 2,
                                        kBuildToolCommandWord));
  return *format;
}

std::expected<ReleaseVersion, std::string> read_entry_version(const JsonValue& entry) {
  const JsonValue* version_text = entry.is_object() && !entry.as_object().empty() ? entry.get("version") : nullptr;
  std::optional<ReleaseVersion> version;
  if (version_text && version_text->is_string()) version = parse_version(version_text->as_string());
  if (!version) return std::unexpected(base::format("{} lists an unreadable version", kVersionsJson));
  return *version;
}

// Format 1 gives the web runtime's manifest hash on the entry itself; format 2 in a "web" member,
// which a version without a web runtime leaves out or sets to null.
std::expected<void, std::string> read_web_manifest(const JsonValue& entry, uint64_t format, const std::string& v,
                                                   Release& release) {
  const JsonValue* manifest = nullptr;
  bool web_error = false;
  if (format == 1) {
    manifest = entry.get("manifest");
    if (!manifest) web_error = true;
  } else if (const JsonValue* web = entry.get("web"); web && !web->is_null()) {
    if (!web->is_object())
      return std::unexpected(base::format("{} lists {}'s web runtime unreadably", kVersionsJson, v));
    if (!(manifest = web->get("manifest"))) web_error = true;
  }
  if (manifest && !(manifest->is_string() && is_sha384_sri(manifest->as_string()))) web_error = true;
  if (web_error) return std::unexpected(base::format("{} lists {} without its manifest hash", kVersionsJson, v));
  if (manifest) release.web_manifest = manifest->as_string();
  return {};
}

// "revoked": true with a "revokedReason", or the reason itself as "revoked"; false, null or
// absent for a version in good standing.
std::expected<void, std::string> read_revocation(const JsonValue& entry, const std::string& v, Release& release) {
  const JsonValue* revoked = entry.get("revoked");
  const JsonValue* reason = entry.get("revokedReason");
  auto revokes_unreadably = [&] { return std::unexpected(base::format("{} revokes {} without a reason", kVersionsJson, v)); };
  if (!revoked || revoked->is_null() || (revoked->is_bool() && !revoked->as_bool())) return {};
  if (revoked->is_bool()) {
    if (!reason || !reason->is_string() || !has_non_white_space(reason->as_string())) return revokes_unreadably();
    release.revoked_reason = reason->as_string();
    return {};
  }
  if (revoked->is_string() && has_non_white_space(revoked->as_string())) {
    if (reason) return revokes_unreadably();
    release.revoked_reason = revoked->as_string();
    return {};
  }
  return revokes_unreadably();
}

std::expected<void, std::string> read_host_api(const JsonValue& entry, const std::string& v, Release& release) {
  const JsonValue* api = entry.get("api");
  if (!api) return {};
  auto unreadable = [&] { return std::unexpected(base::format("{} lists {}'s host API unreadably", kVersionsJson, v)); };
  if (!api->is_object() || !is_plain_integer(api->get("major")) || !is_plain_integer(api->get("minor")))
    return unreadable();
  auto major = integer_member(*api, "major");
  auto minor = integer_member(*api, "minor");
  if (!major || !minor || *major > UINT32_MAX || *minor > UINT32_MAX) return unreadable();
  release.api = {static_cast<uint32_t>(*major), static_cast<uint32_t>(*minor)};
  return {};
}

// Only a revoked version can be removed.
std::expected<void, std::string> read_removal(const JsonValue& entry, const std::string& v, Release& release) {
  const JsonValue* removed = entry.get("removed");
  if (!removed) return {};
  if (!removed->is_bool() || (removed->as_bool() && !release.revoked_reason))
    return std::unexpected(base::format(
        "{} removes {} unreadably (\"removed\": true, on a revoked version)", kVersionsJson, v));
  release.removed = removed->as_bool();
  return {};
}

// "withdrawn" only on a revoked version, "removed" only on a removed one.
std::expected<void, std::string> read_revoked_for(const JsonValue& entry, const std::string& v, Release& release) {
  const JsonValue* revoked_for = entry.get("revokedFor");
  if (!revoked_for || revoked_for->is_null()) return {};
  if (revoked_for->is_string()) {
    if (revoked_for->as_string() == "withdrawn" && release.revoked_reason) {
      release.revoked_for = RevokedFor::Withdrawn;
      return {};
    }
    if (revoked_for->as_string() == "removed" && release.removed) {
      release.revoked_for = RevokedFor::Removed;
      return {};
    }
  }
  return std::unexpected(base::format("{} gives {} an unreadable revokedFor (\"withdrawn\" on a revoked version, or "
                                      "\"removed\" on a removed one)",
                                      kVersionsJson, v));
}

// Each native runtime by platform: the path of its native.json, which must be the usual one, and
// that file's SHA-256 in lower-case hex.
std::expected<void, std::string> read_native_runtimes(const JsonValue& entry, const std::string& v, Release& release) {
  const JsonValue* native = entry.get("native");
  if (!native) return {};
  if (!native->is_object())
    return std::unexpected(base::format("{} lists {}'s native runtimes unreadably", kVersionsJson, v));
  for (const auto& [platform, runtime] : native->as_object()) {
    std::string expected_path = base::format("{}/native/{}/native.json", v, platform);
    const JsonValue* m = runtime.get("manifest");
    const JsonValue* sha = runtime.get("sha256");
    if (!runtime.is_object() || runtime.as_object().empty() || !m || !m->is_string() || m->as_string() != expected_path ||
        !sha || !sha->is_string() || !is_lower_hex64(sha->as_string()))
      return std::unexpected(base::format("{} lists {}'s {} runtime without {} and its SHA-256", kVersionsJson, v,
                                          platform, expected_path));
    release.native.emplace(platform, sha->as_string());
  }
  return {};
}

std::expected<std::pair<ReleaseVersion, Release>, std::string> read_release_entry(const JsonValue& entry,
                                                                                 uint64_t format) {
  auto version = read_entry_version(entry);
  if (!version) return std::unexpected(std::move(version.error()));
  const std::string v = display_version(*version);
  Release release;
  if (auto read = read_web_manifest(entry, format, v, release); !read) return std::unexpected(std::move(read.error()));
  for (auto step : {read_revocation, read_host_api, read_removal, read_revoked_for, read_native_runtimes})
    if (auto read = step(entry, v, release); !read) return std::unexpected(std::move(read.error()));
  return std::pair{std::move(*version), std::move(release)};
}

}  // namespace

std::expected<ReleaseIndex, std::string> parse_release_index(std::span<const uint8_t> bytes) {
  auto parsed = json::parse_json_bytes(bytes, json::default_json_limits());
  if (!parsed) return std::unexpected(base::format("{} is not JSON: {}", kVersionsJson, parsed.error().message()));
  const JsonValue& top = *parsed;
  auto format = read_index_format(top);
  if (!format) return std::unexpected(std::move(format.error()));
  const JsonValue* versions = top.get("versions");
  if (!versions || !versions->is_array()) return std::unexpected(base::format("{} has no versions list", kVersionsJson));
  ReleaseIndex index;
  for (const JsonValue& entry : versions->as_array()) {
    auto release = read_release_entry(entry, *format);
    if (!release) return std::unexpected(std::move(release.error()));
    index.insert_or_assign(std::move(release->first), std::move(release->second));
  }
  for (const auto& [version, release] : index)
    if (!release.web_manifest && release.native.empty())
      return std::unexpected(base::format("{} lists {} with neither a web nor a native runtime", kVersionsJson,
                                          display_version(version)));
  return index;
}

namespace {
std::unexpected<std::string> not_published(const ReleaseVersion& version) {
  return std::unexpected(base::format("release {} is not in {}: it is not published", display_version(version), kVersionsJson));
}
}  // namespace

std::expected<void, std::string> find_web_release(std::span<const uint8_t> index_bytes, const ReleaseVersion& version,
                                                  std::string_view manifest_sri) {
  auto index = parse_release_index(index_bytes);
  if (!index) return std::unexpected(index.error());
  auto it = index->find(version);
  if (it == index->end()) return not_published(version);
  const Release& r = it->second;
  const std::string v = display_version(version);
  if (!r.web_manifest)
    return std::unexpected(base::format(
        "release {} has no web runtime (it is native only): pin a release that has one with --engine-version", v));
  if (*r.web_manifest != manifest_sri)
    return std::unexpected(base::format(
        "release {}'s manifest is not the one {} lists ({}): the copy read is not the published release", v, kVersionsJson,
        *r.web_manifest));
  if (r.revoked_reason)
    return std::unexpected(
        base::format("release {} is revoked ({}): pin a newer release with --engine-version", v,
                     display_name(*r.revoked_reason)));
  return {};
}

std::expected<void, std::string> check_native_api(const ReleaseVersion& version, uint32_t release_major,
                                                  uint32_t release_minor, uint32_t game_api,
                                                  std::optional<uint32_t> game_minor) {
  if (release_major != 1)
    return std::unexpected(base::format("release {} offers host API {}; the game needs API {}", display_version(version),
                                        release_major, game_api));
  if (game_minor && *game_minor > release_minor)
    return std::unexpected(base::format("the game needs host API {}.{} (engine.minor={}); release {} offers {}.{} (pin a "
                                        "newer release)",
                                        game_api, *game_minor, *game_minor, display_version(version), game_api,
                                        release_minor));
  return {};
}

std::expected<void, std::string> find_native_runtime(const ReleaseIndex& index, const ReleaseVersion& version,
                                                     uint32_t game_api, std::optional<uint32_t> game_minor) {
  auto it = index.find(version);
  if (it == index.end()) return not_published(version);
  const Release& r = it->second;
  const std::string v = display_version(version);
  if (r.native.contains(kNativePlatform)) {
    if (r.revoked_reason)
      return std::unexpected(base::format(
          "release {} is revoked ({}): pin a newer release in moltravine.txt's engine.version", v,
          display_name(*r.revoked_reason)));
    if (r.api) return check_native_api(version, r.api->first, r.api->second, game_api, game_minor);
    return {};
  }
  std::string detail;
  if (r.native.empty()) {
    detail = " (it is web only)";
  } else {
    std::string keys;
    for (const auto& [platform, sha] : r.native) keys += (keys.empty() ? "" : ", ") + platform;
    detail = base::format(" (only {})", keys);
  }
  return std::unexpected(base::format(
      "release {} has no {} runtime{}: the Moltravine client cannot run a game pinned to it; pin a release that has one "
      "in moltravine.txt's engine.version",
      v, kNativePlatform, detail));
}

}  // namespace moltravine::package
