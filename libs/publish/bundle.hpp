#pragma once
// The publish bundle: a gzip member holding a ustar archive of regular files in byte order of
// their paths, "moltravine.txt" (the game configuration) at the top and every other file of the
// web upload under "client/", each with mode 0644. A top-level "build-report.json" of the upload
// stays out; directories have no entries of their own.
//
// Everything happens in memory. Symbolic links below the upload directory are skipped, never
// followed. The upload check counts the entries the bundle is built from whose paths are package
// paths; a file under any other name (a Windows device name such as aux.txt, a backslash, a name
// ending in a dot) still goes into the bundle, counted nowhere and without a message, and the
// platform judges it.
//
// Errors are messages:
//   "the web build's moltravine.txt is not UTF-8", "the web build has no moltravine.txt"
//   "the bundle cannot be read to edit its manifest: {archive error}"
//   "the bundle's moltravine.txt is not UTF-8"
//   "the bundle cannot be read: {archive error}", "the bundle's {configuration problem}"
//   "the bundle's moltravine.txt names the platform as a host of its remote files, and the bundle
//    has no client/moltravine-remote.json: package the game with package --web (which writes it)"
// and the listing, reading, archive, compression and index errors with their own texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compress/tar.hpp"
#include "package/web/upload.hpp"

namespace moltravine::publish {

// Every regular file below `dir` as an entry ("/"-joined relative path, whole content, mode
// 0644), sorted by path; the first listing or reading error ends the walk.
std::expected<std::vector<compress::TarEntry>, std::string> collect_upload_files(const std::string& dir);

// The bundle of collected upload entries (the form `collect_upload_files` gives).
std::expected<std::vector<uint8_t>, std::string> bundle_upload_entries(std::vector<compress::TarEntry> entries,
                                                                       const std::optional<std::string>& name,
                                                                       const std::optional<std::string>& description);

std::expected<std::vector<uint8_t>, std::string> bundle_upload_dir(const std::string& dir,
                                                                   const std::optional<std::string>& name,
                                                                   const std::optional<std::string>& description);

// The bundle with the name and description lines of its top-level moltravine.txt set as
// `package::set_manifest_values` sets them (a bundle without one gains a moltravine.txt of just
// those lines).
std::expected<std::vector<uint8_t>, std::string> edit_bundle_manifest(std::span<const uint8_t> bundle,
                                                                      const std::optional<std::string>& name,
                                                                      const std::optional<std::string>& description);

// Nothing when the platform hosts no remote objects of the bundle's game; otherwise the bytes of
// its client/moltravine-remote.json, which must be a readable index.
std::expected<std::optional<std::vector<uint8_t>>, std::string> check_bundle_remote_objects(
    std::span<const uint8_t> bundle);

// The (path, size) pairs the upload check counts: every entry but a top-level build-report.json
// and those whose path is not a package path.
std::vector<std::pair<std::string, uint64_t>> upload_entry_sizes(std::span<const compress::TarEntry> entries);

// Checks those pairs against `limits`: no top-level api/, ws/ or _remote/ folder, the bytes and
// the paths (files and their folders) within the caps.
std::expected<void, std::string> check_upload_entries(const std::vector<std::pair<std::string, uint64_t>>& counted,
                                                      const package::UploadLimits& limits);

}  // namespace moltravine::publish
