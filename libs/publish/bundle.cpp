#include "publish/internal/bundle.hpp"

#include <algorithm>

#include "base/bytes.hpp"
#include "base/display.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "compress/deflate.hpp"
#include "compress/gzip.hpp"
#include "compress/inflate.hpp"
#include "json/json.hpp"
#include "package/files/errors.hpp"
#include "package/files/paths.hpp"
#include "package/manifest/lines.hpp"
#include "package/manifest/manifest.hpp"
#include "package/web/remote_index.hpp"
#include "publish/internal/upload_listing.hpp"
#include "sys/confined.hpp"
#include "sys/files.hpp"
#include "sys/listing.hpp"
#include "base/format.hpp"

namespace moltravine::publish {
namespace {

constexpr uint32_t kFileMode = 0644;
constexpr size_t kReadPiece = 1 << 20;

constexpr compress::DeflateOptions kBundleDeflate{2147483647, 2147483647, 1048576, 32768, 32};
constexpr compress::InflateBudget kBundleInflate{2147483647, 4294967295, 1048576, 16777216};

constexpr std::string_view kManifest = "moltravine.txt";
constexpr std::string_view kBuildReport = "build-report.json";
constexpr std::string_view kRemoteIndex = "client/moltravine-remote.json";

using base::as_text;

bool is_utf8(std::span<const uint8_t> bytes) { return base::is_utf8(as_text(bytes)); }

std::vector<uint8_t> as_bytes(std::string_view text) { return {text.begin(), text.end()}; }

using internal::ListedFile;

// A file or folder below the upload folder as messages show it: the folder's path as the user
// gave it, then the relative one, whose names come from the folder, in its display form.
std::string shown_path(const sys::ConfinedRoot& root, std::string_view directory, std::string_view name) {
  std::string relative(directory);
  if (!directory.empty()) relative.push_back('/');
  relative.append(name);
  return base::format("{}/{}", root.path(), base::display_name(base::lossy_utf8(relative)));
}

// One file of an archive to write: its path there, its size, and its bytes, in memory or in a
// listed file.
struct ArchiveFile {
  std::string path;
  uint64_t size = 0;
  uint32_t mode = kFileMode;
  std::span<const uint8_t> bytes;
  const ListedFile* listed = nullptr;
};

template <typename T>
void sort_by_path(std::vector<T>& files) {
  std::stable_sort(files.begin(), files.end(), [](const T& a, const T& b) { return a.path < b.path; });
}

// Reads listed files below the upload folder in pieces, reopening each through its folder (the
// last folder stays open, as the files of one folder mostly come one after another).
class UploadReader {
 public:
  explicit UploadReader(const sys::ConfinedRoot* root) : root_(root) {}

  // Hands the file's bytes to `take` in pieces, exactly the size it was listed with: a file that
  // has grown or shrunk since, or was replaced, is refused.
  template <typename Take>
  std::expected<void, std::string> read(const ListedFile& file, Take take) {
    auto shown_error = [&](const sys::FileError& e) {
      return base::format("{}: {}", shown(file.directory, file.name), sys::to_display_text(e));
    };
    if (!folder_ || folder_path_ != file.directory) {
      folder_.reset();
      auto opened = sys::open_confined_directory(*root_, file.directory);
      if (!opened) return std::unexpected(base::format("{}: {}", shown(file.directory, ""), sys::to_display_text(opened.error())));
      folder_ = std::move(*opened);
      folder_path_ = file.directory;
    }
    auto handle = sys::open_regular_at(*folder_, file.name, file.status);
    // Another file at the name (saved by rename, as editors do) is a change like any other; only
    // a link there is refused as one.
    if (!handle && handle.error().replaced) return std::unexpected(changed(file));
    if (!handle) return std::unexpected(shown_error(handle.error()));
    buffer_.resize(kReadPiece);
    const uint64_t size = file.status.size;
    for (uint64_t done = 0; done < size;) {
      const auto want = static_cast<size_t>(std::min<uint64_t>(kReadPiece, size - done));
      auto got = handle->read_at(done, std::span(buffer_.data(), want));
      if (!got) return std::unexpected(shown_error(got.error()));
      if (*got == 0) return std::unexpected(changed(file));
      if (auto taken = take(std::span<const uint8_t>(buffer_.data(), *got)); !taken) return taken;
      done += *got;
    }
    uint8_t beyond = 0;
    auto more = handle->read_at(size, std::span(&beyond, 1));
    if (!more) return std::unexpected(shown_error(more.error()));
    if (*more != 0) return std::unexpected(changed(file));
    return {};
  }

 private:
  std::string shown(std::string_view directory, std::string_view name) const { return shown_path(*root_, directory, name); }

  std::string changed(const ListedFile& file) const {
    return base::format("{}: the file changed while the bundle was made", shown(file.directory, file.name));
  }

  const sys::ConfinedRoot* root_;
  std::optional<sys::FileHandle> folder_;
  std::string folder_path_;
  std::vector<uint8_t> buffer_;
};

// Every regular file below the root, sorted by path; the first listing error ends the walk.
std::expected<std::vector<ListedFile>, std::string> list_files(const sys::ConfinedRoot& root) {
  std::vector<ListedFile> files;
  std::vector<std::string> pending{""};
  sys::DirectoryLister lister;
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    auto handle = sys::open_confined_directory(root, relative);
    if (!handle) return std::unexpected(base::format("{}: {}", shown_path(root, relative, ""), sys::to_display_text(handle.error())));
    auto listed = lister.list(*handle);
    if (!listed) return std::unexpected(base::format("{}: {}", shown_path(root, relative, ""), sys::to_display_text(listed.error())));
    std::vector<std::string> names;
    for (const auto& entry : *listed) names.emplace_back(entry.name);
    for (std::string& name : names) {
      auto status = sys::status_at(*handle, name);
      if (!status) return std::unexpected(base::format("{}: {}", shown_path(root, relative, name), sys::to_display_text(status.error())));
      std::string path = relative.empty() ? name : relative + "/" + name;
      if (status->type == sys::FileType::Symlink) continue;
      if (status->type == sys::FileType::Directory) {
        pending.push_back(std::move(path));
        continue;
      }
      files.push_back({base::lossy_utf8(path), relative, std::move(name), *status});
    }
  }
  sort_by_path(files);
  return files;
}

// Whether two files may have the same path in the archive, or a file the path of another's
// folder: never for an upload, whose files the platform keeps one per path; a prepared bundle
// being edited keeps what it holds.
enum class SharedPaths : uint8_t { Refused, Kept };

constexpr std::string_view kReplacedNames = "(in names, what is not valid text reads as U+FFFD)";

// The first folder of `path` that is also the path of one of `files` (sorted by path). Byte order
// does not put such a file right before the folder's files ("d-x" and "d.x" come between "d" and
// "d/x"), so each folder is looked up.
std::optional<std::string_view> folder_held_as_file(const std::vector<ArchiveFile>& files, std::string_view path) {
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    const std::string_view folder = path.substr(0, slash);
    auto at = std::lower_bound(files.begin(), files.end(), folder,
                               [](const ArchiveFile& file, std::string_view p) { return file.path < p; });
    if (at != files.end() && at->path == folder) return folder;
  }
  return std::nullopt;
}

// An archive path in a message: whole, quoted with its escapes, and valid text whatever its
// bytes; a path cut short would not say which file it is.
std::string quote_archive_path(std::string_view path) { return base::quote_text(path, base::kQuoteInvisibleReplaced); }

// Refuses `files[i]` when it shares its path with the file before it, or has a file's path among
// its folders.
std::expected<void, std::string> refuse_shared_path(const std::vector<ArchiveFile>& files, size_t i) {
  const std::string& path = files[i].path;
  if (i > 0 && files[i - 1].path == path)
    return std::unexpected(
        base::format("two files of the upload go into the bundle as {} {}", base::show_name(path), kReplacedNames));
  if (auto folder = folder_held_as_file(files, path))
    return std::unexpected(base::format("a file and a folder of the upload go into the bundle as {} {}",
                                        base::show_name(*folder), kReplacedNames));
  return {};
}

// The bundle of `files` (sorted by path here): the archive streamed through the compressor, so
// that only the bundle grows. A file whose archive path is "client/moltravine-remote.json" is
// also kept in `remote_index` (the first such, when it is asked for).
std::expected<std::vector<uint8_t>, std::string> write_bundle(std::vector<ArchiveFile> files, UploadReader& reader,
                                                              std::optional<std::vector<uint8_t>>* remote_index,
                                                              SharedPaths shared_paths) {
  sort_by_path(files);
  // Every header and path is checked before any listed file is read, so that the archive's
  // errors and files that would land on one path come first.
  uint64_t total = 2 * compress::kTarBlock;
  for (size_t i = 0; i < files.size(); ++i) {
    const ArchiveFile& file = files[i];
    auto header = compress::write_tar_header(file.path, file.size, file.mode);
    if (!header) return std::unexpected(compress::archive_error_message(header.error(), quote_archive_path));
    if (shared_paths == SharedPaths::Refused)
      if (auto alone = refuse_shared_path(files, i); !alone) return std::unexpected(alone.error());
    total += compress::kTarBlock + file.size + compress::tar_padding(file.size);
  }
  auto gz = compress::GzipWriter::open(total, kBundleDeflate);
  if (!gz) return std::unexpected(compress::to_display_text(gz.error()));
  auto write = [&](std::span<const uint8_t> bytes) -> std::expected<void, std::string> {
    if (auto r = gz->write(bytes); !r) return std::unexpected(compress::to_display_text(r.error()));
    return {};
  };
  static constexpr std::array<uint8_t, 2 * compress::kTarBlock> kZeros{};
  for (const ArchiveFile& file : files) {
    if (auto r = write(*compress::write_tar_header(file.path, file.size, file.mode)); !r) return std::unexpected(r.error());
    std::vector<uint8_t>* kept = nullptr;
    if (remote_index && !*remote_index && file.path == kRemoteIndex) kept = &remote_index->emplace();
    if (kept) kept->assign(file.bytes.begin(), file.bytes.end());
    if (file.listed) {
      auto r = reader.read(*file.listed, [&](std::span<const uint8_t> piece) {
        if (kept) kept->insert(kept->end(), piece.begin(), piece.end());
        return write(piece);
      });
      if (!r) return std::unexpected(r.error());
    } else if (auto r = write(file.bytes); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = write(std::span(kZeros).first(compress::tar_padding(file.size))); !r) return std::unexpected(r.error());
  }
  if (auto r = write(kZeros); !r) return std::unexpected(r.error());
  auto bundle = std::move(*gz).finish();
  if (!bundle) return std::unexpected(compress::to_display_text(bundle.error()));
  return std::move(*bundle);
}

// The bundle's files from the upload's: each moltravine.txt (its bytes read here) with its name
// and description lines set, kept in `manifests`; a build-report.json left out; every other file
// under client/.
std::expected<std::vector<ArchiveFile>, std::string> bundle_files(std::vector<ArchiveFile> upload, UploadReader& reader,
                                                                  const std::optional<std::string>& name,
                                                                  const std::optional<std::string>& description,
                                                                  std::vector<std::vector<uint8_t>>& manifests) {
  std::vector<ArchiveFile> files;
  manifests.reserve(static_cast<size_t>(std::count_if(upload.begin(), upload.end(),
                                                      [](const ArchiveFile& f) { return f.path == kManifest; })));
  for (ArchiveFile& file : upload) {
    if (file.path == kManifest) {
      std::vector<uint8_t> text(file.bytes.begin(), file.bytes.end());
      if (file.listed) {
        auto r = reader.read(*file.listed, [&](std::span<const uint8_t> piece) -> std::expected<void, std::string> {
          text.insert(text.end(), piece.begin(), piece.end());
          return {};
        });
        if (!r) return std::unexpected(r.error());
      }
      if (!is_utf8(text)) return std::unexpected(std::string("the web build's moltravine.txt is not UTF-8"));
      const std::vector<uint8_t>& edited = manifests.emplace_back(as_bytes(package::set_manifest_values(as_text(text), name, description)));
      files.push_back({std::string(kManifest), edited.size(), kFileMode, edited, nullptr});
    } else if (file.path != kBuildReport) {
      file.path = "client/" + file.path;
      files.push_back(std::move(file));
    }
  }
  if (manifests.empty()) return std::unexpected(std::string("the web build has no moltravine.txt"));
  return files;
}

bool counted_in_upload_check(std::string_view path) {
  return path != kBuildReport && !package::package_path_error(path);
}

// The archive inside a bundle; `archive_context` prefixes an archive error's message.
std::expected<std::vector<compress::TarEntry>, std::string> read_bundle(std::span<const uint8_t> bundle,
                                                                        std::string_view archive_context) {
  auto archive = compress::gzip_decompress(bundle, kBundleInflate);
  if (!archive) return std::unexpected(compress::to_display_text(archive.error()));
  auto entries = compress::read_tar(*archive, archive->size());
  if (!entries)
    return std::unexpected(
        base::format("{}: {}", archive_context, compress::archive_error_message(entries.error(), quote_archive_path)));
  return std::move(*entries);
}

}  // namespace

namespace internal {

std::expected<ListedUpload, std::string> list_upload(const std::string& dir) {
  auto root = sys::open_confined_root(dir);
  if (!root) return std::unexpected(base::format("{}: {}", dir, sys::to_display_text(root.error())));
  auto files = list_files(*root);
  if (!files) return std::unexpected(files.error());
  return ListedUpload{std::move(*root), std::move(*files)};
}

std::expected<UploadBundle, std::string> bundle_listed_upload(const ListedUpload& listed,
                                                              const std::optional<std::string>& name,
                                                              const std::optional<std::string>& description) {
  UploadReader reader(&listed.root);
  UploadBundle bundle;
  std::vector<ArchiveFile> upload;
  for (const ListedFile& file : listed.files) {
    if (counted_in_upload_check(file.path)) bundle.counted.emplace_back(file.path, file.status.size);
    upload.push_back({file.path, file.status.size, kFileMode, {}, &file});
  }
  std::vector<std::vector<uint8_t>> manifests;
  auto files = bundle_files(std::move(upload), reader, name, description, manifests);
  if (!files) return std::unexpected(files.error());
  auto bytes = write_bundle(std::move(*files), reader, &bundle.remote_files.index, SharedPaths::Refused);
  if (!bytes) return std::unexpected(bytes.error());
  bundle.bytes = std::move(*bytes);
  bundle.remote_files.manifest = std::move(manifests.front());
  return bundle;
}

}  // namespace internal

std::expected<UploadBundle, std::string> upload_bundle(const std::string& dir, const std::optional<std::string>& name,
                                                       const std::optional<std::string>& description) {
  auto listed = internal::list_upload(dir);
  if (!listed) return std::unexpected(listed.error());
  return internal::bundle_listed_upload(*listed, name, description);
}

std::expected<std::vector<uint8_t>, std::string> bundle_upload_entries(std::vector<compress::TarEntry> entries,
                                                                       const std::optional<std::string>& name,
                                                                       const std::optional<std::string>& description) {
  std::vector<ArchiveFile> upload;
  for (const auto& entry : entries) upload.push_back({entry.path, entry.data.size(), entry.mode, entry.data, nullptr});
  UploadReader no_folder(nullptr);
  std::vector<std::vector<uint8_t>> manifests;
  auto files = bundle_files(std::move(upload), no_folder, name, description, manifests);
  if (!files) return std::unexpected(files.error());
  return write_bundle(std::move(*files), no_folder, nullptr, SharedPaths::Refused);
}

std::expected<std::vector<uint8_t>, std::string> bundle_upload_dir(const std::string& dir,
                                                                   const std::optional<std::string>& name,
                                                                   const std::optional<std::string>& description) {
  auto bundle = upload_bundle(dir, name, description);
  if (!bundle) return std::unexpected(bundle.error());
  return std::move(bundle->bytes);
}

std::expected<std::vector<uint8_t>, std::string> edit_bundle_manifest(std::span<const uint8_t> bundle,
                                                                      const std::optional<std::string>& name,
                                                                      const std::optional<std::string>& description) {
  auto entries = read_bundle(bundle, "the bundle cannot be read to edit its manifest");
  if (!entries) return std::unexpected(entries.error());
  std::string text;
  auto manifest = std::find_if(entries->begin(), entries->end(),
                               [](const compress::TarEntry& e) { return e.path == kManifest; });
  if (manifest != entries->end()) {
    if (!is_utf8(manifest->data)) return std::unexpected(std::string("the bundle's moltravine.txt is not UTF-8"));
    text.assign(as_text(manifest->data));
    entries->erase(manifest);
  }
  entries->push_back({std::string(kManifest), as_bytes(package::set_manifest_values(text, name, description)), kFileMode});
  std::vector<ArchiveFile> files;
  for (const auto& entry : *entries) files.push_back({entry.path, entry.data.size(), entry.mode, entry.data, nullptr});
  UploadReader no_folder(nullptr);
  return write_bundle(std::move(files), no_folder, nullptr, SharedPaths::Kept);
}

std::expected<std::optional<std::vector<uint8_t>>, std::string> check_bundle_remote_objects(
    std::span<const uint8_t> bundle) {
  auto entries = read_bundle(bundle, "the bundle cannot be read");
  if (!entries) return std::unexpected(entries.error());
  auto find = [&](std::string_view path) -> std::optional<std::vector<uint8_t>> {
    for (auto& e : *entries)
      if (e.path == path) return std::move(e.data);
    return std::nullopt;
  };
  RemoteObjectFiles files;
  files.manifest = find(kManifest);
  if (!files.manifest) files.manifest = find("client/moltravine.txt");
  files.index = find(kRemoteIndex);
  return check_remote_object_files(files);
}

std::expected<std::optional<std::vector<uint8_t>>, std::string> check_remote_object_files(const RemoteObjectFiles& files) {
  if (!files.manifest) return std::nullopt;
  const std::string text = base::lossy_utf8(as_text(*files.manifest));
  auto remote_files = package::manifest_value(text, "engine.remote.files");
  auto urls = package::manifest_value(text, "engine.remote.urls");
  auto redirects = package::manifest_value(text, "engine.remote.redirects");
  auto settings = package::parse_remote_keys(remote_files, urls, redirects);
  if (!settings) return std::unexpected(base::format("the bundle's moltravine.txt {}: {}", settings.error().key, settings.error().reason));
  if (!*settings || (*settings)->files.empty()) return std::nullopt;
  bool platform = std::any_of((*settings)->urls.begin(), (*settings)->urls.end(),
                              [](const package::RemoteUrl& u) { return u.url == "platform"; });
  if (!platform) return std::nullopt;
  if (!files.index)
    return std::unexpected(std::string(
        "the bundle's moltravine.txt names the platform as a host of its remote files, and the bundle has no "
        "client/moltravine-remote.json: package the game with package --web (which writes it)"));
  auto parsed = package::read_remote_index(as_text(*files.index));
  if (!parsed) return std::unexpected(package::to_display_text(parsed.error()));
  return *files.index;
}

std::vector<std::pair<std::string, uint64_t>> upload_entry_sizes(std::span<const compress::TarEntry> entries) {
  std::vector<std::pair<std::string, uint64_t>> counted;
  for (const auto& entry : entries)
    if (counted_in_upload_check(entry.path)) counted.emplace_back(entry.path, entry.data.size());
  return counted;
}

std::expected<void, std::string> check_upload_entries(const std::vector<std::pair<std::string, uint64_t>>& counted,
                                                      const package::UploadLimits& limits) {
  auto totals = package::check_native_upload(counted, limits);
  if (!totals) return std::unexpected(package::to_display_text(totals.error()));
  return {};
}

}  // namespace moltravine::publish
