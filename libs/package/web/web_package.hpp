#pragma once
// The two package commands: `package --web` (a web upload with the loader page, written into the
// game directory or staged as a new directory) and `package --native` (the native client's file
// index written into the game directory), and what they share: the release fetcher's shape, the
// video check of a package, and the recognition of their own earlier outputs.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "package/web/engine_release.hpp"
#include "package/access/package.hpp"
#include "package/web/upload.hpp"

namespace moltravine::package {

// Reads `relative` below `base`: the bytes, none when the file is missing (HTTP 404), or the
// failure's message.
using ReleaseFetcher =
    std::function<std::expected<std::optional<std::vector<uint8_t>>, std::string>(const EngineBase& base, std::string_view relative)>;

struct LocalRelease {
  std::string path;  // a version directory, a hosting root of version directories, or a manifest.json
};
using WebReleaseSource = std::variant<ReleaseFetcher, LocalRelease>;

struct WebPackageOptions {
  WebReleaseSource release_source;
  std::optional<ReleaseVersion> pinned_version;
  UploadLimits limits;
  std::string game_dir;
  std::optional<std::string> engine_base;
  std::optional<std::string> loader_base;
  std::optional<std::string> out_dir;
  std::optional<std::string> remote_out;
};

struct WebPackageSummary {
  std::string upload_dir;
  std::string loader_base;
  std::string manifest_sri;
  std::vector<std::string> warnings;
  std::vector<std::string> left_out;
  uint64_t files = 0;
  uint64_t bytes = 0;
  ReleaseVersion engine_version;
};

// Prepares the game at `options.game_dir` as a web upload, in place or, with `out_dir`, staged
// (`stage_web_output`). An `out_dir` that `check_web_output` refuses is refused first, before any
// work.
std::expected<WebPackageSummary, std::string> build_web_package(const WebPackageOptions& options);

struct VersionsArea {
  std::string path;
};
using NativeReleaseSource = std::variant<ReleaseFetcher, VersionsArea>;

struct NativeUploadOptions {
  NativeReleaseSource release_source;
  UploadLimits limits;
  std::string game_dir;
  std::optional<std::string> engine_base;
  std::optional<std::string> remote_out;
};

struct NativeUploadSummary {
  std::string index_path;
  std::string engine_base;
  std::vector<std::string> warnings;
  std::vector<std::string> left_out;
  uint64_t files = 0;
  uint64_t bytes = 0;
  ReleaseVersion engine_version;
};

std::expected<NativeUploadSummary, std::string> build_native_upload(const NativeUploadOptions& options);

// The first WebM video of the package that the runtime cannot play, as a message.
std::expected<void, std::string> check_video(const Package& package);

// True when `bytes` at `path` are an earlier output of the package commands (a loader page
// carrying the written-by mark, a file index, a remote index); false for any other path; an
// error for a file that only carries one of those names.
std::expected<bool, std::string> check_existing_outputs(std::string_view path, std::span<const uint8_t> bytes);

// What `out_dir` (the text of --out) decides before any work: it must have a last name ("--out
// names a directory"), and the system must be able to look at what it names: a target that is
// there, or not there ("--out "{out_dir}": " and the system's text for any other answer, such as
// a name longer than the system holds).
std::expected<void, std::string> check_web_output(const std::string& out_dir);

// Builds `upload` in a staging directory beside `out_dir` and renames it into place; refuses an
// `out_dir` with no last name ("--out names a directory", before anything is made), a target
// inside the game (or holding it), a target the system cannot look at (as `check_web_output`,
// once the parent is made) and a target that holds anything but an earlier upload. A failure
// leaves the earlier upload untouched and no stage, while the stage is written; once
// the earlier upload is being removed, or the stage renamed, the complete stage stays beside the
// target and the message ends with "; the new upload is in " and its path. The earlier upload's
// moltravine-files.json is removed last, so what a removal stopped half way leaves is still an
// earlier upload, which the next run replaces. The last name of `out_dir` is any name the system
// can hold.
std::expected<void, std::string> stage_web_output(const std::string& out_dir, const std::string& package_path,
                                                  const UploadFiles& upload);

}  // namespace moltravine::package
