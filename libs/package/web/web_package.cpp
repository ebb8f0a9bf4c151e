/*
 * Turns a game package directory into an upload for the web or for the native client. The web path
 * chooses the engine release, checks its manifest, adjusts moltravine.txt, gathers the game's
 * files with the generated textures, then adds remote files, a loader page and a file index before
 * writing either a staged copy under --out or the outputs into the game's own directory. The
 * native path checks the game's release against the release index and writes generated files, a
 * remote index and the file index. Both write outputs through temporary names that carry the
 * process id, and write the file index last.
 */
#include "package/web/web_package.hpp"

#include <algorithm>

#include "base/bytes.hpp"
#include "base/display.hpp"
#include "base/format.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "package/access/files_index.hpp"
#include "package/files/paths.hpp"
#include "package/manifest/lines.hpp"
#include "package/textures/textures.hpp"
#include "package/web/remote_objects.hpp"
#include "package/web/internal/web_loader.hpp"
#include "sys/files.hpp"
#include "sys/listing.hpp"
#include "sys/output_dir.hpp"
#include "sys/path_text.hpp"
#include "video/video_check.hpp"

namespace moltravine::package {

using base::display_name;

namespace {

// A line moltravine.txt needs for the upload: the value for key and the reason shown beside it;
// key is only ever set from string literals, so the view does not dangle.
struct NeededLine {
  std::string value;
  std::string_view key;
  std::string reason;
};

using base::as_bytes;
using base::as_text;

// Copies the text's bytes one for one.
std::vector<uint8_t> to_bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Reads a whole plain file; the error is the system's text.
std::expected<std::vector<uint8_t>, std::string> read_whole_file(const std::string& path) {
  // An open or read failure is passed on as the system's message alone, without the path;
  // read_native_release_index adds the path itself.
  auto file = sys::open_file_for_reading(path);
  if (!file) return std::unexpected(file.error().message);
  auto text = file->read_to_end(UINT64_MAX, 65536);
  if (!text) return std::unexpected(text.error().message);
  return to_bytes(*text);
}

bool is_plain_file(const std::string& path) {
  // A failed status, such as a missing path, counts as not a plain file, as does a directory.
  auto status = sys::path_status(path);
  return status && status->type == sys::FileType::Regular;
}

std::expected<std::string, std::string> read_manifest_text(const Package& package) {
  // The manifest's name goes through the same package-path check as any other package file before
  // it is read.
  auto path = check_package_path("moltravine.txt");
  if (!path) return std::unexpected(path.error().message());
  auto bytes = read_package_file(package, *path);
  if (!bytes) return std::unexpected(bytes.error().message());
  std::string_view text = as_text(*bytes);
  // A valid prefix shorter than the whole text means invalid UTF-8 somewhere in it, and the file
  // is refused.
  if (base::valid_utf8_prefix(text) != text.size()) return std::unexpected(std::string("moltravine.txt is not UTF-8"));
  return std::string(text);
}

std::vector<std::string> manifest_warnings(const Manifest& manifest) {
  std::vector<std::string> out;
  // Each manifest warning is labelled with the file it came from.
  for (const auto& w : manifest.warnings) out.push_back("moltravine.txt: " + w);
  return out;
}

// Writes one of the index files or the page at the package root, through its temporary name.
std::expected<void, std::string> write_output(const sys::OutputDir& dir, std::string_view name, uint64_t pid,
                                              std::span<const uint8_t> bytes) {
  // The temporary name from index_temp_name is a hidden sibling carrying the process id, so two
  // runs at once never share it.
  return write_in_place(dir, name, index_temp_name(name, pid), bytes);
}

// Package path to the bytes of a generated file, wherever they are held now.
using GeneratedView = std::map<std::string_view, std::span<const uint8_t>>;

// The views point into generated and stay valid only while that map lives and its entries are not
// moved out.
GeneratedView view_of(const GeneratedFiles& generated) {
  GeneratedView view;
  for (const auto& [path, bytes] : generated) view.emplace(path, bytes);
  return view;
}

// Writes the generated files beside their sources, each through its own temporary path.
std::expected<void, std::string> write_generated(const sys::OutputDir& dir, const GeneratedView& generated, uint64_t pid) {
  // The first failure stops the loop; files written before it stay in place.
  for (const auto& [path, bytes] : generated) {
    if (auto r = write_in_place(dir, path, generated_temp_path(path, pid), bytes); !r) return std::unexpected(r.error());
  }
  return {};
}

// Moves the generated files the upload holds (all but the remote ones) into `upload`, replacing
// any package file of the same path; returns their paths. What stays in `generated` is remote.
std::vector<std::string> move_into_upload(GeneratedFiles& generated, const Manifest& manifest, UploadFiles& upload) {
  std::vector<std::string> moved;
  for (auto it = generated.begin(); it != generated.end();) {
    // Remote generated files stay behind in generated, for the remote-file pass.
    if (is_remote_path(manifest, it->first)) {
      ++it;
      continue;
    }
    // The iterator is advanced before extraction, since extract invalidates only the extracted
    // position; the node carries the bytes across without a copy.
    auto node = generated.extract(it++);
    moved.push_back(node.key());
    // The old entry is erased first because inserting a node whose key is already present leaves
    // the map unchanged, and the discarded node would take the generated bytes with it.
    upload.erase(node.key());
    upload.insert(std::move(node));
  }
  return moved;
}

// The game's own directory, written through the root the package was read from: a directory of
// the game swapped for a link meanwhile stops the write instead of redirecting it.
std::expected<sys::OutputDir, std::string> game_output(const Package& package) {
  // Only a directory source has a root to write into; an archive is refused with the --out advice.
  const auto* source = std::get_if<DirectorySource>(&package.source);
  if (!source) return std::unexpected(std::string("an archive package is uploaded as its files: pass --out DIR"));
  auto dir = sys::OutputDir::over(source->root);
  // The error names the package's canonical path beside the system's text.
  if (!dir) return std::unexpected(base::format("{}: {}", package.canonical_path, dir.error().message));
  return std::move(*dir);
}

// The generated files (KTX2 textures, rewritten models) of the texture pass.
std::expected<GeneratedFiles, std::string> run_content_passes(const Package& package, std::vector<std::string>& warnings) {
  // The video check runs first and stops the pass, so no textures are compressed for a package it
  // refuses.
  if (auto video = check_video(package); !video) return std::unexpected(video.error());
  auto generated = compress_textures(package, warnings);
  if (!generated) return std::unexpected(generated.error().message());
  return std::move(*generated);
}

// The bytes found for one release: the manifest always; versions.json when fetched or found beside
// a local release directory; release_dir only when the manifest came from a local directory, for
// verify_release_dir later.
struct ReleaseRead {
  std::vector<uint8_t> manifest_bytes;
  std::optional<std::vector<uint8_t>> index_bytes;
  std::optional<std::string> release_dir;
};

// Finds the manifest of target through a fetcher from the engine base or in a local path, with
// versions.json where one is at hand. A local path may be a manifest file, a version directory, or
// a hosting root holding one directory per version.
std::expected<ReleaseRead, std::string> read_release(const WebReleaseSource& source, const EngineBase& engine_base,
                                                     const ReleaseVersion& target) {
  // t is the version as text, used both as the fetched folder name and as the local subfolder
  // name.
  const std::string t = display_version(target);
  ReleaseRead out;
  if (auto* fetch = std::get_if<ReleaseFetcher>(&source)) {
    // The fetcher answers with an error, with nothing for a missing file, or with the bytes; both
    // files are fetched before either absence is judged, so a missing versions.json is reported
    // ahead of a missing manifest.
    auto manifest = (*fetch)(engine_base, t + "/manifest.json");
    if (!manifest) return std::unexpected(manifest.error());
    auto index = (*fetch)(engine_base, "versions.json");
    if (!index) return std::unexpected(index.error());
    if (!*index) return std::unexpected(missing_index_error(engine_base));
    if (!*manifest) {
      // A missing manifest is explained from versions.json: a revoked release names its reason,
      // any other absence is reported as unpublished.
      auto parsed = parse_release_index(**index);
      if (!parsed) return std::unexpected(parsed.error());
      if (auto it = parsed->find(target); it != parsed->end() && it->second.revoked_reason)
        return std::unexpected(base::format("release {} is revoked ({}): pin a newer release with --engine-version", t,
                                            display_name(*it->second.revoked_reason)));
      return std::unexpected(base::format("{} does not exist: release {} is not published ({} at {} lists the published releases)",
                                          release_manifest_url(engine_base, target), t, "versions.json", engine_base.text()));
    }
    out.manifest_bytes = std::move(**manifest);
    out.index_bytes = std::move(**index);
    return out;
  }
  const std::string& r = std::get<LocalRelease>(source).path;
  // A plain file is taken as the manifest itself, with no index and no release directory;
  // check_web_release then checks its version.
  if (is_plain_file(r)) {
    auto bytes = read_whole_file(r);
    if (!bytes) return std::unexpected(bytes.error());
    out.manifest_bytes = std::move(*bytes);
    return out;
  }
  // First r as a version directory, then r/t under a hosting root: with r "rel" and t "1.2.3" that
  // tries rel/manifest.json, then rel/1.2.3/manifest.json.
  for (const std::string& candidate : {r, sys::join_path(r, t)}) {
    const std::string manifest_path = sys::join_path(candidate, "manifest.json");
    if (!is_plain_file(manifest_path)) continue;
    auto bytes = read_whole_file(manifest_path);
    if (!bytes) return std::unexpected(bytes.error());
    auto parsed = read_release_manifest(*bytes);
    // A manifest that does not parse or is for another release is passed over rather than refused,
    // so a manifest of another release at r still lets r/t be tried.
    if (!parsed || parsed->version != target) continue;
    out.manifest_bytes = std::move(*bytes);
    out.release_dir = candidate;
    // versions.json is looked for in the version directory's parent, rel/versions.json for
    // rel/1.2.3, and is optional here.
    const std::string index_path = sys::join_path(sys::parent_directory(candidate), "versions.json");
    if (is_plain_file(index_path)) {
      auto index = read_whole_file(index_path);
      if (!index) return std::unexpected(index.error());
      out.index_bytes = std::move(*index);
    }
    return out;
  }
  // Reached when neither candidate held a manifest for target.
  return std::unexpected(base::format("{} holds no manifest for release {} (a version directory, a hosting root with {}/, or a "
                                      "manifest.json)",
                                      r, t, t));
}

// True when inner lies at or below outer, compared name by name: "/g" contains "/g" and "/g/out"
// but not "/g2", which a plain text prefix test would accept.
bool path_contains(std::string_view outer, std::string_view inner) {
  const auto o = sys::path_names(outer);
  const auto i = sys::path_names(inner);
  return o.size() <= i.size() && std::equal(o.begin(), o.end(), i.begin());
}

}  // namespace

// Hands every package file with its size to the video check, along with the manifest's minor API,
// a reader that fetches a file's bytes only when called, and a formatter giving display names.
std::expected<void, std::string> check_video(const Package& package) {
  std::vector<video::VideoCandidate> files;
  for (const auto& [path, size] : package.files) files.push_back({path, size});
  auto read = [&](std::string_view path) -> std::expected<std::vector<uint8_t>, std::string> {
    auto bytes = read_package_file(package, path);
    if (!bytes) return std::unexpected(bytes.error().message());
    return std::move(*bytes);
  };
  return video::check_video_files(files, package.manifest.minor, read,
                                  [](std::string_view text) { return display_name(text); });
}

// Tells apart an output of an earlier run (true: skipped and made again), a file that does not
// carry an output name (false), and a game file that carries an output name without being one (an
// error). The page counts as an earlier output only when it begins exactly with the lowercase
// doctype line followed by either loader mark; the indexes only when their readers accept them.
std::expected<bool, std::string> check_existing_outputs(std::string_view path, std::span<const uint8_t> bytes) {
  std::string_view text = as_text(bytes);
  if (path == "index.html") {
    constexpr std::string_view kDoctype = "<!doctype html>\n";
    if (text.starts_with(kDoctype)) {
      std::string_view rest = text.substr(kDoctype.size());
      if (rest.starts_with(kLoaderMark) || rest.starts_with(build_tool_loader_mark())) return true;
    }
    return std::unexpected(
        base::format("the game has its own {}; the web loader takes that name (rename the game's page)", "index.html"));
  }
  if (path == "moltravine-files.json") {
    auto index = read_files_index(text);
    if (index) return true;
    return std::unexpected(base::format("the game holds a {} that is not a Moltravine file index: {}", "moltravine-files.json",
                                        UploadCheckError{UploadCheckError::Index{index.error()}}.message()));
  }
  if (path == "moltravine-remote.json") {
    auto index = read_remote_index(text);
    if (index) return true;
    return std::unexpected(base::format("the game holds a {} that is not a Moltravine remote index: {}",
                                        "moltravine-remote.json", index.error().message()));
  }
  return false;
}

namespace {

// The file by which an earlier upload is recognised.
constexpr char kFilesIndexName[] = "moltravine-files.json";

// True when the open directory `target` holds an earlier upload: a file index this program reads.
bool holds_earlier_upload(const sys::FileHandle& target) {
  // Any failure along the way, a file that is no valid index included, counts as no earlier
  // upload.
  auto seen = sys::status_at(target, kFilesIndexName);
  if (!seen) return false;
  auto file = sys::open_regular_at(target, kFilesIndexName, *seen);
  if (!file) return false;
  auto text = file->read_to_end(UINT64_MAX, 65536);
  return text && read_files_index(*text).has_value();
}

// Writes every entry of `upload` below the new directory `stage` of `dir`.
std::expected<void, sys::FileError> write_stage(const sys::OutputDir& dir, const std::string& stage, const UploadFiles& upload) {
  // The stage is made with its parents and each upload file written below it; the first failure
  // stops, leaving the removal of the partial stage to the caller.
  if (auto r = dir.create_directories(stage); !r) return r;
  for (const auto& [path, bytes] : upload) {
    if (auto r = dir.write_new(stage + "/" + path, bytes); !r) return r;
  }
  return {};
}

// Puts the complete `stage` in the place of `name`, removing an earlier upload there first. Its
// index goes last, so that what a removal stopped half way leaves is still recognised as an
// earlier upload, and the next run replaces it.
std::expected<void, sys::FileError> place_stage(const sys::OutputDir& dir, const std::string& stage, const std::string& name,
                                                bool exists) {
  if (exists) {
    // remove_entry_tree is handed the index name, which the removal leaves for last.
    if (auto r = dir.remove_entry_tree(name, kFilesIndexName); !r) return r;
  }
  // The stage is renamed onto the name only after any earlier upload there is gone.
  return dir.rename_to_entry(stage, name);
}

// The last name of `out_dir`, which the upload takes; none when it ends in "." or "..", or is a
// root or a drive.
std::expected<std::string, std::string> output_name(const std::string& out_dir) {
  std::string name = sys::last_name(out_dir);
  // Judged on the text alone, so a bad name is refused before anything is created.
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::string("--out names a directory"));
  return name;
}

// "--out "{out_dir}": {the system's text}".
std::string output_error(const std::string& out_dir, std::string_view message) {
  return base::format("--out {}: {}", base::quote_text(out_dir), message);
}

}  // namespace

// An early check of --out, run before any package work: the name must be usable, and the entry at
// parent/name must be absent or open to a status call; an existing entry passes here and is judged
// in stage_web_output.
std::expected<void, std::string> check_web_output(const std::string& out_dir) {
  auto name = output_name(out_dir);
  if (!name) return std::unexpected(name.error());
  auto seen = sys::path_status(sys::join_path(sys::parent_directory(out_dir), *name));
  // Only NotFound counts as absent; any other status failure is reported with the --out text.
  if (!seen && seen.error().kind != sys::FileErrorKind::NotFound) return std::unexpected(output_error(out_dir, seen.error().message));
  return {};
}

std::expected<void, std::string> stage_web_output(const std::string& out_dir, const std::string& package_path,
                                                  const UploadFiles& upload) {
  // Judged on the text before the parent is made, so a refused --out leaves nothing behind.
  auto named = output_name(out_dir);
  if (!named) return std::unexpected(named.error());
  const std::string& name = *named;
  const std::string parent = sys::parent_directory(out_dir);
  // The parent is created when missing, so --out a/b/c can make a/b.
  auto opened = sys::OutputDir::create(parent);
  if (!opened) return std::unexpected(output_error(out_dir, opened.error()));
  const sys::OutputDir& dir = *opened;
  const std::string target = sys::join_path(dir.path(), name);
  // Refused in both directions: an upload inside the game would become package files, and a game
  // inside the target would be removed when the target is replaced.
  if (path_contains(package_path, target) || path_contains(target, package_path))
    return std::unexpected(base::format(
        "--out {} is inside the game's directory (or holds it): the upload would become part of the package", out_dir));
  auto at_fault = [&](const sys::FileError& error) { return std::unexpected(output_error(out_dir, error.message)); };
  // The output's own name is the user's, not a package path: any name the system can hold. A
  // target the system cannot look at (a name longer than it holds) is refused before the stage
  // is written, which only the final rename would otherwise meet.
  auto seen = dir.entry_status(name);
  if (!seen && seen.error().kind != sys::FileErrorKind::NotFound) return at_fault(seen.error());
  const bool exists = seen.has_value();
  // An existing entry must open as a directory; it is replaced only when empty or when it holds a
  // file index this program reads.
  if (exists) {
    auto listed_dir = dir.open_entry_directory(name);
    if (!listed_dir) return at_fault(listed_dir.error());
    sys::DirectoryLister lister;
    auto entries = lister.list(*listed_dir);
    if (!entries) return at_fault(entries.error());
    if (!entries->empty() && !holds_earlier_upload(*listed_dir))
      return std::unexpected(
          base::format("refusing to replace {}, which holds files but no {}", out_dir, "moltravine-files.json"));
  }
  // The stage's name carries the process id, and a leftover of the same name is refused rather
  // than reused.
  const std::string stage = base::format(".stage-web-{}", sys::current_process_id());
  if (dir.status(stage)) return std::unexpected(base::format("staging directory already exists: {}", dir.shown(stage)));
  // On a failed write the partial stage is removed, any failure of that removal is ignored, and
  // the write error is reported.
  if (auto r = write_stage(dir, stage, upload); !r) {
    (void)dir.remove_tree(stage);
    return at_fault(r.error());
  }
  // Once the earlier upload is being removed, the stage is the only whole copy of the new one:
  // a failure from here leaves it in place and says where it is, as the user would reach it.
  if (auto r = place_stage(dir, stage, name, exists); !r)
    return std::unexpected(base::format("{}; the new upload is in {}", output_error(out_dir, r.error().message), sys::join_path(parent, stage)));
  return {};
}

namespace {

// The release a web upload runs on and the lines moltravine.txt needs for it.
struct WebTarget {
  ReleaseVersion version;
  // Lines moltravine.txt must gain; empty when the game already names the target release and
  // index.html.
  std::vector<NeededLine> needed;
};

// The game's engine.version, or --engine-version where that is newer (never older); the game
// must also name index.html as its launch page.
std::expected<WebTarget, std::string> choose_web_target(const Manifest& manifest,
                                                        const std::optional<ReleaseVersion>& pinned) {
  // v is the game's engine.version, p the release pinned with --engine-version.
  const std::optional<ReleaseVersion>& v = manifest.version;
  const std::optional<ReleaseVersion>& p = pinned;
  ReleaseVersion target;
  if (v && p) {
    // A pin never moves the game back: with engine.version=1.2.0, a pin of 1.3.0 gives target
    // 1.3.0 and a re-pin line, a pin of 1.1.0 is refused, and an equal pin needs no line.
    if (*p < *v)
      return std::unexpected(base::format("--engine-version {} is older than the game's engine.version={}; a game moves only to "
                                          "a newer release (to go back, change moltravine.txt itself)",
                                          display_version(*p), display_version(*v)));
    target = *p;
  } else if (v || p) {
    // With only one of the two, that one is the target.
    target = v ? *v : *p;
  } else {
    return std::unexpected(std::string(
        "moltravine.txt has no engine.version: name the web runtime release the game runs on with --engine-version X.Y.Z "
        "(versions.json at the engine base lists them)"));
  }
  const std::string t = display_version(target);
  // The release's major version must equal the game's engine.api.
  if (target.major != manifest.api)
    return std::unexpected(base::format("release {} offers host API {}, but the game's engine.api is {}", t, target.major, manifest.api));
  std::vector<NeededLine> needed;
  // An engine.version line is needed when the game has none or names another release than the
  // target.
  if (!v || *v != target)
    needed.push_back({t, "engine.version",
                      v ? base::format("re-pins the game from {} to {}", display_version(*v), t) : base::format("pins the game to release {}", t)});
  // launch must be exactly index.html, the loader's page; an unset or different value adds a
  // needed line.
  if (!manifest.launch || *manifest.launch != "index.html")
    needed.push_back({"index.html", "launch",
                      manifest.launch ? base::format("has the platform open the loader, not {}", *manifest.launch)
                                      : std::string("has the platform open the loader")});
  return WebTarget{target, std::move(needed)};
}

// A release manifest checked against the target, the game's host API, the published index and
// a local release directory, with its subresource digest.
struct CheckedRelease {
  ReleaseManifest manifest;
  // The digest of the manifest bytes from release_file_sri, compared with versions.json and a
  // local release directory and given to the loader page.
  std::string sri;
};

// Reads the release, then checks in turn the manifest's version, its host API, the game's minor
// API, the loader script digest, the manifest digest against versions.json when one was read, and
// a local release directory when there is one; the first failing check is returned.
std::expected<CheckedRelease, std::string> check_web_release(const WebReleaseSource& source, const EngineBase& engine_base,
                                                             const Manifest& manifest, const ReleaseVersion& target) {
  const std::string t = display_version(target);
  auto release = read_release(source, engine_base, target);
  if (!release) return std::unexpected(release.error());
  auto release_manifest = read_release_manifest(release->manifest_bytes);
  if (!release_manifest) return std::unexpected(release_manifest.error());
  if (release_manifest->version != target)
    return std::unexpected(
        base::format("the release manifest is for {}, not {}", display_version(release_manifest->version), t));
  // Only releases offering host API major 1 pass; the message quotes the game's engine.api beside
  // it.
  if (release_manifest->api_major != 1)
    return std::unexpected(
        base::format("release {} offers host API {}; the game needs API {}", t, release_manifest->api_major, manifest.api));
  // A game without engine.minor passes; one with it needs a minor no higher than the release's, so
  // engine.minor=3 fails on a release offering 1.2.
  if (manifest.minor && *manifest.minor > release_manifest->api_minor)
    return std::unexpected(base::format("the game needs host API {}.{} (engine.minor={}); release {} offers {}.{} (pin a newer "
                                        "release)",
                                        manifest.api, *manifest.minor, *manifest.minor, t, manifest.api,
                                        release_manifest->api_minor));
  // Only the failure matters here: the release's file list must yield a loader script digest.
  if (auto r = loader_script_sri(release_manifest->files); !r) return std::unexpected(r.error());
  const std::string manifest_sri = release_file_sri(release->manifest_bytes);
  // With an index at hand, target must be listed there with the digest of the manifest bytes read.
  if (release->index_bytes)
    if (auto r = find_web_release(*release->index_bytes, target, manifest_sri); !r) return std::unexpected(r.error());
  if (release->release_dir) {
    auto verified = verify_release_dir(*release->release_dir);
    if (!verified) return std::unexpected(verified.error());
    // The directory's manifest is digested again on verification; a different digest means it
    // changed between the two reads.
    if (verified->manifest_sri != manifest_sri)
      return std::unexpected(base::format("{} changed while it was read", *release->release_dir));
  }
  return CheckedRelease{std::move(*release_manifest), manifest_sri};
}

// The upload's moltravine.txt: the game's own with the needed lines set when the upload is a
// copy (--out), each with a warning; in place, the game must already hold them.
std::expected<std::string, std::string> upload_configuration(const Package& package, const WebPackageOptions& options,
                                                             const std::vector<NeededLine>& needed,
                                                             std::vector<std::string>& warnings) {
  auto text = read_manifest_text(package);
  if (!text) return std::unexpected(text.error());
  std::string config = *text;
  // For a copy, each needed line is set into the text, and a warning asks for the same change in
  // the game's own moltravine.txt.
  if (options.out_dir) {
    for (const auto& line : needed) {
      config = set_manifest_lines(config, line.key, line.value);
      warnings.push_back(base::format("the upload's moltravine.txt says {}={}: it {}; make the same change in {}/moltravine.txt "
                                      "to keep them in step",
                                      line.key, line.value, line.reason, options.game_dir));
    }
  } else {
    // In place, an archive cannot be written into, and the game must already hold every needed
    // line; missing ones are listed with their reasons, one per line, and nothing is written.
    if (package.is_archive)
      return std::unexpected(std::string("an archive package is uploaded as its files: pass --out DIR"));
    if (!needed.empty()) {
      std::string message =
          "moltravine.txt needs these lines for the web (this command never edits the game; pass --out DIR to write a "
          "changed copy instead):";
      for (const auto& line : needed) message += base::format("\n  {}={}    ({})", line.key, line.value, line.reason);
      return std::unexpected(message);
    }
  }
  // The final text, edited or not, is checked again: cache rules first, then the whole manifest.
  if (auto r = parse_cache_rules(config); !r) return std::unexpected(r.error().message());
  if (auto r = parse_manifest(config); !r) return std::unexpected(r.error().message());
  return config;
}

// The package's own files of the upload: all but the remote ones and the outputs of an earlier
// run, which are made again.
std::expected<UploadFiles, std::string> read_upload_files(const Package& package) {
  UploadFiles upload;
  for (const auto& [path, size] : package.files) {
    // Remote files are served from elsewhere and never enter the upload.
    if (is_remote_path(package.manifest, path)) continue;
    auto bytes = read_package_file(package, path);
    if (!bytes) return std::unexpected(bytes.error().message());
    // An earlier loader page or index is dropped, since this run writes new ones; a game file that
    // takes one of those names without being one stops the build.
    auto earlier = check_existing_outputs(path, *bytes);
    if (!earlier) return std::unexpected(earlier.error());
    if (*earlier) continue;
    upload.emplace(path, std::move(*bytes));
  }
  return upload;
}

// The outputs of an in-place run, written into the game's own directory.
struct InPlaceOutputs {
  // Every member is a reference, so an InPlaceOutputs is valid only while the values it was built
  // from in build_web_package live.
  const GeneratedFiles& remote_generated;               // generated files the upload does not hold
  const std::vector<std::string>& uploaded_generated;  // generated files the upload holds
  // The upload, where the uploaded generated files' bytes now live.
  const UploadFiles& upload;
  // The remote index, present only when this run authored remote files.
  const std::optional<RemoteFilesResult>& remote;
  // The loader page text, written before the file index.
  const std::string& page;
  const std::string& index_text;
};

// The files an index names go first, the file index last: a run that fails part-way (a full
// disk) leaves no index that lists files missing from the game.
std::expected<void, std::string> write_in_place_outputs(const Package& package, const InPlaceOutputs& outputs) {
  // Fails for an archive package, since game_output writes only through a directory source.
  auto out = game_output(package);
  if (!out) return std::unexpected(out.error());
  const sys::OutputDir& dir = *out;
  const uint64_t pid = sys::current_process_id();
  // All generated files are written: the remote ones from generated, the uploaded ones looked up
  // in upload, where move_into_upload moved their bytes and nothing has erased them, so each
  // lookup finds its entry.
  GeneratedView written = view_of(outputs.remote_generated);
  for (const std::string& path : outputs.uploaded_generated) written.emplace(path, outputs.upload.find(path)->second);
  if (auto r = write_generated(dir, written, pid); !r) return std::unexpected(r.error());
  // The remote index is written only when remote files were authored this run.
  if (outputs.remote) {
    if (auto r = write_output(dir, "moltravine-remote.json", pid, as_bytes(outputs.remote->index_text)); !r)
      return std::unexpected(r.error());
  }
  // The page goes before the file index, which lists it.
  if (auto r = write_output(dir, "index.html", pid, as_bytes(outputs.page)); !r) return std::unexpected(r.error());
  if (auto r = write_output(dir, "moltravine-files.json", pid, as_bytes(outputs.index_text)); !r)
    return std::unexpected(r.error());
  return {};
}

}  // namespace

// Runs each check in order and returns the first error; the whole upload is built in memory, and
// the --out copy or the in-place outputs are written only at the end, after the size limits pass.
std::expected<WebPackageSummary, std::string> build_web_package(const WebPackageOptions& options) {
  // --out is checked before the package is opened, so a bad output name fails before any reading.
  if (options.out_dir)
    if (auto r = check_web_output(*options.out_dir); !r) return std::unexpected(r.error());
  // Without an engine base of the user's, the default URL goes through the same check.
  auto engine_base = check_engine_base(options.engine_base ? *options.engine_base : default_engine_base_url());
  if (!engine_base) return std::unexpected(engine_base.error());
  // The loader page is written against loader_base, which is the engine base unless a loader base
  // is given; the release itself is always read from the engine base.
  EngineBase loader_base = *engine_base;
  if (options.loader_base) {
    auto checked = check_engine_base(*options.loader_base);
    if (!checked) return std::unexpected(checked.error());
    loader_base = *checked;
  }
  auto opened = open_package(options.game_dir);
  // A refused package is worded by refused_package_message.
  if (!opened) return std::unexpected(refused_package_message(opened.error()));
  const Package& package = *opened;
  const Manifest& manifest = package.manifest;
  // Manifest warnings lead the list; later passes append to it.
  std::vector<std::string> warnings = manifest_warnings(manifest);
  auto target = choose_web_target(manifest, options.pinned_version);
  if (!target) return std::unexpected(target.error());
  auto release = check_web_release(options.release_source, *engine_base, manifest, target->version);
  if (!release) return std::unexpected(release.error());
  auto config = upload_configuration(package, options, target->needed, warnings);
  if (!config) return std::unexpected(config.error());
  // Read after the configuration check, so an in-place run that lacks needed lines never reads the
  // files.
  auto upload = read_upload_files(package);
  if (!upload) return std::unexpected(upload.error());
  auto generated = run_content_passes(package, warnings);
  if (!generated) return std::unexpected(generated.error());
  // Generated bytes replace package files of the same path; the remote ones stay in generated.
  const std::vector<std::string> uploaded_generated = move_into_upload(*generated, manifest, *upload);
  // The favicon is chosen from the final configuration and the upload as it now stands, generated
  // files included.
  const std::string icon = find_favicon(*config, *upload);
  // The upload carries the configuration checked above, which for a copy may differ from the
  // game's own file.
  upload->insert_or_assign("moltravine.txt", to_bytes(*config));
  // Remote files.
  auto remote = author_remote_files(package, options.remote_out, *generated);
  if (!remote) return std::unexpected(remote.error());
  if (*remote) {
    upload->insert_or_assign("moltravine-remote.json", to_bytes((*remote)->index_text));
    for (auto& line : remote_summary(**remote, manifest.remote->urls)) warnings.push_back(std::move(line));
    // In place, the remote files are still in the game's directory, which is what gets uploaded.
    if (!options.out_dir)
      warnings.push_back(
          "the game's directory still holds the remote files: keep them out of the upload (in .gitignore for a repository "
          "game, or package with --out DIR and upload that)");
  }
  // Loader page.
  auto page = write_web_loader(manifest.name, loader_base, target->version, release->manifest.files, release->sri, icon);
  if (!page) return std::unexpected(page.error());
  upload->insert_or_assign("index.html", to_bytes(*page));
  // File index.
  FileIndex index;
  // Hashes cover every upload entry so far, the configuration, page and remote index included; the
  // file index cannot list itself.
  index.files = hash_package_files(*upload);
  // Only an in-place upload lists the package's left-out paths, since a copy under --out holds
  // only the upload.
  if (!options.out_dir) index.excluded = list_package_paths(package);
  // More left-out paths than kMaxIndexExcluded are refused here, with the advice to leave out a
  // whole folder by one rule.
  if (auto r = check_index_excluded(index.excluded); !r) return std::unexpected(r.error().message());
  const std::string index_text = write_files_index(index);
  // The written text is read back with the index reader, so a text that reader refuses never
  // ships.
  if (auto read_back = read_files_index(index_text); !read_back)
    return std::unexpected(UploadCheckError{UploadCheckError::Index{read_back.error()}}.message());
  upload->insert_or_assign("moltravine-files.json", to_bytes(index_text));
  // Upload check and size warnings.
  auto totals = check_upload(*upload, options.limits);
  if (!totals) return std::unexpected(totals.error().message());
  for (auto& w : warn_large_files(*upload)) warnings.push_back(std::move(w));
  // Outputs.
  if (options.out_dir) {
    if (auto r = stage_web_output(*options.out_dir, package.canonical_path, *upload); !r) return std::unexpected(r.error());
  } else {
    // generated now holds only the remote generated files.
    const InPlaceOutputs outputs{*generated, uploaded_generated, *upload, *remote, *page, index_text};
    if (auto r = write_in_place_outputs(package, outputs); !r) return std::unexpected(r.error());
  }
  WebPackageSummary summary;
  // The directory is reported as the user passed it, not in a canonical form.
  summary.upload_dir = options.out_dir ? *options.out_dir : options.game_dir;
  summary.loader_base = loader_base.text();
  summary.manifest_sri = release->sri;
  summary.warnings = std::move(warnings);
  summary.left_out = list_left_out(package);
  summary.files = totals->files;
  summary.bytes = totals->bytes;
  summary.engine_version = target->version;
  return summary;
}

namespace {

// The release the game names, with the host API the game was written for.
std::expected<ReleaseVersion, std::string> native_target_version(const Manifest& manifest, const EngineBase& engine_base) {
  // The native path takes no pinned version: engine.version must be present.
  if (!manifest.version)
    return std::unexpected(base::format("moltravine.txt has no engine.version: add engine.version=X.Y.Z, the engine release the "
                                        "game runs on (the Moltravine client installs that release to run it; {} at {} lists them)",
                                        "versions.json", engine_base.text()));
  const ReleaseVersion version = *manifest.version;
  // The release's major version must equal engine.api, as on the web path.
  if (version.major != manifest.api)
    return std::unexpected(base::format("engine.version={} offers host API {}, but the game's engine.api is {}",
                                        display_version(version), version.major, manifest.api));
  return version;
}

// The engine area's versions.json, from a copy on this machine or from the engine base.
std::expected<std::vector<uint8_t>, std::string> read_native_release_index(const NativeReleaseSource& source,
                                                                           const EngineBase& engine_base) {
  if (auto* area = std::get_if<VersionsArea>(&source)) {
    // A directory is taken as the area and its versions.json is read; any other path is read as
    // the index itself.
    const std::string path = sys::is_directory(area->path) ? sys::join_path(area->path, "versions.json") : area->path;
    auto bytes = read_whole_file(path);
    if (!bytes)
      return std::unexpected(base::format("{}: {} (name a copy of the engine area or its {})", path, bytes.error(), "versions.json"));
    return std::move(*bytes);
  }
  // As on the web path, a fetch error is passed on and a missing index gets missing_index_error.
  auto fetched = std::get<ReleaseFetcher>(source)(engine_base, "versions.json");
  if (!fetched) return std::unexpected(fetched.error());
  if (!*fetched) return std::unexpected(missing_index_error(engine_base));
  return std::move(**fetched);
}

// The release index must offer a native runtime for the game's release and host API.
std::expected<void, std::string> check_native_runtime(std::span<const uint8_t> index_bytes, const Manifest& manifest,
                                                      ReleaseVersion version) {
  auto release_index = parse_release_index(index_bytes);
  if (!release_index) return std::unexpected(release_index.error());
  // find_native_runtime is given the game's engine.api and optional engine.minor along with the
  // release.
  if (auto r = find_native_runtime(*release_index, version, manifest.api, manifest.minor); !r) return std::unexpected(r.error());
  return {};
}

// The manifest's cache rules are read here, as the client will read them.
std::expected<void, std::string> check_native_cache_rules(const Package& package) {
  auto text = read_manifest_text(package);
  if (!text) return std::unexpected(text.error());
  if (auto r = parse_cache_rules(*text); !r) return std::unexpected(r.error().message());
  return {};
}

void warn_without_launch_page(const Package& package, std::vector<std::string>& warnings) {
  // With no launch= the page looked for is index.html; a missing page only warns, never refuses.
  const std::string page = package.manifest.launch ? *package.manifest.launch : "index.html";
  if (!package.files.contains(page))
    warnings.push_back(base::format(
        "the game has no {}, the page for browsers that launch= names (index.html when unset), and the platform takes a "
        "folder upload only with it: add a page of plain markup that says the game is played in the Moltravine client, "
        "named other than {} (such as play.html, with launch=play.html) so that package --web can later add its loader",
        page, "index.html"));
}

using IndexedFiles = std::map<std::string, IndexedFile, std::less<>>;

// Every file the client installs, hashed: the generated files, then the package's own files
// that nothing generated replaces (the earlier index and remote index are checked, never listed),
// then this run's remote index. Remote files stay out.
std::expected<IndexedFiles, std::string> hash_native_files(const Package& package, const GeneratedFiles& generated,
                                                           const std::optional<RemoteFilesResult>& remote) {
  const Manifest& manifest = package.manifest;
  IndexedFiles hashes;
  // Generated files go in first; a package file of the same path is skipped below, so the
  // generated bytes are what get hashed.
  for (const auto& [path, bytes] : generated)
    if (!is_remote_path(manifest, path)) hashes.emplace(path, index_file_bytes(bytes));
  for (const auto& [path, size] : package.files) {
    if (is_remote_path(manifest, path)) continue;
    auto bytes = read_package_file(package, path);
    if (!bytes) return std::unexpected(bytes.error().message());
    // An earlier file index or remote index in the game is checked to be one and then left out of
    // the hashes, since this run writes its own.
    if (path == "moltravine-files.json" || path == "moltravine-remote.json") {
      auto earlier = check_existing_outputs(path, *bytes);
      if (!earlier) return std::unexpected(earlier.error());
      continue;
    }
    if (generated.contains(path)) continue;
    hashes.emplace(path, index_file_bytes(*bytes));
  }
  // This run's remote index is hashed from its text, exactly as it will be written.
  if (remote) hashes.insert_or_assign("moltravine-remote.json", index_file_bytes(as_bytes(remote->index_text)));
  return hashes;
}

struct NativeIndex {
  std::string text;
  // The index as read back from its text; totals and warnings are taken from it, so they see what
  // a reader of the text sees.
  FileIndex read_back;
};

// The file index as written, and as the client will read it back.
std::expected<NativeIndex, std::string> write_native_index(const Package& package, IndexedFiles hashes) {
  // The excluded list holds the package's left-out paths and is checked against kMaxIndexExcluded
  // before the text is written.
  FileIndex index{std::move(hashes), list_package_paths(package)};
  if (auto r = check_index_excluded(index.excluded); !r) return std::unexpected(r.error().message());
  std::string index_text = write_files_index(index);
  // The index's own name must pass the package path check, as it is written among the package
  // files.
  if (auto r = check_package_path("moltravine-files.json"); !r) return std::unexpected(r.error().message());
  auto read_back = read_files_index(index_text);
  if (!read_back) return std::unexpected(UploadCheckError{UploadCheckError::Index{read_back.error()}}.message());
  return NativeIndex{std::move(index_text), std::move(*read_back)};
}

// The upload's totals under the limits: every indexed file and the index itself.
std::expected<UploadTotals, std::string> check_native_totals(const NativeIndex& index, const UploadLimits& limits) {
  std::vector<std::pair<std::string, uint64_t>> entries;
  // Sizes come from the read-back index, and the index text's length is added as one more file:
  // files of 5 and 7 bytes with a 30-byte index total 42 bytes over 3 files.
  for (const auto& [path, file] : index.read_back.files) entries.emplace_back(path, file.size);
  entries.emplace_back("moltravine-files.json", index.text.size());
  auto totals = check_native_upload(entries, limits);
  if (!totals) return std::unexpected(totals.error().message());
  return *totals;
}

// The generated files, the remote index and the file index, written into the game's directory.
std::expected<void, std::string> write_native_outputs(const Package& package, const GeneratedFiles& generated,
                                                      const std::optional<RemoteFilesResult>& remote,
                                                      std::string_view index_text) {
  auto out = game_output(package);
  if (!out) return std::unexpected(out.error());
  const sys::OutputDir& dir = *out;
  const uint64_t pid = sys::current_process_id();
  // Every generated file is written, the remote ones included; the remote index follows, and the
  // file index goes last.
  if (auto r = write_generated(dir, view_of(generated), pid); !r) return std::unexpected(r.error());
  if (remote) {
    if (auto r = write_output(dir, "moltravine-remote.json", pid, as_bytes(remote->index_text)); !r)
      return std::unexpected(r.error());
  }
  return write_output(dir, "moltravine-files.json", pid, as_bytes(index_text));
}

}  // namespace

// Builds the native upload: checks the release index and the manifest's cache rules, runs the
// content passes, hashes every file the client installs, and writes into the game's directory only
// after the totals pass.
std::expected<NativeUploadSummary, std::string> build_native_upload(const NativeUploadOptions& options) {
  auto engine_base = check_engine_base(options.engine_base ? *options.engine_base : default_engine_base_url());
  if (!engine_base) return std::unexpected(engine_base.error());
  auto opened = open_package(options.game_dir);
  if (!opened) return std::unexpected(refused_package_message(opened.error()));
  const Package& package = *opened;
  const Manifest& manifest = package.manifest;
  // An archive is refused at once; this path has no --out copy to write instead.
  if (package.is_archive)
    return std::unexpected(std::string("an archive package is uploaded as its files: unpack it and package the directory"));
  std::vector<std::string> warnings = manifest_warnings(manifest);
  auto version = native_target_version(manifest, *engine_base);
  if (!version) return std::unexpected(version.error());
  auto index_bytes = read_native_release_index(options.release_source, *engine_base);
  if (!index_bytes) return std::unexpected(index_bytes.error());
  if (auto r = check_native_runtime(*index_bytes, manifest, *version); !r) return std::unexpected(r.error());
  if (auto r = check_native_cache_rules(package); !r) return std::unexpected(r.error());
  // A missing launch page only adds a warning here.
  warn_without_launch_page(package, warnings);
  auto generated = run_content_passes(package, warnings);
  if (!generated) return std::unexpected(generated.error());
  auto remote = author_remote_files(package, options.remote_out, *generated);
  if (!remote) return std::unexpected(remote.error());
  if (*remote) {
    for (auto& line : remote_summary(**remote, manifest.remote->urls)) warnings.push_back(std::move(line));
    warnings.push_back("the game's directory still holds the remote files: keep them out of the upload (in .gitignore for a "
                       "repository game)");
  }
  // The remote index's name is checked before any hashing, whether or not remote files were
  // authored.
  if (auto r = check_package_path("moltravine-remote.json"); !r) return std::unexpected(r.error().message());
  auto hashes = hash_native_files(package, *generated, *remote);
  if (!hashes) return std::unexpected(hashes.error());
  auto index = write_native_index(package, std::move(*hashes));
  if (!index) return std::unexpected(index.error());
  auto totals = check_native_totals(*index, options.limits);
  if (!totals) return std::unexpected(totals.error());
  // The large-file warnings take their sizes from the read-back index.
  for (auto& w : warn_large_native_files(index->read_back.files)) warnings.push_back(std::move(w));
  if (auto r = write_native_outputs(package, *generated, *remote, index->text); !r) return std::unexpected(r.error());
  NativeUploadSummary summary;
  // The index path is reported under the game directory as passed, not the canonical one.
  summary.index_path = sys::join_path(options.game_dir, "moltravine-files.json");
  summary.engine_base = engine_base->text();
  summary.warnings = std::move(warnings);
  summary.left_out = list_left_out(package);
  summary.files = totals->files;
  summary.bytes = totals->bytes;
  summary.engine_version = *version;
  return summary;
}

}  // namespace moltravine::package
