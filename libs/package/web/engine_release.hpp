#pragma once
// Engine releases: the checked engine base, the release manifest `manifest.json` of one release,
// and the release index `versions.json` of the engine area.
//
// Games load their engine only from the platform's engine base, or from a loopback base where a
// developer tests a local release; every other base is refused. Both JSON files are read under
// fixed limits and checked completely; members the formats do not name are ignored. Every
// failure is a message for the user.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "package/manifest/manifest.hpp"

namespace moltravine::package {

// Settings of the build: where the platform serves engine releases, the second host under which
// users may write the same base, and the word the build tool puts before this tool's command.
inline constexpr std::string_view kPlatformEngineOrigin = "https://engine.moltravine.dev";
inline constexpr std::string_view kPlatformWikiOrigin = "https://wiki.moltravine.dev";
inline constexpr std::string_view kBuildToolCommandWord = "forge";

struct EngineBase {
  std::string origin;  // scheme, host, optional port; never ends in '/'
  std::string path;    // empty, or "/…" not ending in '/'
  std::string text() const { return origin + path; }
  friend bool operator==(const EngineBase&, const EngineBase&) = default;
};

// The platform's engine origin followed by "/engine".
std::string default_engine_base_url();

// The platform base (also under the wiki host, ASCII case ignored in scheme and host), or a
// loopback http://127.0.0.1 or http://localhost base with an optional port and a plain path.
// Refusals read "engine base {url as written}: {reason}".
std::expected<EngineBase, std::string> check_engine_base(std::string_view url);

// "X.Y.Z"
std::string display_version(const ReleaseVersion& version);

// origin + path + "/X.Y.Z/manifest.json"
std::string release_manifest_url(const EngineBase& base, const ReleaseVersion& version);

// "{base} has no versions.json: no release is published there"
std::string missing_index_error(const EngineBase& base);

struct ReleaseFile {
  uint64_t size = 0;
  std::string sha384;  // "sha384-" + base64 of the digest
  friend bool operator==(const ReleaseFile&, const ReleaseFile&) = default;
};

struct ReleaseManifest {
  ReleaseVersion version;
  uint32_t api_major = 0, api_minor = 0;
  std::map<std::string, ReleaseFile, std::less<>> files;
};

// "sha384-" and the standard base64 of the SHA-384 digest of `bytes`.
std::string release_file_sri(std::span<const uint8_t> bytes);

// Longer than 6 characters, "sha384-", then strict base64 of exactly 48 bytes.
bool is_sha384_sri(std::string_view text);

// Reads manifest.json (at most 4 MiB, depth 64, 100000 values, 1 MiB strings).
std::expected<ReleaseManifest, std::string> read_release_manifest(std::span<const uint8_t> bytes);

// The sha384 of the entry "moltravine.js", or "the release manifest lists no moltravine.js".
std::expected<std::string, std::string> loader_script_sri(const std::map<std::string, ReleaseFile, std::less<>>& files);

struct VerifiedRelease {
  ReleaseManifest manifest;
  std::string manifest_sri;  // release_file_sri of the manifest.json bytes
};

// Proves that `dir` holds exactly the files its manifest.json lists (besides manifest.json and
// native/), with their sizes and hashes. Listed as a package directory is, under the default
// exclusion rules only, at most 4096 files and 512 MiB. A `dir` whose last real name is a link
// ("L", "L/", "L/.") is refused with "{dir}: the release directory is a link, not a directory".
std::expected<VerifiedRelease, std::string> verify_release_dir(const std::string& dir);

enum class RevokedFor : uint8_t { Withdrawn, Removed };

struct Release {
  std::optional<std::string> web_manifest;
  std::optional<std::string> revoked_reason;
  std::map<std::string, std::string, std::less<>> native;  // platform key → SHA-256 hex
  std::optional<std::pair<uint32_t, uint32_t>> api;
  bool removed = false;
  std::optional<RevokedFor> revoked_for;
};

using ReleaseIndex = std::map<ReleaseVersion, Release>;

// Reads versions.json, format 1 or 2, under the default JSON limits.
std::expected<ReleaseIndex, std::string> parse_release_index(std::span<const uint8_t> bytes);

// The pinned release is published, has a web runtime whose manifest hash is `manifest_sri`, and is
// not revoked.
std::expected<void, std::string> find_web_release(std::span<const uint8_t> index_bytes, const ReleaseVersion& version,
                                                  std::string_view manifest_sri);

// The pinned release has a windows-x86_64 runtime, is not revoked, and offers the game's host API.
std::expected<void, std::string> find_native_runtime(const ReleaseIndex& index, const ReleaseVersion& version,
                                                     uint32_t game_api, std::optional<uint32_t> game_minor);

std::expected<void, std::string> check_native_api(const ReleaseVersion& version, uint32_t release_major,
                                                  uint32_t release_minor, uint32_t game_api,
                                                  std::optional<uint32_t> game_minor);

}  // namespace moltravine::package
