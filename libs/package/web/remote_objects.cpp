/*
 * Turns the package files that the manifest's remote patterns mark into content-addressed objects
 * and a new remote index. author_remote_files gathers the marked paths, opens the objects
 * directory only when there is something to write, and starts up to eight threads that share one
 * RemoteWork. Each worker claims the next path through an atomic counter, and process_file hashes
 * the file, compresses it or splits it into pieces, and writes it under its SHA-256 name unless a
 * matching object already exists. After every worker is joined, the records are merged with
 * still-valid entries of an earlier moltravine-remote.json, totalled against a 16 GiB cap, and
 * turned into index text.
 */
#include "package/web/remote_objects.hpp"

#include <cstring>
#include <thread>

#include "base/bytes.hpp"
#include "base/display.hpp"
#include "base/format.hpp"
#include "compress/deflate.hpp"
#include "compress/inflate.hpp"
#include "crypto/hash.hpp"
#include "package/files/paths.hpp"
#include "package/files/source.hpp"
#include "sys/thread.hpp"

namespace moltravine::package {
namespace {

// A failed digest throws logic_error, so it surfaces as a program fault rather than as an expected
// error value.
Sha256Bytes sha256_of(std::span<const uint8_t> bytes) {
  auto digest = crypto::sha256_digest(bytes);
  if (!digest) throw std::logic_error("bounded package file fits SHA-256");
  return *digest;
}

// The zlib object of `input` when it saves at least an eighth, else none.
std::optional<std::vector<uint8_t>> compressed_form(const base::SharedBytes& input) {
  const uint64_t n = input->size();
  compress::DeflateOptions options{n, n + n / 8 + 4096, n / 4096 + 64, 32768, 32};
  auto encoder = compress::deflate_encoder_new(input, options, true);
  // Any encoder failure yields none, so the caller keeps the file uncompressed instead of failing.
  if (!encoder) return std::nullopt;
  // deflate_step is driven until it reports completion; a true step ends the loop and an error
  // gives up on compression.
  for (;;) {
    auto step = compress::deflate_step(*encoder);
    if (!step) return std::nullopt;
    if (*step) break;
  }
  auto out = compress::finish_deflate(std::move(*encoder));
  // The output must be at most seven eighths of the input. For n = 8000, a 7000-byte result passes
  // because 56000 is not over 56000, while a 7001-byte result fails.
  if (!out || out->size() * 8 > n * 7) return std::nullopt;
  return std::move(*out);
}

}  // namespace

bool object_content_matches(std::span<const uint8_t> object, const Sha256Bytes& sha256, bool compressed, uint64_t size) {
  // A private copy: zlib_open takes owned shared bytes, and for an uncompressed object this same
  // copy is what gets hashed.
  std::vector<uint8_t> content(object.begin(), object.end());
  if (compressed) {
    // The inflation budget is built from the object's size and the expected `size`, with a step
    // allowance that grows by one per 4096 bytes of `size` above 64.
    compress::InflateBudget budget{object.size(), size, 0, size / 4096 + 64};
    auto inflater = compress::zlib_open(base::make_shared_bytes(std::move(content)), budget);
    if (!inflater) return false;
    for (;;) {
      auto step = compress::inflate_step(*inflater, compress::kInflateStepUnits);
      if (!step) return false;
      // Inflation runs in steps until the Done status; any step error means no match.
      if (step->status == compress::InflateStatus::Done) break;
    }
    auto out = compress::take_inflate_output(std::move(*inflater));
    // An output that is short or long of `size` fails before hashing, for example a 4095-byte
    // result for a 4096-byte file.
    if (!out || out->size() != size) return false;
    content = std::move(*out);
  }
  return sha256_of(content) == sha256;
}

namespace {

// An object already in the directory is reused only when its content is the file's.
bool existing_object_matches(const sys::OutputDir& objects, const std::string& path, uint64_t length,
                             const Sha256Bytes& sha256, bool compressed, uint64_t size) {
  // Any failure to open, stat or read counts as no match, so the caller rewrites the object
  // instead of reporting an error.
  auto file = objects.open_file(path);
  if (!file) return false;
  auto status = file->status();
  // The length on disk must equal the length this pass would write, which rejects a truncated
  // file, or a file of another form, before reading it.
  if (!status || status->size != length) return false;
  // Reading is allowed one byte past `length`, so a file that grew after status() comes back
  // longer and fails the size check below.
  auto bytes = file->read_to_end(length + 1, static_cast<size_t>(std::min<uint64_t>(length, 1 << 20)));
  if (!bytes || bytes->size() != length) return false;
  return object_content_matches(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), sha256,
                                compressed, size);
}

// Builds one file's record: its size, its SHA-256, and either Ogg piece digests or a compressed
// size. Without an objects directory it only computes the record. With one, it writes the object
// unless an identical one is already there, and sets `written` only when it writes.
std::expected<RemoteObjectRecord, std::string> process_file(RemoteWork& work, const std::string& path, unsigned worker) {
  constexpr uint64_t kMax = kMaxRemoteFileBytes;
  auto too_large = [&] {
    return std::unexpected(base::format("{}: remote files are at most {} MiB each", base::display_name(path), 512));
  };
  base::SharedBytes bytes;
  // A generated file takes the place of the package's file at the same path.
  if (auto it = work.generated.find(path); it != work.generated.end()) {
    if (it->second.size() > kMax) return too_large();
    bytes = base::make_shared_bytes(it->second);
  } else {
    // The recorded size is checked before reading, so an oversized package file is refused without
    // loading it. The size is checked again after reading, because the bytes actually read decide.
    if (auto size = work.package.files.find(path); size != work.package.files.end() && size->second > kMax) return too_large();
    auto read = read_package_file(work.package, path);
    if (!read) return std::unexpected(read.error().message());
    if (read->size() > kMax) return too_large();
    bytes = base::make_shared_bytes(std::move(*read));
  }
  const uint64_t n = bytes->size();
  RemoteObjectRecord record;
  record.size = n;
  record.path = path;
  record.sha256 = sha256_of(*bytes);
  std::optional<std::vector<uint8_t>> compressed;
  // Ogg streams are never compressed. They get one digest per kRemotePieceBytes slice instead, and
  // the last slice holds the remainder n - at, so a file of two and a half pieces yields three
  // digests.
  if (n >= 4 && std::memcmp(bytes->data(), "OggS", 4) == 0) {
    std::vector<Sha256Bytes> pieces;
    for (uint64_t at = 0; at < n; at += kRemotePieceBytes)
      pieces.push_back(sha256_of(std::span(bytes->data() + at, std::min(kRemotePieceBytes, n - at))));
    record.pieces = std::move(pieces);
  } else if (n >= 4096) {
    compressed = compressed_form(bytes);
  }
  // `stored` stays empty for an uncompressed object, and the totals then count its full size as
  // the download.
  if (compressed) record.stored = compressed->size();
  if (!work.objects) return record;
  const std::vector<uint8_t>& object = compressed ? *compressed : *bytes;
  // The name carries the compression, so the compressed and plain forms of the same content are
  // different objects.
  const std::string name = remote_object_name(record.sha256, compressed.has_value());
  // A matching object already on disk leaves `written` false, which keeps it out of the new-object
  // count.
  if (existing_object_matches(*work.objects, name, object.size(), record.sha256, compressed.has_value(), n)) return record;
  // The folder is the two-hex-digit prefix before the slash in the name.
  const std::string folder = name.substr(0, name.find('/'));
  if (auto r = work.objects->create_directories(folder); !r) return std::unexpected(r.error().message);
  // The temporary name joins the process id and the worker number, so concurrent workers, and
  // concurrent runs, writing into the same folder use different names.
  const std::string temp = base::format("{}/part{}.{}", folder, sys::current_process_id(), worker);
  if (auto r = work.objects->replace(name, temp, object); !r) return std::unexpected(r.error().message);
  record.written = true;
  return record;
}

}  // namespace

// For example, a digest whose lowercase hex starts with "3f" is named "3f/3f…", with ".z" appended
// when compressed. The two-character folders split the objects over at most 256 directories.
std::string remote_object_name(const Sha256Bytes& sha256, bool compressed) {
  std::string hex = base::hex_lower(sha256);
  return base::format("{}/{}{}", hex.substr(0, 2), hex, compressed ? ".z" : "");
}

bool is_remote_path(const Manifest& manifest, std::string_view path) {
  // With no remote settings, or for a reserved root name, a path is not remote; otherwise the
  // first matching pattern decides.
  if (!manifest.remote || is_reserved_root_name(path)) return false;
  for (const auto& pattern : manifest.remote->files)
    if (matches_path_patterns(pattern, path)) return true;
  return false;
}

void write_remote_objects(RemoteWork& work, unsigned worker) {
  for (;;) {
    // fetch_add hands each index to exactly one worker, and an index past the end means the list
    // is used up.
    size_t index = work.next.fetch_add(1);
    if (index >= work.paths.size()) return;
    auto record = process_file(work, work.paths[index], worker);
    if (!record) {
      std::lock_guard lock(work.error_lock);
      // Only the first error is kept. This worker stops, while the others do not look at `error`
      // and keep taking paths until the list ends.
      if (!work.error) work.error = record.error();
      return;
    }
    // Records arrive in completion order, and the maps built from them afterwards sort them by
    // path.
    std::lock_guard lock(work.results_lock);
    work.results.push_back(std::move(*record));
  }
}

std::expected<std::optional<RemoteFilesResult>, std::string> author_remote_files(
    const Package& package, const std::optional<std::string>& objects_dir, const GeneratedFiles& generated) {
  const Manifest& manifest = package.manifest;
  // With no remote settings there is no result and no error.
  if (!manifest.remote) return std::nullopt;
  if (is_remote_path(manifest, manifest.entry))
    return std::unexpected(base::format("engine.remote.files marks {}, which the package must hold itself",
                                        base::display_name(manifest.entry)));
  std::vector<std::string> paths;
  // A package file that a generated file replaces is skipped here and listed once, from the
  // generated files.
  for (const auto& [path, size] : package.files)
    if (is_remote_path(manifest, path) && !generated.contains(path)) paths.push_back(path);
  for (const auto& [path, bytes] : generated)
    if (is_remote_path(manifest, path)) paths.push_back(path);

  // The objects' directory is made only when there is an object to put in it.
  std::optional<sys::OutputDir> objects;
  if (objects_dir && !paths.empty()) {
    auto opened = sys::OutputDir::create(*objects_dir);
    if (!opened) return std::unexpected(opened.error());
    objects = std::move(*opened);
  }
  // RemoteWork holds references to `paths`, `package` and `generated`, and a pointer into
  // `objects`; all of them outlive the threads, which end at the closing brace below.
  RemoteWork work{paths, {}, package, objects ? &*objects : nullptr, generated, {}, {}, {}, {}};
  size_t processors = sys::processor_count();
  // Zero reported processors gives 4 workers; otherwise the count is capped at 8, so 16 processors
  // give 8 and 2 give 2.
  size_t workers = processors == 0 ? 4 : std::min<size_t>(processors, 8);
  {
    std::vector<sys::NamedThread> threads;
    for (size_t i = 0; i < workers; ++i) {
      try {
        threads.emplace_back("moltravine-remote", 2 << 20, [&work, i] { write_remote_objects(work, static_cast<unsigned>(i)); });
      } catch (const std::system_error& e) {
        // Fewer workers only slow the pass; with none at all this thread does the work.
        if (threads.empty()) write_remote_objects(work, 0);
        break;
      }
    }
  }  // every worker is joined here
  // The first recorded error wins over any partial results.
  if (work.error) return std::unexpected(*work.error);
  // A pass that neither handed out every path nor gathered a record for each path is refused
  // rather than turned into a partial index.
  if (work.next.load() < paths.size() && work.results.size() < paths.size())
    return std::unexpected(std::string("the remote files pass did not finish"));

  RemoteFilesResult result;
  result.objects_dir = objects_dir;
  // new_objects counts only the records that wrote a file. Every record fills a file entry, and
  // only Ogg records add pieces.
  for (auto& record : work.results) {
    result.new_objects += record.written ? 1 : 0;
    if (record.pieces) result.pieces[record.path] = std::move(*record.pieces);
    result.files[record.path] = RemoteEntry{record.size, record.sha256, record.stored};
  }
  if (package.files.contains("moltravine-remote.json")) {
    auto earlier_bytes = read_package_file(package, "moltravine-remote.json");
    if (!earlier_bytes) return std::unexpected(earlier_bytes.error().message());
    auto earlier = read_remote_index(
        std::string_view(reinterpret_cast<const char*>(earlier_bytes->data()), earlier_bytes->size()));
    // An earlier index that read_remote_index cannot parse contributes no entries and does not
    // fail the pass.
    if (earlier) {
      for (const auto& [path, entry] : earlier->files) {
        bool matches = false;
        for (const auto& pattern : manifest.remote->files) matches = matches || matches_path_patterns(pattern, path);
        // An earlier entry survives only when its path still matches a remote pattern, the package
        // no longer holds that file, no exclusion or rule leaves it out, and this pass did not
        // produce it. Its piece digests come with it, and the path is reported in kept_paths.
        if (!matches || package.files.contains(path) || find_exclusion(package.excluded, path) ||
            is_excluded(package.rules, path) || result.files.contains(path))
          continue;
        result.files[path] = entry;
        if (auto p = earlier->pieces.find(path); p != earlier->pieces.end()) result.pieces[path] = p->second;
        result.kept_paths.push_back(path);
      }
    }
  }
  // download_bytes counts the stored size for compressed objects and the full size otherwise. A
  // 10000-byte file stored in 6000 bytes adds 10000 to total_bytes and 6000 to download_bytes.
  for (const auto& [path, entry] : result.files) {
    result.total_bytes += entry.size;
    result.download_bytes += entry.stored ? *entry.stored : entry.size;
  }
  // The cap is 16 GiB, and a total exactly equal to it passes. Kept entries count toward it too.
  if (result.total_bytes > 17179869184ull)
    return std::unexpected(
        base::format("the remote files hold {} bytes; a game has at most {} GiB of them", result.total_bytes, 16));
  result.index_text = write_remote_index(result.files, result.pieces);
  return result;
}

std::vector<std::string> remote_summary(const RemoteFilesResult& result, const std::vector<RemoteUrl>& urls) {
  auto mib = [](uint64_t b) { return static_cast<double>(b) / 1048576.0; };
  std::vector<std::string> lines;
  lines.push_back(base::format("{} remote files ({:.1} MiB, {:.1} MiB to download) are left out of the upload and listed in {}",
                               result.files.size(), mib(result.total_bytes), mib(result.download_bytes),
                               "moltravine-remote.json"));
  std::vector<std::string> hosts;
  bool platform = false, loopback = false;
  for (const auto& url : urls) {
    if (url.origin.empty()) platform = true;
    else hosts.push_back(url.url);
    if (url.origin.starts_with("http://")) loopback = true;
  }
  const std::string dir = result.objects_dir.value_or(std::string());
  // With hosts but no objects directory, the summary says how to write the objects; with both, it
  // names the directory and the hosts to copy it to.
  if (!hosts.empty()) {
    if (!result.objects_dir) {
      lines.push_back("their objects were not written: pass --remote-out DIR to write them for the game's hosts");
    } else {
      std::string joined;
      // Hosts are joined with " and ".
      for (const auto& h : hosts) joined += (joined.empty() ? "" : " and ") + h;
      lines.push_back(base::format("their objects are in {} ({} new): copy that directory's contents to {} so each object is "
                                   "at <base><first two hex digits>/<sha256>[.z]",
                                   dir, result.new_objects, joined));
    }
  } else if (result.objects_dir) {
    lines.push_back(base::format("their objects are in {} ({} new)", dir, result.new_objects));
  }
  if (platform)
    lines.push_back(
        "engine.remote.urls names the platform: `moltravine publish` uploads the objects the game does not hold yet before "
        "the files (from --remote-out DIR, or the game's own files)");
  // Only the first kept path is named, as an example.
  if (!result.kept_paths.empty())
    lines.push_back(base::format("{} remote files the game's directory does not hold keep their entries from the earlier "
                                 "index (such as {})",
                                 result.kept_paths.size(), result.kept_paths.front()));
  if (loopback) lines.push_back("engine.remote.urls names a loopback host: players cannot reach it (for development only)");
  return lines;
}

}  // namespace moltravine::package
