#include "package/access/walk.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

#include "base/display.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "package/files/paths.hpp"
#include "package/files/patterns.hpp"
#include "sys/listing.hpp"

namespace moltravine::package {

using base::append_fold_case_key;
using base::display_name;
using base::fold_case_key;

namespace {

struct PendingDir {
  std::string package_path;  // empty for the root
  size_t depth = 0;
};

PackageError io(const sys::FileError& error) { return package_io_error(error); }

}  // namespace

std::expected<void, PackageError> check_case_collision(OpenState& state, std::string_view path) {
  // One search serves both the lookup and the insertion.
  auto [it, inserted] = state.names.try_emplace(fold_case_key(path), path);
  if (inserted || it->second == path) return {};
  return std::unexpected(PackageError{PackageError::Collision{it->second, std::string(path)}});
}

std::expected<void, PackageError> add_package_dir(OpenState& state, std::string_view path) {
  if (state.files.contains(path)) return std::unexpected(PackageError{PackageError::FileAndDirectory{std::string(path)}});
  if (auto ok = check_case_collision(state, path); !ok) return ok;
  if (!state.directories.contains(path)) state.directories.emplace(path);
  return {};
}

namespace {

// The limit and budget checks of `add_package_file` and the insertion, once the path's own
// conflicts are ruled out. `hint` is where the path is expected to go in the file map.
std::expected<void, PackageError> record_file(OpenState& state, std::string path, uint64_t size,
                                              FileMap::const_iterator hint, FileMap::iterator* inserted = nullptr) {
  if (state.files.size() >= state.file_limit) return std::unexpected(PackageError{PackageError::TooManyFiles{}});
  uint64_t* total_of_kind = &state.local_bytes;
  uint64_t limit = state.local_byte_limit;
  if (state.first_remote) {
    for (const auto& pattern : state.first_remote->files) {
      if (!matches_path_patterns(pattern.names, path)) continue;
      if (!is_reserved_root_name(path)) {
        total_of_kind = &state.remote_bytes;
        limit = kRemoteByteLimit;
      }
      break;
    }
  }
  uint64_t total = *total_of_kind + size;
  if (total < size || total > limit) {
    if (total_of_kind == &state.local_bytes && state.first_manifest_error) {
      ManifestError error = std::move(*state.first_manifest_error);
      state.first_manifest_error.reset();
      return std::unexpected(PackageError{PackageError::Manifest{std::move(error)}});
    }
    return std::unexpected(PackageError{PackageError::TooLarge{}});
  }
  *total_of_kind = total;
  auto it = state.files.emplace_hint(hint, std::move(path), size);
  if (inserted) *inserted = it;
  return {};
}

// The part of `add_package_file` after its ancestors are known to be recorded directories.
std::expected<void, PackageError> add_file_in_known_dirs(OpenState& state, std::string path, uint64_t size) {
  if (auto ok = check_case_collision(state, path); !ok) return ok;
  return record_file(state, std::move(path), size, state.files.end());
}

}  // namespace

std::expected<void, PackageError> add_package_file(OpenState& state, std::string path, uint64_t size) {
  if (state.files.contains(path)) return std::unexpected(PackageError{PackageError::Collision{path, path}});
  if (state.directories.contains(path)) return std::unexpected(PackageError{PackageError::FileAndDirectory{path}});
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string_view ancestor = std::string_view(path).substr(0, slash);
    if (state.files.contains(ancestor)) {
      return std::unexpected(PackageError{PackageError::FileAndDirectory{std::string(ancestor)}});
    }
    // A directory already recorded has passed its checks; adding it again changes nothing.
    if (state.directories.contains(ancestor)) continue;
    if (auto ok = add_package_dir(state, ancestor); !ok) return ok;
  }
  return add_file_in_known_dirs(state, std::move(path), size);
}

namespace {

// One entry of the directory being walked, in name order.
struct WalkEntry {
  const sys::DirectoryEntry* listed = nullptr;
  std::string path;
  std::optional<ExcludeReason> reason;  // decided from the listed type, when that was known
  size_t status = SIZE_MAX;             // index into the statuses taken, when one was needed
  size_t key_start = 0;                 // the name's folded key in `SiblingKeys::text`
  size_t key_size = 0;
};

std::optional<ExcludeReason> exclusion_of(const ExcludeRules* rules, std::string_view name, std::string_view path,
                                          bool is_directory) {
  if (name.starts_with('.')) return ExcludeReason{ExcludeReason::Dot{}};
  if (rules) return match_exclusion(*rules, path, is_directory);
  return std::nullopt;
}

// The case collision check of one walk. The folded key of a path is the folded keys of its names
// joined with `/` (folding maps each character on its own, and nothing folds to `/`), so two
// walked paths with the same key have parents with the same key. Those parents are recorded
// directories, and two different ones with one key would have failed already; so a new
// collision can only be between two names of the same directory, and the names of one
// directory are all that needs comparing. Only a walk into a state that already holds paths
// uses the state's name map instead.
struct SiblingKeys {
  std::string text;                                 // the keys of one directory's names
  std::vector<std::string_view> sorted;
  std::map<std::string_view, size_t> recorded;      // key to entry index, when two names share a key
  bool shared = false;                              // some two names of the directory share a key

  void prepare(std::vector<WalkEntry>& entries) {
    text.clear();
    for (auto& entry : entries) {
      entry.key_start = text.size();
      append_fold_case_key(entry.listed->name, text);
      entry.key_size = text.size() - entry.key_start;
    }
    sorted.clear();
    for (const auto& entry : entries) sorted.push_back(key_of(entry));
    std::sort(sorted.begin(), sorted.end());
    shared = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    recorded.clear();
  }
  std::string_view key_of(const WalkEntry& entry) const {
    return std::string_view(text).substr(entry.key_start, entry.key_size);
  }

  // Records entry `index`; when an earlier recorded name has its key, returns that entry's index.
  std::optional<size_t> record(const std::vector<WalkEntry>& entries, size_t index) {
    if (!shared) return std::nullopt;
    auto [it, inserted] = recorded.try_emplace(key_of(entries[index]), index);
    if (inserted) return std::nullopt;
    return it->second;
  }
};

}  // namespace

std::expected<void, PackageError> walk_package_dir(const sys::ConfinedRoot& root, OpenState& state,
                                                   const ExcludeRules* rules) {
  const bool fresh = state.files.empty() && state.directories.empty() && state.names.empty();
  std::vector<PendingDir> stack;
  stack.push_back({"", 0});
  // Reused from one directory to the next.
  sys::DirectoryLister lister;
  std::vector<WalkEntry> entries;
  std::vector<const char*> status_names;
  std::vector<std::expected<sys::FileStatus, sys::FileError>> statuses;
  SiblingKeys siblings;
  while (!stack.empty()) {
    PendingDir dir = std::move(stack.back());
    stack.pop_back();
    auto handle = sys::open_confined_directory(root, dir.package_path);
    if (!handle) {
      if (handle.error().redirected) {
        return std::unexpected(PackageError{PackageError::Link{display_name(dir.package_path)}});
      }
      return std::unexpected(io(handle.error()));
    }
    auto listed = lister.list(*handle);
    if (!listed) return std::unexpected(io(listed.error()));
    entries.clear();
    for (const auto& entry : *listed) {
      if (base::valid_utf8_prefix(entry.name) != entry.name.size()) {
        return std::unexpected(PackageError{PackageError::NotUtf8Name{}});
      }
      entries.push_back(WalkEntry{&entry, {}, std::nullopt, SIZE_MAX, 0, 0});
    }
    std::sort(entries.begin(), entries.end(),
              [](const WalkEntry& a, const WalkEntry& b) { return a.listed->name < b.listed->name; });
    if (fresh) siblings.prepare(entries);
    size_t depth = dir.depth + 1;
    size_t name_start = dir.package_path.empty() ? 0 : dir.package_path.size() + 1;

    // The listing gives every entry's own type, so the exclusions of most entries are decided
    // without a system call; the status (size and link count) is taken only for the regular
    // files that stay and for entries whose type the file system did not record.
    status_names.clear();
    for (auto& entry : entries) {
      std::string_view name = entry.listed->name;
      entry.path.reserve(name_start + name.size());
      if (name_start) entry.path.append(dir.package_path).push_back('/');
      entry.path.append(name);
      sys::FileType type = entry.listed->type;
      if (type != sys::FileType::Unknown) {
        entry.reason = exclusion_of(rules, name, entry.path, type == sys::FileType::Directory);
        if (entry.reason || type != sys::FileType::Regular) continue;
      }
      entry.status = status_names.size();
      status_names.push_back(name.data());
    }
    statuses.resize(status_names.size());
    sys::status_each(*handle, status_names, statuses);

    // The names of one directory are in byte order and no other recorded path lies between
    // two of them, so each insertion goes right after the previous one.
    std::optional<FileMap::iterator> last_file;
    std::optional<std::set<std::string, std::less<>>::iterator> last_dir;
    for (size_t index = 0; index < entries.size(); ++index) {
      WalkEntry& entry = entries[index];
      std::string_view name = entry.listed->name;
      sys::FileType type = entry.listed->type;
      const sys::FileStatus* status = nullptr;
      if (entry.status != SIZE_MAX) {
        const auto& taken = statuses[entry.status];
        if (!taken) return std::unexpected(io(taken.error()));
        status = &*taken;
        // The entry may have been replaced since it was listed; what its status says decides.
        if (status->type != type || type == sys::FileType::Unknown) {
          entry.reason = exclusion_of(rules, name, entry.path, status->type == sys::FileType::Directory);
          type = status->type;
        }
      }
      bool is_directory = type == sys::FileType::Directory;
      if (entry.reason) {
        state.excluded.insert_or_assign(std::move(entry.path), ExcludedEntry{std::move(*entry.reason), is_directory});
        continue;
      }
      std::string& path = entry.path;
      if (type == sys::FileType::Symlink) {
        return std::unexpected(PackageError{PackageError::Link{display_name(path)}});
      }
      if (auto problem = check_child_path(path, name_start, dir.depth)) {
        return std::unexpected(PackageError{PackageError::Path{std::move(*problem)}});
      }
      auto check_collision = [&]() -> std::expected<void, PackageError> {
        if (!fresh) return check_case_collision(state, path);
        if (auto earlier = siblings.record(entries, index)) {
          std::string first = name_start ? dir.package_path + "/" : std::string();
          first.append(entries[*earlier].listed->name);
          return std::unexpected(PackageError{PackageError::Collision{std::move(first), path}});
        }
        return {};
      };
      if (is_directory) {
        if (depth > kMaxWalkDirectoryDepth) {
          return std::unexpected(PackageError{PackageError::Path{PathError{display_name(path), PathProblem::TooDeep}}});
        }
        if (!fresh) {
          if (auto ok = add_package_dir(state, path); !ok) return ok;
        } else {
          if (auto ok = check_collision(); !ok) return ok;
          last_dir = state.directories.emplace_hint(last_dir ? std::next(*last_dir) : state.directories.end(), path);
        }
        stack.push_back({std::move(path), depth});
        continue;
      }
      if (type != sys::FileType::Regular) {
        // Devices, FIFOs and sockets are never opened: opening a FIFO for reading would block.
        return std::unexpected(PackageError{PackageError::Special{display_name(path)}});
      }
      // The status taken without following a link already gives the link count. A file whose
      // permission bits let anyone read it is therefore not opened here (reading it later opens it
      // confined and checks it again); any other file is opened so that a refusal still fails the
      // walk with `Io`.
      if (!status->readable_by_all) {
        auto file = sys::open_regular_at(*handle, std::string(name), *status);
        if (!file) {
          if (file.error().redirected) return std::unexpected(PackageError{PackageError::Link{display_name(path)}});
          return std::unexpected(io(file.error()));
        }
        auto opened = file->status();
        if (!opened) return std::unexpected(io(opened.error()));
        if (opened->links >= 2) return std::unexpected(PackageError{PackageError::HardLink{display_name(path)}});
      }
      if (status->links >= 2) return std::unexpected(PackageError{PackageError::HardLink{display_name(path)}});
      // The walk records every directory before listing it, so the ancestors of `path` are all
      // recorded directories already; only the file's own checks remain. In a fresh state a
      // listed path cannot be a recorded file or directory already.
      if (!fresh) {
        if (state.files.contains(path)) return std::unexpected(PackageError{PackageError::Collision{path, path}});
        if (state.directories.contains(path)) {
          return std::unexpected(PackageError{PackageError::FileAndDirectory{std::move(path)}});
        }
      }
      if (auto ok = check_collision(); !ok) return ok;
      FileMap::iterator inserted;
      auto hint = last_file ? std::next(*last_file) : state.files.end();
      if (auto ok = record_file(state, std::move(path), status->size, hint, &inserted); !ok) return ok;
      last_file = inserted;
    }
  }
  return {};
}

}  // namespace moltravine::package
