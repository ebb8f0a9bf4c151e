#pragma once
// The game manifest `moltravine.txt`: its record, its reader and the readers of its key families.
//
// `parse_manifest` is a pure function of the file's bytes. It refuses, with a `ManifestError`
// (package/errors.hpp): more than 65536 bytes, bytes that are not UTF-8, a line that is not
// key=value, a missing `name`, `engine.api` or `engine.entry`, a tracked key given twice, a value
// with control characters, a value its family refuses, a game that needs a newer host API than
// 1.58, a feature its declared `engine.minor` does not cover (where that feature refuses rather
// than warns), and a path value that is not a usable package path. The first problem ends the
// parse and no warnings come back with an error.
//
// The file is UTF-8 `key=value` lines (a leading byte-order mark dropped, LF or CRLF ends, lines
// and their keys and values trimmed of Unicode White_Space, `#` lines are comments). Keys
// `name`, `launch`, `server`, `control.*` and `engine.*` are tracked: checked, and warned about
// when an `engine.` key is unknown. Any other key (`cache.*`, cover art) is left to its own
// reader, unchecked and free to repeat.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input-bindings/input_bindings.hpp"
#include "package/files/errors.hpp"
#include "package/manifest/options.hpp"
#include "package/files/patterns.hpp"

namespace moltravine::package {

inline constexpr size_t kManifestMaxBytes = 65536;

// ---------------------------------------------------------------------------------------------
// Runtime releases and the host API.

// A runtime release major.minor.patch, ordered as numbers, major first.
struct ReleaseVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};
// "X.Y.Z"
std::string to_display_text(const ReleaseVersion& version);

// Exactly three `.`-separated parts, each ASCII digits without a sign or a leading zero (except
// `0` itself) that fit in 32 bits. No trimming; anything else gives none.
std::optional<ReleaseVersion> parse_version(std::string_view text);

// `engine.minor`: ASCII digits that fit in 32 bits (0 is valid); above 58 is `NewerMinor`.
std::expected<uint32_t, ManifestError> parse_engine_minor(std::string_view value);

// `engine.version`: a release whose major equals the declared `engine.api`.
std::expected<ReleaseVersion, ManifestError> parse_engine_version(std::string_view value, uint32_t api);

// ---------------------------------------------------------------------------------------------
// Package path patterns.

// Refuses (with a message quoting the pattern's display form): a trimmed pattern that is not 1 to
// 512 bytes, one that starts with `/` or holds a backslash, an empty, `.` or `..` name, a name
// holding `**` that is not exactly `**`, and a name starting with a dot.
std::expected<PathPattern, std::string> parse_path_pattern(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Remote files.

inline constexpr size_t kMaxRemotePatterns = 64;
inline constexpr size_t kMaxRemoteUrls = 4;
inline constexpr size_t kMaxRedirectOrigins = 8;
inline constexpr size_t kMaxRemoteUrlBytes = 512;

// A base URL of `engine.remote.urls`: "platform" with an empty origin for the platform's own
// storage; else the normalised origin and `url` = origin + path as written, ending with `/`.
struct RemoteUrl {
  std::string url;
  std::string origin;
  friend bool operator==(const RemoteUrl&, const RemoteUrl&) = default;
};

// The `engine.remote.*` settings. Two are equal when their lists are equal, in order, byte for byte.
struct RemoteSettings {
  std::vector<PathPattern> files;      // 1 to 64
  std::vector<RemoteUrl> urls;         // 1 to 4
  std::vector<std::string> redirects;  // 0 to 8 origins scheme://host[:port]
  friend bool operator==(const RemoteSettings&, const RemoteSettings&) = default;
};

struct RemoteKeyError {
  std::string reason;
  std::string key;  // one of the three engine.remote.* keys
  friend bool operator==(const RemoteKeyError&, const RemoteKeyError&) = default;
};

struct RemoteOrigin {
  std::string origin;  // scheme://host[:port], lower case, default port dropped
  std::string rest;    // the text after the authority, as written
};

// An https:// origin (http:// only to localhost, 127.0.0.1 or [::1]) without credentials, query
// or fragment; a host of DNS labels (letters, digits, `-`; 253 bytes, 63 per label) or a bracketed
// IPv6 address; a port of 1 to 65535 without leading zeros. Host names are checked for form only.
std::expected<RemoteOrigin, std::string> parse_remote_origin(std::string_view text);

// `platform`, or an origin followed by a path of plain URL characters (no `//`, `.` or `..` name),
// at most 512 bytes in all.
std::expected<RemoteUrl, std::string> parse_remote_base_url(std::string_view text);

// An origin, optionally followed by `/` alone.
std::expected<std::string, std::string> parse_redirect_origin(std::string_view text);

// The three values together (each absent when not declared): none when neither files nor urls is
// declared (and no redirects), else the settings or the first refusal with its key.
std::expected<std::optional<RemoteSettings>, RemoteKeyError> parse_remote_keys(std::optional<std::string_view> files,
                                                                               std::optional<std::string_view> urls,
                                                                               std::optional<std::string_view> redirects);

// ---------------------------------------------------------------------------------------------
// Texture compression.

struct TextureSettings {
  std::vector<PathPattern> normals;
  std::vector<PathPattern> cutouts;
  std::vector<PathPattern> exact;
  std::optional<std::vector<PathPattern>> files;  // absent: every image
  float alpha_test = 0.5f;                         // strictly between 0 and 1
  bool bc5_allowed = true;                         // the manifest sets it to engine.minor >= 43
  friend bool operator==(const TextureSettings&, const TextureSettings&) = default;
};

struct TextureKeyError {
  std::string key;
  std::string reason;
  friend bool operator==(const TextureKeyError&, const TextureKeyError&) = default;
};

// The six `engine.textures.*` values in the order compress, files, normals, cutouts, alpha_test,
// exact (each absent when not declared). Absent settings when `compress` is not declared and no
// other is; refuses another key without `compress`, a `compress` other than exactly `bc`, an
// alpha test that is not a float strictly between 0 and 1 (compared as 32 bits), a bad pattern.
std::expected<std::optional<TextureSettings>, TextureKeyError> parse_texture_keys(
    std::optional<std::string_view> compress, std::optional<std::string_view> files,
    std::optional<std::string_view> normals, std::optional<std::string_view> cutouts,
    std::optional<std::string_view> alpha_test, std::optional<std::string_view> exact);

// Comma-separated patterns; blank pieces are skipped.
std::expected<std::vector<PathPattern>, TextureKeyError> parse_pattern_list(std::string_view key,
                                                                            std::string_view text);

// A `.png` or `.webp` path (ASCII case ignored), or a layers folder.
bool is_texture_source(std::string_view path);
// A path longer than 7 bytes whose last 7 bytes are `.layers` (ASCII case ignored).
bool is_layers_folder(std::string_view path);
inline bool is_layers_file(std::string_view path) { return is_layers_folder(path); }

// ---------------------------------------------------------------------------------------------
// Runtime limits: counts as 32 bits, memory as byte counts.

struct ManifestLimits {
  uint32_t meshes = 1008;
  uint32_t instanced_meshes = 1024;
  uint32_t images = 120;
  uint32_t audio_clips = 128;
  uint32_t voices = 256;
  uint32_t call_frames = 1024;
  uint32_t fuel_ms = 32;
  uint64_t heap_mib = 256ull << 20;
  uint64_t wasm_mib = 256ull << 20;
  uint64_t mesh_mib = 124ull << 20;
  uint64_t image_mib = 56ull << 20;  // 256 MiB when undeclared and engine.minor >= 35
  uint64_t audio_mib = 128ull << 20;
  uint64_t gpu_mib = 2048ull << 20;
  uint64_t storage_mib = 64ull << 20;
  std::optional<uint64_t> effect_mib;  // unset: the runtime's standing 512 MiB
  uint64_t storage_key_kib = 1024ull << 10;
  friend bool operator==(const ManifestLimits&, const ManifestLimits&) = default;
};

// ---------------------------------------------------------------------------------------------
// Capabilities and engine switches.

struct Capabilities {
  bool platform = false;
  bool voice = false;
  bool clipboard = false;
  bool storage = false;
  bool zandles = false;
  bool motion = false;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

enum class Pipelines : uint8_t { Sync, Async };
enum class RayTracing : uint8_t { Auto, Off, Preferred };
enum class AllyMode : uint8_t { None, Allies };

// ---------------------------------------------------------------------------------------------
// The record.

struct ManifestLink {
  std::string id;
  std::string url;
  friend auto operator<=>(const ManifestLink&, const ManifestLink&) = default;
};

struct MotionBinding {
  std::string action;
  std::vector<input_bindings::MotionControl> controls;
  friend bool operator==(const MotionBinding&, const MotionBinding&) = default;
};

struct Manifest {
  ManifestLimits limits;
  std::string name;
  std::string entry;  // package path
  std::vector<input_bindings::ControlAction> controls;
  std::vector<std::pair<std::string, std::string>> control_groups;  // (action id, heading)
  std::vector<ManifestLink> links;                                  // by id, then URL
  std::vector<std::string> params;                                  // sorted
  std::vector<MotionBinding> motion_bindings;                       // in file order
  std::vector<OptionDeclaration> options;
  std::vector<std::string> strings;  // package paths, at most 8, as written
  std::vector<std::string> warnings;
  std::optional<std::string> launch;
  std::optional<std::string> server;  // package path
  std::optional<RemoteSettings> remote;
  std::optional<TextureSettings> textures;
  std::optional<uint32_t> minor;
  std::optional<ReleaseVersion> version;
  uint32_t api = 1;
  Capabilities capabilities;
  Pipelines pipelines = Pipelines::Sync;
  AllyMode drop_in = AllyMode::None;
  AllyMode agents = AllyMode::None;
  RayTracing ray_tracing = RayTracing::Auto;
  uint8_t agents_max = 0;
};

std::expected<Manifest, ManifestError> parse_manifest(std::string_view bytes);

}  // namespace moltravine::package
