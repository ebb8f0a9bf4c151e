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

// How a walk checks the paths it adds. Into a state that holds no paths yet, the paths of the
// walk can meet only each other, and first among the names of one directory (`SiblingKeys`);
// into a state that already holds paths, each one is checked against the state itself.
enum class WalkMode : uint8_t { Fresh, Incremental };

WalkMode walk_mode_for(const OpenState& state) {
  const bool empty = state.files.empty() && state.directories.empty() && state.names.empty();
  return empty ? WalkMode::Fresh : WalkMode::Incremental;
}

struct PendingDir {
  std::string package_path;  // empty for the root
  size_t depth = 0;
};

// One walk: what it was given, the directories still to list, and the buffers reused from one
// directory to the next.
struct Walk {
  const sys::ConfinedRoot& root;
  OpenState& state;
  const ExcludeRules* rules;
  WalkMode mode;
  std::vector<PendingDir> stack{};
  sys::DirectoryLister lister{};
  std::vector<WalkEntry> entries{};
  std::vector<const char*> status_names{};
  std::vector<std::expected<sys::FileStatus, sys::FileError>> statuses{};
  SiblingKeys siblings{};
};

// The directory whose entries are being added. Its names are in byte order and no other
// recorded path lies between two of them, so each insertion goes right after the previous one.
struct ListedDir {
  PendingDir pending;
  sys::FileHandle handle;
  size_t name_start = 0;  // where the names of its entries begin in their paths
  std::optional<FileMap::iterator> last_file{};
  std::optional<std::set<std::string, std::less<>>::iterator> last_dir{};
};

PackageError link_error(std::string_view path) { return PackageError{PackageError::Link{display_name(path)}}; }
PackageError hard_link_error(std::string_view path) { return PackageError{PackageError::HardLink{display_name(path)}}; }

// A directory found to be a link when it is opened is refused as a link.
std::expected<sys::FileHandle, PackageError> open_refusing_links(const Walk& walk, const PendingDir& dir) {
  auto handle = sys::open_confined_directory(walk.root, dir.package_path);
  if (!handle) {
    if (handle.error().redirected) return std::unexpected(link_error(dir.package_path));
    return std::unexpected(io(handle.error()));
  }
  return std::move(*handle);
}

std::expected<void, PackageError> refuse_non_utf8_name(std::string_view name) {
  if (base::valid_utf8_prefix(name) != name.size()) return std::unexpected(PackageError{PackageError::NotUtf8Name{}});
  return {};
}

// The directory's entries into `walk.entries`, in name order.
std::expected<void, PackageError> list_in_name_order(Walk& walk, const ListedDir& dir) {
  auto listed = walk.lister.list(dir.handle);
  if (!listed) return std::unexpected(io(listed.error()));
  walk.entries.clear();
  for (const auto& entry : *listed) {
    if (auto ok = refuse_non_utf8_name(entry.name); !ok) return ok;
    walk.entries.push_back(WalkEntry{&entry, {}, std::nullopt, SIZE_MAX, 0, 0});
  }
  std::sort(walk.entries.begin(), walk.entries.end(),
            [](const WalkEntry& a, const WalkEntry& b) { return a.listed->name < b.listed->name; });
  if (walk.mode == WalkMode::Fresh) walk.siblings.prepare(walk.entries);
  return {};
}

// The listing gives every entry's own type, so the exclusions of most entries are decided
// without a system call; the status (size and link count) is taken only for the regular files
// that stay and for entries whose type the file system did not record.
void take_needed_statuses(Walk& walk, const ListedDir& dir) {
  walk.status_names.clear();
  for (auto& entry : walk.entries) {
    std::string_view name = entry.listed->name;
    entry.path.reserve(dir.name_start + name.size());
    if (dir.name_start) entry.path.append(dir.pending.package_path).push_back('/');
    entry.path.append(name);
    sys::FileType type = entry.listed->type;
    if (type != sys::FileType::Unknown) {
      entry.reason = exclusion_of(walk.rules, name, entry.path, type == sys::FileType::Directory);
      if (entry.reason || type != sys::FileType::Regular) continue;
    }
    entry.status = walk.status_names.size();
    walk.status_names.push_back(name.data());
  }
  walk.statuses.resize(walk.status_names.size());
  sys::status_each(dir.handle, walk.status_names, walk.statuses);
}

// The entry's type and status as they stand. The entry may have been replaced since it was
// listed; what its status says decides, and its exclusion is decided again from that.
std::expected<std::pair<sys::FileType, const sys::FileStatus*>, PackageError> settle_entry(const Walk& walk,
                                                                                          WalkEntry& entry) {
  sys::FileType type = entry.listed->type;
  if (entry.status == SIZE_MAX) return std::pair{type, nullptr};
  const auto& taken = walk.statuses[entry.status];
  if (!taken) return std::unexpected(io(taken.error()));
  if (taken->type != type || type == sys::FileType::Unknown) {
    entry.reason =
        exclusion_of(walk.rules, entry.listed->name, entry.path, taken->type == sys::FileType::Directory);
    type = taken->type;
  }
  return std::pair{type, &*taken};
}

std::expected<void, PackageError> refuse_link(sys::FileType type, std::string_view path) {
  if (type == sys::FileType::Symlink) return std::unexpected(link_error(path));
  return {};
}

std::expected<void, PackageError> refuse_unusable_path(std::string_view path, const ListedDir& dir) {
  if (auto problem = check_child_path(path, dir.name_start, dir.pending.depth)) {
    return std::unexpected(PackageError{PackageError::Path{std::move(*problem)}});
  }
  return {};
}

std::expected<void, PackageError> refuse_too_deep(std::string_view path, size_t depth) {
  if (depth > kMaxWalkDirectoryDepth) {
    return std::unexpected(PackageError{PackageError::Path{PathError{display_name(path), PathProblem::TooDeep}}});
  }
  return {};
}

// Devices, FIFOs and sockets are never opened: opening a FIFO for reading would block.
std::expected<void, PackageError> refuse_special_file(sys::FileType type, std::string_view path) {
  if (type != sys::FileType::Regular) return std::unexpected(PackageError{PackageError::Special{display_name(path)}});
  return {};
}

// The status taken without following a link already gives the link count. A file whose
// permission bits let anyone read it is therefore not opened here (reading it later opens it
// confined and checks it again); any other file is opened so that a refusal still fails the
// walk with `Io`.
std::expected<void, PackageError> refuse_hard_link(const ListedDir& dir, std::string_view name,
                                                   const sys::FileStatus& status, std::string_view path) {
  if (!status.readable_by_all) {
    auto file = sys::open_regular_at(dir.handle, std::string(name), status);
    if (!file) {
      if (file.error().redirected) return std::unexpected(link_error(path));
      return std::unexpected(io(file.error()));
    }
    auto opened = file->status();
    if (!opened) return std::unexpected(io(opened.error()));
    if (opened->links >= 2) return std::unexpected(hard_link_error(path));
  }
  if (status.links >= 2) return std::unexpected(hard_link_error(path));
  return {};
}

// Within one directory of a fresh walk, through `SiblingKeys`; in an incremental walk, through
// the state's name map.
std::expected<void, PackageError> refuse_case_collision(Walk& walk, const ListedDir& dir, size_t index) {
  const std::string& path = walk.entries[index].path;
  if (walk.mode == WalkMode::Incremental) return check_case_collision(walk.state, path);
  if (auto earlier = walk.siblings.record(walk.entries, index)) {
    std::string first = dir.name_start ? dir.pending.package_path + "/" : std::string();
    first.append(walk.entries[*earlier].listed->name);
    return std::unexpected(PackageError{PackageError::Collision{std::move(first), path}});
  }
  return {};
}

// In an incremental walk a listed path may already be recorded, as a file or as a directory.
// The walk records every directory before listing it, so the ancestors are recorded already.
std::expected<void, PackageError> refuse_recorded_path(const OpenState& state, const std::string& path) {
  if (state.files.contains(path)) return std::unexpected(PackageError{PackageError::Collision{path, path}});
  if (state.directories.contains(path)) return std::unexpected(PackageError{PackageError::FileAndDirectory{path}});
  return {};
}

// Records a directory and leaves it to be listed.
std::expected<void, PackageError> add_walked_directory(Walk& walk, ListedDir& dir, size_t index) {
  std::string& path = walk.entries[index].path;
  const size_t depth = dir.pending.depth + 1;
  if (auto ok = refuse_too_deep(path, depth); !ok) return ok;
  if (walk.mode == WalkMode::Incremental) {
    if (auto ok = add_package_dir(walk.state, path); !ok) return ok;
  } else {
    if (auto ok = refuse_case_collision(walk, dir, index); !ok) return ok;
    auto& directories = walk.state.directories;
    dir.last_dir = directories.emplace_hint(dir.last_dir ? std::next(*dir.last_dir) : directories.end(), path);
  }
  walk.stack.push_back({std::move(path), depth});
  return {};
}

// Records a regular file that passed its own refusals; only the file's own conflicts and the
// limits remain.
std::expected<void, PackageError> add_walked_file(Walk& walk, ListedDir& dir, size_t index, uint64_t size) {
  std::string& path = walk.entries[index].path;
  if (walk.mode == WalkMode::Incremental) {
    if (auto ok = refuse_recorded_path(walk.state, path); !ok) return ok;
  }
  if (auto ok = refuse_case_collision(walk, dir, index); !ok) return ok;
  FileMap::iterator inserted;
  auto hint = dir.last_file ? std::next(*dir.last_file) : walk.state.files.end();
  if (auto ok = record_file(walk.state, std::move(path), size, hint, &inserted); !ok) return ok;
  dir.last_file = inserted;
  return {};
}

// One entry of the directory: left out, refused, or added.
std::expected<void, PackageError> walk_entry(Walk& walk, ListedDir& dir, size_t index) {
  WalkEntry& entry = walk.entries[index];
  auto settled = settle_entry(walk, entry);
  if (!settled) return std::unexpected(std::move(settled.error()));
  const auto [type, status] = *settled;
  const bool is_directory = type == sys::FileType::Directory;
  if (entry.reason) {
    walk.state.excluded.insert_or_assign(std::move(entry.path), ExcludedEntry{std::move(*entry.reason), is_directory});
    return {};
  }
  if (auto ok = refuse_link(type, entry.path); !ok) return ok;
  if (auto ok = refuse_unusable_path(entry.path, dir); !ok) return ok;
  if (is_directory) return add_walked_directory(walk, dir, index);
  if (auto ok = refuse_special_file(type, entry.path); !ok) return ok;
  // A regular file always had its status taken.
  if (auto ok = refuse_hard_link(dir, entry.listed->name, *status, entry.path); !ok) return ok;
  return add_walked_file(walk, dir, index, status->size);
}

// Lists one directory and walks its entries; the directories among them wait on the stack.
std::expected<void, PackageError> walk_directory(Walk& walk, PendingDir pending) {
  auto handle = open_refusing_links(walk, pending);
  if (!handle) return std::unexpected(std::move(handle.error()));
  const size_t name_start = pending.package_path.empty() ? 0 : pending.package_path.size() + 1;
  ListedDir dir{std::move(pending), std::move(*handle), name_start};
  if (auto ok = list_in_name_order(walk, dir); !ok) return ok;
  take_needed_statuses(walk, dir);
  for (size_t index = 0; index < walk.entries.size(); ++index) {
    if (auto ok = walk_entry(walk, dir, index); !ok) return ok;
  }
  return {};
}

}  // namespace

std::expected<void, PackageError> walk_package_dir(const sys::ConfinedRoot& root, OpenState& state,
                                                   const ExcludeRules* rules) {
  Walk walk{root, state, rules, walk_mode_for(state)};
  walk.stack.push_back({"", 0});
  while (!walk.stack.empty()) {
    PendingDir dir = std::move(walk.stack.back());
    walk.stack.pop_back();
    if (auto ok = walk_directory(walk, std::move(dir)); !ok) return ok;
  }
  return {};
}

}  // namespace moltravine::package
