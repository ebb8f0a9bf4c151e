#include "publish/bundle.hpp"

#include <algorithm>

#include "base/bytes.hpp"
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
#include "sys/confined.hpp"
#include "sys/files.hpp"
#include "sys/listing.hpp"
#include "base/format.hpp"

namespace moltravine::publish {
namespace {

constexpr uint32_t kFileMode = 0644;
constexpr uint64_t kMaxFileBytes = 8ull << 30;  // the ustar size field's limit

constexpr compress::DeflateOptions kBundleDeflate{2147483647, 2147483647, 1048576, 32768, 32};
constexpr compress::InflateBudget kBundleInflate{2147483647, 4294967295, 1048576, 16777216};

using base::as_text;

bool is_utf8(std::span<const uint8_t> bytes) { return base::is_utf8(as_text(bytes)); }

std::vector<uint8_t> as_bytes(std::string_view text) { return {text.begin(), text.end()}; }

void sort_by_path(std::vector<compress::TarEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const compress::TarEntry& a, const compress::TarEntry& b) { return a.path < b.path; });
}

std::expected<std::vector<uint8_t>, std::string> write_bundle(std::vector<compress::TarEntry> entries) {
  sort_by_path(entries);
  auto archive = compress::write_tar(entries);
  if (!archive) return std::unexpected(compress::archive_error_message(archive.error()));
  auto gz = compress::gzip_compress(*archive, kBundleDeflate);
  if (!gz) return std::unexpected(compress::to_display_text(gz.error()));
  return std::move(*gz);
}

// The archive inside a bundle; `archive_context` prefixes an archive error's message.
std::expected<std::vector<compress::TarEntry>, std::string> read_bundle(std::span<const uint8_t> bundle,
                                                                        std::string_view archive_context) {
  auto archive = compress::gzip_decompress(bundle, kBundleInflate);
  if (!archive) return std::unexpected(compress::to_display_text(archive.error()));
  auto entries = compress::read_tar(*archive, archive->size());
  if (!entries) return std::unexpected(base::format("{}: {}", archive_context, compress::archive_error_message(entries.error())));
  return std::move(*entries);
}

}  // namespace

std::expected<std::vector<compress::TarEntry>, std::string> collect_upload_files(const std::string& dir) {
  auto root = sys::open_confined_root(dir);
  if (!root) return std::unexpected(base::format("{}: {}", dir, sys::to_display_text(root.error())));
  std::vector<compress::TarEntry> entries;
  std::vector<std::string> pending{""};
  sys::DirectoryLister lister;
  while (!pending.empty()) {
    const std::string relative = std::move(pending.back());
    pending.pop_back();
    auto shown = [&](std::string_view name) {
      return base::format("{}/{}{}", root->path(), relative.empty() ? "" : relative + "/", name);
    };
    auto handle = sys::open_confined_directory(*root, relative);
    if (!handle) return std::unexpected(base::format("{}: {}", shown(""), sys::to_display_text(handle.error())));
    auto listed = lister.list(*handle);
    if (!listed) return std::unexpected(base::format("{}: {}", shown(""), sys::to_display_text(listed.error())));
    std::vector<std::string> names;
    for (const auto& entry : *listed) names.emplace_back(entry.name);
    for (const std::string& name : names) {
      auto status = sys::status_at(*handle, name);
      if (!status) return std::unexpected(base::format("{}: {}", shown(name), sys::to_display_text(status.error())));
      std::string path = relative.empty() ? name : relative + "/" + name;
      if (status->type == sys::FileType::Symlink) continue;
      if (status->type == sys::FileType::Directory) {
        pending.push_back(std::move(path));
        continue;
      }
      auto file = sys::open_regular_at(*handle, name, *status);
      if (!file) return std::unexpected(base::format("{}: {}", shown(name), sys::to_display_text(file.error())));
      auto data = file->read_to_end(kMaxFileBytes, static_cast<size_t>(std::min<uint64_t>(status->size, kMaxFileBytes)));
      if (!data) return std::unexpected(base::format("{}: {}", shown(name), sys::to_display_text(data.error())));
      entries.push_back({base::lossy_utf8(path), as_bytes(*data), kFileMode});
    }
  }
  sort_by_path(entries);
  return entries;
}

std::expected<std::vector<uint8_t>, std::string> bundle_upload_entries(std::vector<compress::TarEntry> entries,
                                                                       const std::optional<std::string>& name,
                                                                       const std::optional<std::string>& description) {
  std::vector<compress::TarEntry> bundle;
  bool has_manifest = false;
  for (auto& entry : entries) {
    if (entry.path == "moltravine.txt") {
      if (!is_utf8(entry.data)) return std::unexpected(std::string("the web build's moltravine.txt is not UTF-8"));
      bundle.push_back({"moltravine.txt", as_bytes(package::set_manifest_values(as_text(entry.data), name, description)), kFileMode});
      has_manifest = true;
    } else if (entry.path != "build-report.json") {
      bundle.push_back({"client/" + entry.path, std::move(entry.data), entry.mode});
    }
  }
  if (!has_manifest) return std::unexpected(std::string("the web build has no moltravine.txt"));
  return write_bundle(std::move(bundle));
}

std::expected<std::vector<uint8_t>, std::string> bundle_upload_dir(const std::string& dir,
                                                                   const std::optional<std::string>& name,
                                                                   const std::optional<std::string>& description) {
  auto entries = collect_upload_files(dir);
  if (!entries) return std::unexpected(entries.error());
  return bundle_upload_entries(std::move(*entries), name, description);
}

std::expected<std::vector<uint8_t>, std::string> edit_bundle_manifest(std::span<const uint8_t> bundle,
                                                                      const std::optional<std::string>& name,
                                                                      const std::optional<std::string>& description) {
  auto entries = read_bundle(bundle, "the bundle cannot be read to edit its manifest");
  if (!entries) return std::unexpected(entries.error());
  std::string text;
  auto manifest = std::find_if(entries->begin(), entries->end(),
                               [](const compress::TarEntry& e) { return e.path == "moltravine.txt"; });
  if (manifest != entries->end()) {
    if (!is_utf8(manifest->data)) return std::unexpected(std::string("the bundle's moltravine.txt is not UTF-8"));
    text.assign(as_text(manifest->data));
    entries->erase(manifest);
  }
  entries->push_back({"moltravine.txt", as_bytes(package::set_manifest_values(text, name, description)), kFileMode});
  return write_bundle(std::move(*entries));
}

std::expected<std::optional<std::vector<uint8_t>>, std::string> check_bundle_remote_objects(
    std::span<const uint8_t> bundle) {
  auto entries = read_bundle(bundle, "the bundle cannot be read");
  if (!entries) return std::unexpected(entries.error());
  auto find = [&](std::string_view path) -> const compress::TarEntry* {
    for (const auto& e : *entries)
      if (e.path == path) return &e;
    return nullptr;
  };
  const compress::TarEntry* manifest = find("moltravine.txt");
  if (!manifest) manifest = find("client/moltravine.txt");
  if (!manifest) return std::nullopt;
  const std::string text = base::lossy_utf8(as_text(manifest->data));
  auto files = package::manifest_value(text, "engine.remote.files");
  auto urls = package::manifest_value(text, "engine.remote.urls");
  auto redirects = package::manifest_value(text, "engine.remote.redirects");
  auto settings = package::parse_remote_keys(files, urls, redirects);
  if (!settings) return std::unexpected(base::format("the bundle's moltravine.txt {}: {}", settings.error().key, settings.error().reason));
  if (!*settings || (*settings)->files.empty()) return std::nullopt;
  bool platform = std::any_of((*settings)->urls.begin(), (*settings)->urls.end(),
                              [](const package::RemoteUrl& u) { return u.url == "platform"; });
  if (!platform) return std::nullopt;
  const compress::TarEntry* index = find("client/moltravine-remote.json");
  if (!index)
    return std::unexpected(std::string(
        "the bundle's moltravine.txt names the platform as a host of its remote files, and the bundle has no "
        "client/moltravine-remote.json: package the game with package --web (which writes it)"));
  auto parsed = package::read_remote_index(as_text(index->data));
  if (!parsed) return std::unexpected(package::to_display_text(parsed.error()));
  return index->data;
}

std::vector<std::pair<std::string, uint64_t>> upload_entry_sizes(std::span<const compress::TarEntry> entries) {
  std::vector<std::pair<std::string, uint64_t>> counted;
  for (const auto& entry : entries)
    if (entry.path != "build-report.json" && !package::package_path_error(entry.path))
      counted.emplace_back(entry.path, entry.data.size());
  return counted;
}

std::expected<void, std::string> check_upload_entries(const std::vector<std::pair<std::string, uint64_t>>& counted,
                                                      const package::UploadLimits& limits) {
  auto totals = package::check_native_upload(counted, limits);
  if (!totals) return std::unexpected(package::to_display_text(totals.error()));
  return {};
}

}  // namespace moltravine::publish
