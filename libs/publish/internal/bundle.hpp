#pragma once
// The publish bundle: a gzip member holding a ustar archive of regular files in byte order of
// their paths, "moltravine.txt" (the game configuration) at the top and every other file of the
// web upload under "client/", each with mode 0644. A top-level "build-report.json" of the upload
// stays out; directories have no entries of their own.
//
// The bundle is made in memory. From an upload folder, the files are listed first (their paths
// and sizes), then read in pieces straight through the archive writer into the compressor: the
// process holds the bundle and fixed buffers (a 1 MiB read buffer, the compressor's window and
// tables), never the upload's bytes as well. The bundle's room is reserved for the most the
// compressor can make of the archive, so that it is never copied to grow. Symbolic links below
// the upload directory are skipped, never followed. The upload check counts the entries the bundle is built from whose paths are package
// paths; a file under any other name (a Windows device name such as aux.txt, a backslash, a name
// ending in a dot) still goes into the bundle, counted nowhere and without a message, and the
// platform judges it.
//
// Errors are messages:
//   "the web build's moltravine.txt is not UTF-8", "the web build has no moltravine.txt"
//   "{path}: the file changed while the bundle was made" (a file whose size, read, is not the
//    size it was listed with, or another file put at its name since, as a save by rename does;
//    a link put there is refused as a link)
//   "two files of the upload go into the bundle as {archive path} (in names, what is not valid
//    text reads as U+FFFD)" (names that differ only in what is not valid text, or from a name
//    that holds U+FFFD itself; the archive path quoted as untrusted names are)
//   "a file and a folder of the upload go into the bundle as {archive path} (in names, what is
//    not valid text reads as U+FFFD)" (a file's path that is also the folder of another file's,
//    from names that differ in the same way; quoted as above)
//   "the bundle cannot be read to edit its manifest: {archive error}"
//   "the bundle's moltravine.txt is not UTF-8"
//   "the bundle cannot be read: {archive error}", "the bundle's {configuration problem}"
//   "the bundle's moltravine.txt names the platform as a host of its remote files, and the bundle
//    has no client/moltravine-remote.json: package the game with package --web (which writes it)"
// and the listing, reading, archive, compression and index errors with their own texts. A file or
// folder of the upload shows as the upload folder's path as given, "/", and its relative path in
// its display form (`base::display_name`, invalid UTF-8 replaced), so that no name from the
// folder steers the terminal or breaks a message's line. An archive path the archive refuses
// ("invalid archive path {}"), the upload's or a bundle read's, is quoted whole with the escapes
// of `base::quote_text`, invalid UTF-8 replaced, so that the message names the file however long
// its path.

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

// What the remote-object check reads of a bundle: the bytes of its moltravine.txt (the top-level
// one, else client/moltravine.txt) and of its client/moltravine-remote.json, each when it has one.
struct RemoteObjectFiles {
  std::optional<std::vector<uint8_t>> manifest;
  std::optional<std::vector<uint8_t>> index;
};

// The bundle of an upload folder, and what the later checks need of it, so that they never read
// the bundle again.
struct UploadBundle {
  std::vector<uint8_t> bytes;
  // The (path, size) pairs the upload check counts, as `upload_entry_sizes` gives them for the
  // folder's files ("/"-joined relative paths, invalid UTF-8 replaced).
  std::vector<std::pair<std::string, uint64_t>> counted;
  RemoteObjectFiles remote_files;
};

// The bundle of the regular files below `dir`: paths "/"-joined and relative (invalid UTF-8
// replaced), in byte order of their paths. Two files whose paths read the same once replaced, and
// a file whose path reads as the folder of another's, are refused, as the platform would keep
// only one of them: after the upload's moltravine.txt is read (its lines are set first), before
// any other file is. The first listing, reading or bundle error ends it.
std::expected<UploadBundle, std::string> upload_bundle(const std::string& dir, const std::optional<std::string>& name,
                                                       const std::optional<std::string>& description);

// The bytes of `upload_bundle`.
std::expected<std::vector<uint8_t>, std::string> bundle_upload_dir(const std::string& dir,
                                                                   const std::optional<std::string>& name,
                                                                   const std::optional<std::string>& description);

// The bundle of upload entries held in memory (paths as `upload_bundle` makes them; two entries
// with one path, or a file on the path of another's folder, are refused as there).
std::expected<std::vector<uint8_t>, std::string> bundle_upload_entries(std::vector<compress::TarEntry> entries,
                                                                       const std::optional<std::string>& name,
                                                                       const std::optional<std::string>& description);

// The bundle with the name and description lines of its top-level moltravine.txt set as
// `package::set_manifest_values` sets them (a bundle without one gains a moltravine.txt of just
// those lines). Its other entries stay as they are, two with one path included.
std::expected<std::vector<uint8_t>, std::string> edit_bundle_manifest(std::span<const uint8_t> bundle,
                                                                      const std::optional<std::string>& name,
                                                                      const std::optional<std::string>& description);

// Nothing when the platform hosts no remote objects of the bundle's game; otherwise the bytes of
// its client/moltravine-remote.json, which must be a readable index.
std::expected<std::optional<std::vector<uint8_t>>, std::string> check_bundle_remote_objects(
    std::span<const uint8_t> bundle);

// The same check from the files it reads of the bundle.
std::expected<std::optional<std::vector<uint8_t>>, std::string> check_remote_object_files(const RemoteObjectFiles& files);

// The (path, size) pairs the upload check counts: every entry but a top-level build-report.json
// and those whose path is not a package path.
std::vector<std::pair<std::string, uint64_t>> upload_entry_sizes(std::span<const compress::TarEntry> entries);

// Checks those pairs against `limits`: no top-level api/, ws/ or _remote/ folder, the bytes and
// the paths (files and their folders) within the caps.
std::expected<void, std::string> check_upload_entries(const std::vector<std::pair<std::string, uint64_t>>& counted,
                                                      const package::UploadLimits& limits);

}  // namespace moltravine::publish
