#pragma once
// The remote files pass: files that `engine.remote.files` marks become content-addressed remote
// objects (named by the SHA-256 of their content, zlib-compressed when that saves an eighth,
// with 256 KiB piece digests for Ogg files), written on up to 8 worker threads into the
// `--remote-out` directory, and listed in a new moltravine-remote.json.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "package/manifest/manifest.hpp"
#include "package/access/package.hpp"
#include "package/web/remote_index.hpp"
#include "sys/output_dir.hpp"

namespace moltravine::package {

// Generated files (compressed textures, rewritten models) by package path.
using GeneratedFiles = std::map<std::string, std::vector<uint8_t>, std::less<>>;

struct RemoteFilesResult {
  std::string index_text;
  std::vector<std::string> kept_paths;
  std::optional<std::string> objects_dir;
  std::map<std::string, RemoteEntry, std::less<>> files;
  std::map<std::string, std::vector<Sha256Bytes>, std::less<>> pieces;
  uint64_t total_bytes = 0;
  uint64_t download_bytes = 0;
  uint64_t new_objects = 0;
};

struct RemoteObjectRecord {
  std::optional<uint64_t> stored;
  uint64_t size = 0;
  Sha256Bytes sha256{};
  std::string path;
  std::optional<std::vector<Sha256Bytes>> pieces;
  bool written = false;
};

// A path one of the remote patterns matches, other than a reserved root name.
bool is_remote_path(const Manifest& manifest, std::string_view path);

// None when the manifest declares no remote settings.
std::expected<std::optional<RemoteFilesResult>, std::string> author_remote_files(
    const Package& package, const std::optional<std::string>& objects_dir, const GeneratedFiles& generated);

// The lines the package commands report about the remote files.
std::vector<std::string> remote_summary(const RemoteFilesResult& result, const std::vector<RemoteUrl>& urls);

// The shared state of the workers of one pass.
struct RemoteWork {
  const std::vector<std::string>& paths;
  std::atomic<size_t> next{0};
  const Package& package;
  const sys::OutputDir* objects = nullptr;  // where the objects go, when they are written
  const GeneratedFiles& generated;
  std::mutex results_lock;
  std::vector<RemoteObjectRecord> results;
  std::mutex error_lock;
  std::optional<std::string> error;
};

// One worker's loop: takes files until the list is used up or this worker fails. `worker` keeps
// the temporary names of concurrent workers apart.
void write_remote_objects(RemoteWork& work, unsigned worker);

// True when `object` (an object file's bytes) holds the content `sha256` names: the bytes
// themselves, or for a compressed object their zlib inflation, which must be `size` bytes.
bool object_content_matches(std::span<const uint8_t> object, const Sha256Bytes& sha256, bool compressed, uint64_t size);

// The object's name below the objects directory: "ab/abcd…" or "ab/abcd….z".
std::string remote_object_name(const Sha256Bytes& sha256, bool compressed);

}  // namespace moltravine::package
