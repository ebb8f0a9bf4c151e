#include "package/access/package.hpp"
#include "package/access/internal/opener.hpp"

#include "base/format.hpp"
#include "package/files/paths.hpp"
#include "sys/confined.hpp"

namespace moltravine::package {
namespace {

constexpr std::string_view kManifestName = "moltravine.txt";
constexpr std::string_view kIgnoreName = ".moltravineignore";
constexpr std::string_view kNotPlain = "is not a plain file (a link or a directory)";

PackageError io(const sys::FileError& error) { return package_io_error(error); }
PackageError ignore_error(std::string message) { return PackageError{PackageError::Ignore{std::move(message)}}; }
std::string ignore_too_large() { return base::format("exceeds {} KiB", 64); }

// The rules of a directory package: the defaults, then its .moltravineignore when it has one.
std::expected<ExcludeRules, PackageError> read_directory_rules(const sys::ConfinedRoot& root) {
  const std::string name(kIgnoreName);
  auto status = sys::status_at(root.handle(), name);
  if (!status) {
    if (status.error().kind == sys::FileErrorKind::NotFound) return default_rules();
    return std::unexpected(io(status.error()));
  }
  if (status->type != sys::FileType::Regular) return std::unexpected(ignore_error(std::string(kNotPlain)));
  if (status->size > kMaxIgnoreFileBytes) return std::unexpected(ignore_error(ignore_too_large()));
  // Read through the handle of the object whose type and size were just tested.
  auto file = sys::open_regular_at(root.handle(), name, *status);
  if (!file) {
    if (file.error().redirected || file.error().kind == sys::FileErrorKind::InvalidInput) {
      return std::unexpected(ignore_error(std::string(kNotPlain)));
    }
    return std::unexpected(io(file.error()));
  }
  auto bytes = file->read_to_end(kMaxIgnoreFileBytes + 1, static_cast<size_t>(status->size));
  if (!bytes) return std::unexpected(io(bytes.error()));
  auto rules = read_ignore_file(*bytes);
  if (!rules) return std::unexpected(ignore_error(std::move(rules.error())));
  return std::move(*rules);
}

std::expected<Package, PackageError> open_directory(std::string canonical, OpenState state) {
  auto root = sys::open_confined_root(canonical);
  if (!root) return std::unexpected(io(root.error()));
  auto rules = read_directory_rules(*root);
  if (!rules) return std::unexpected(rules.error());
  state.rules = std::move(*rules);
  // The first manifest read: any failure here just means there is no first parse.
  if (auto file = sys::open_confined(*root, kManifestName)) {
    if (auto bytes = file->read_to_end(kManifestReadLimit + 1, 4096)) record_first_manifest(state, *bytes);
  }
  if (auto walked = walk_package_dir(*root, state, &state.rules); !walked) return std::unexpected(walked.error());
  return finish_package(false, std::move(canonical), std::move(state), DirectorySource{std::move(*root)});
}

std::expected<Package, PackageError> open_archive(std::string canonical, OpenState state) {
  auto file = sys::open_file_for_reading(canonical);
  if (!file) return std::unexpected(io(file.error()));
  auto status = file->status();
  if (!status) return std::unexpected(io(status.error()));
  uint64_t size = status->size;
  uint8_t magic[4];
  auto got = file->read_at(0, magic);
  if (!got || *got != 4 || magic[0] != 0x50 || magic[1] != 0x4B || magic[2] != 0x03 || magic[3] != 0x04) {
    return std::unexpected(PackageError{PackageError::NotAPackage{}});
  }
  if (size > kMaxArchiveBytes) return std::unexpected(PackageError{PackageError::TooLarge{}});
  auto entries = read_zip_directory(*file, size);
  if (!entries) return std::unexpected(entries.error());

  // First pass: the ignore file and the first manifest read (neither depends on the rules).
  state.rules = default_rules();
  for (const auto& entry : *entries) {
    const auto* f = std::get_if<ZipFileEntry>(&entry);
    if (!f) continue;
    if (f->name == kIgnoreName) {
      if (f->locator.uncompressed_size > kMaxIgnoreFileBytes) {
        return std::unexpected(ignore_error(ignore_too_large()));
      }
      if (auto checked = check_package_path(f->name); !checked) {
        return std::unexpected(PackageError{PackageError::Path{std::move(checked.error())}});
      }
      auto bytes = inflate_zip_entry(*file, f->name, f->locator);
      if (!bytes) return std::unexpected(bytes.error());
      auto rules = read_ignore_file(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      if (!rules) return std::unexpected(ignore_error(std::move(rules.error())));
      state.rules = std::move(*rules);
    } else if (f->name == kManifestName) {
      if (f->locator.uncompressed_size <= kManifestReadLimit && check_package_path(f->name)) {
        if (auto bytes = inflate_zip_entry(*file, f->name, f->locator)) {
          record_first_manifest(state, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        }
      }
    }
  }

  // Second pass: every entry through the rules, the path check and the adders.
  state.names.reserve(entries->size());
  ArchiveSource source;
  const ExcludeRules& rules = state.rules;
  for (auto& entry : *entries) {
    if (auto* d = std::get_if<ZipDirectoryEntry>(&entry)) {
      if (!note_exclusion(state, rules, d->name)) continue;
      if (auto problem = package_path_error(d->name)) {
        return std::unexpected(PackageError{PackageError::Path{std::move(*problem)}});
      }
      for (const auto& ancestor : ancestor_dirs(d->name)) {
        if (auto ok = add_package_dir(state, ancestor); !ok) return std::unexpected(ok.error());
      }
      if (auto ok = add_package_dir(state, d->name); !ok) return std::unexpected(ok.error());
      continue;
    }
    auto& f = std::get<ZipFileEntry>(entry);
    if (auto problem = package_path_error(f.name)) {
      return std::unexpected(PackageError{PackageError::Path{std::move(*problem)}});
    }
    if (!note_exclusion(state, rules, f.name)) continue;
    if (auto ok = add_package_file(state, f.name, f.locator.uncompressed_size); !ok) {
      return std::unexpected(ok.error());
    }
    source.entries.insert_or_assign(std::move(f.name), f.locator);
  }
  source.file = std::move(*file);
  return finish_package(true, std::move(canonical), std::move(state), std::move(source));
}

}  // namespace

void record_first_manifest(OpenState& state, std::string_view bytes) {
  auto manifest = parse_manifest(bytes);
  if (manifest) {
    state.first_remote = std::move(manifest->remote);
    state.first_manifest_error.reset();
  } else {
    state.first_remote.reset();
    state.first_manifest_error = std::move(manifest.error());
  }
}

bool note_exclusion(OpenState& state, const ExcludeRules& rules, std::string_view path) {
  auto exclusion = is_excluded(rules, path);
  if (!exclusion) return true;
  if (!state.excluded.contains(exclusion->path)) {
    state.excluded.emplace(std::move(exclusion->path),
                           ExcludedEntry{std::move(exclusion->reason), exclusion->is_ancestor});
  }
  return false;
}

std::expected<Package, PackageError> open_package(const std::string& path) {
  auto handle = sys::open_path_only(path);
  if (!handle) return std::unexpected(io(handle.error()));
  auto canonical = handle->final_path();
  if (!canonical) return std::unexpected(io(canonical.error()));
  auto status = handle->status();
  if (!status) return std::unexpected(io(status.error()));
  OpenState state;
  state.rules = default_rules();
  if (status->type == sys::FileType::Directory) return open_directory(std::move(*canonical), std::move(state));
  // Only a regular file can be an archive; a FIFO, socket or device is never opened.
  if (status->type != sys::FileType::Regular) return std::unexpected(PackageError{PackageError::NotAPackage{}});
  return open_archive(std::move(*canonical), std::move(state));
}

std::expected<Package, PackageError> finish_package(bool is_archive, std::string canonical_path, OpenState state,
                                                    PackageSource source) {
  if (!state.files.contains(kManifestName)) return std::unexpected(PackageError{PackageError::NoManifest{}});
  auto bytes = read_package_entry(source, state.files, kManifestName, kManifestReadLimit);
  if (!bytes) {
    if (bytes.error().is<PackageError::FileTooLarge>()) {
      return std::unexpected(PackageError{PackageError::Manifest{ManifestError{ManifestError::TooLarge{}}}});
    }
    return std::unexpected(bytes.error());
  }
  auto manifest = parse_manifest(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!manifest) return std::unexpected(PackageError{PackageError::Manifest{std::move(manifest.error())}});

  auto check_named = [&](std::string_view key, const std::string& path) -> std::expected<void, PackageError> {
    if (state.files.contains(path)) return {};
    if (auto why = find_exclusion(state.excluded, path)) {
      return std::unexpected(PackageError{PackageError::Excluded{path, std::move(*why), key}});
    }
    return std::unexpected(PackageError{PackageError::MissingFile{key, path}});
  };
  if (auto ok = check_named("engine.entry", manifest->entry); !ok) return std::unexpected(ok.error());
  if (manifest->server) {
    if (auto ok = check_named("server", *manifest->server); !ok) return std::unexpected(ok.error());
  }
  auto tables = read_string_tables(source, state.files, state.excluded, *manifest);
  if (!tables) return std::unexpected(std::move(tables.error()));
  if (state.first_remote && (!manifest->remote || !(*manifest->remote == *state.first_remote))) {
    return std::unexpected(PackageError{PackageError::Remote{"the manifest changed while the package was opened"}});
  }
  std::shared_ptr<const StringTables> shared_tables;
  if (*tables) shared_tables = std::make_shared<const StringTables>(std::move(**tables));
  return Package{std::move(*manifest),   std::move(source),         std::move(canonical_path), std::move(state.rules),
                 std::move(state.files), std::move(state.excluded), is_archive,                std::move(shared_tables)};
}

std::expected<Bytes, PackageError> read_package_file(const Package& package, std::string_view path) {
  auto bytes = read_package_entry(package.source, package.files, path, UINT64_MAX);
  if (!bytes && bytes.error().is<PackageError::NotFound>()) {
    if (auto why = find_exclusion(package.excluded, path)) {
      return std::unexpected(PackageError{PackageError::Excluded{std::string(path), std::move(*why), std::nullopt}});
    }
  }
  return bytes;
}

}  // namespace moltravine::package
