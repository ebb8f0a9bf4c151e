// The rules and the order of the steps of `OutputDir`, the same on every system; the calls into
// the system are in output_dir.cpp and output_dir_win32.cpp.
#include "sys/output_dir.hpp"

#include <algorithm>
#include <vector>

#include "sys/internal/output_dir_at.hpp"
#include "sys/listing.hpp"
#include "sys/operating_system.hpp"

namespace moltravine::sys {
namespace {

// `parent` views the string passed to `split_last`, so that string must outlive the Split.
struct Split {
  std::string_view parent;  // empty: the directory itself
  std::string name;
};

Split split_last(std::string_view relative) {
  // "a/b/c.txt" splits into "a/b" and "c.txt"; "c.txt" into an empty parent and "c.txt".
  size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {{}, std::string(relative)};
  return {relative.substr(0, slash), std::string(relative.substr(slash + 1))};
}

// One name the user gave, judged by what this system can hold rather than by the rules for
// package paths.
std::expected<void, FileError> check_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(kPathSeparators) != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::unexpected(FileError::invalid("not one name of a path"));
  // The name is checked against this system's own naming rules; a problem found becomes the error
  // message.
  if (auto problem = detail::name_problem(name))
    return std::unexpected(FileError::invalid(std::string(base::windows_name_problem_message(*problem))));
  return {};
}

// Removes `name` in `dir` and, for a directory, everything in it, depth first, with its entry
// `last` after the others; links are removed themselves, never followed. A missing entry is not
// an error.
std::expected<void, FileError> remove_tree_at(const FileHandle& dir, const std::string& name, std::string_view last = {}) {
  // A missing entry is already removed, so NotFound ends the call with success.
  auto entry = detail::open_for_removal(dir, name);
  if (!entry) {
    if (entry.error().kind == FileErrorKind::NotFound) return {};
    return std::unexpected(entry.error());
  }
  if (entry->directory) {
    std::vector<std::string> names;
    {
      // The listing points into the lister's storage, so names are copied out and the lister is
      // destroyed before recursing: one buffer is alive at a time.
      DirectoryLister lister;
      auto listed = lister.list(entry->handle);
      if (!listed) return std::unexpected(listed.error());
      for (const auto& child : *listed) names.emplace_back(child.name);
    }
    // Entries other than `last` keep their order and `last` moves to the end: [a.txt, index.json,
    // z.txt] with `last` "index.json" gives [a.txt, z.txt, index.json]. An empty `last` matches no
    // listed name.
    std::stable_partition(names.begin(), names.end(), [&](const std::string& child) { return child != last; });
    for (const auto& child : names) {
      // The first failure stops the removal, so `last` and everything after the failed entry stay
      // in place.
      if (auto r = remove_tree_at(entry->handle, child); !r) return r;
    }
  }
  return detail::remove_entry(dir, name, std::move(*entry));
}

// A file or link left at `name` by an earlier crash is ours to replace; a directory is not.
void remove_leftover(const FileHandle& dir, const std::string& name) {
  // Failures are ignored. A directory at `name` is left, and the create with O_EXCL that follows
  // then fails on it.
  auto entry = detail::open_for_removal(dir, name);
  if (entry && !entry->directory) (void)detail::remove_entry(dir, name, std::move(*entry));
}

// The steps after the checks, the same for a relative path and for one name of the user's.
std::expected<FileStatus, FileError> status_of(const OutputDir& out, const Split& entry) {
  auto dir = out.open_directory(entry.parent);
  if (!dir) return std::unexpected(dir.error());
  return status_at(*dir, entry.name);
}

// `from` is checked already.
std::expected<void, FileError> rename_over(const OutputDir& out, std::string_view from, const Split& to) {
  // Each side's parent is opened on its own, so `from` and `to` may lie in different directories
  // below the root.
  Split a = split_last(from);
  auto from_dir = out.open_directory(a.parent);
  if (!from_dir) return std::unexpected(from_dir.error());
  auto to_dir = out.open_directory(to.parent);
  if (!to_dir) return std::unexpected(to_dir.error());
  return detail::rename_at(*from_dir, a.name, *to_dir, to.name);
}

std::expected<void, FileError> remove_below(const OutputDir& out, const Split& entry, std::string_view last) {
  auto dir = out.open_directory(entry.parent);
  if (!dir) {
    // A missing parent means there is nothing to remove.
    if (dir.error().kind == FileErrorKind::NotFound) return {};
    return std::unexpected(dir.error());
  }
  return remove_tree_at(*dir, entry.name, last);
}

}  // namespace

std::expected<OutputDir, FileError> OutputDir::open(const std::string& path) {
  auto root = open_confined_root(path);
  if (!root) return std::unexpected(root.error());
  return OutputDir(std::move(*root));
}

std::expected<OutputDir, std::string> OutputDir::create(const std::string& path) {
  // The directory is made by path first, then opened through `open`; a failed open gives its
  // message as the error text.
  if (auto made = detail::create_directory_path(path); !made) return std::unexpected(made.error());
  auto opened = open(path);
  if (!opened) return std::unexpected(opened.error().message);
  return std::move(*opened);
}

std::expected<OutputDir, FileError> OutputDir::over(const ConfinedRoot& root) {
  // The copy lets this OutputDir close its descriptor without closing `root`'s.
  auto copy = detail::duplicate_directory(root.handle());
  if (!copy) return std::unexpected(copy.error());
  return OutputDir(ConfinedRoot(std::move(*copy), root.path()));
}

std::string OutputDir::shown(std::string_view relative) const {
  // Path "/srv/out" and relative "tex/a.png" show as "/srv/out/tex/a.png".
  std::string out = path();
  out.push_back('/');
  out.append(relative);
  return out;
}

std::expected<FileHandle, FileError> OutputDir::open_directory(std::string_view relative) const {
  return open_confined_directory(root_, relative);
}

std::expected<FileHandle, FileError> OutputDir::open_file(std::string_view relative) const {
  return open_confined(root_, relative);
}

std::expected<void, FileError> OutputDir::replace(std::string_view relative, std::string_view temporary,
                                                  std::span<const uint8_t> bytes) const {
  if (auto ok = check_confined_path(relative); !ok) return ok;
  if (auto ok = check_confined_path(temporary); !ok) return ok;
  Split final_name = split_last(relative);
  Split temp_name = split_last(temporary);
  // Both names must share a parent so that one handle serves the create and the rename, which
  // stays within a single directory.
  if (final_name.parent != temp_name.parent)
    return std::unexpected(FileError::invalid("a temporary file must sit beside the file it replaces"));
  auto dir = open_directory(final_name.parent);
  if (!dir) return std::unexpected(dir.error());
  remove_leftover(*dir, temp_name.name);
  if (auto r = detail::create_file_at(*dir, temp_name.name, bytes); !r) return r;
  // A link at the final name is replaced itself, as a rename does everywhere.
  if (auto r = detail::rename_at(*dir, temp_name.name, *dir, final_name.name); !r) {
    // When the rename fails, the written temporary file is removed, not left beside the final
    // name.
    remove_leftover(*dir, temp_name.name);
    return r;
  }
  return {};
}

std::expected<void, FileError> OutputDir::write_temporary(std::string_view temporary,
                                                          std::span<const uint8_t> bytes) const {
  if (auto ok = check_confined_path(temporary); !ok) return ok;
  Split split = split_last(temporary);
  auto dir = open_directory(split.parent);
  if (!dir) return std::unexpected(dir.error());
  remove_leftover(*dir, split.name);
  return detail::create_file_at(*dir, split.name, bytes);
}

std::expected<void, FileError> OutputDir::create_directories(std::string_view relative) const {
  if (auto ok = check_confined_path(relative); !ok) return ok;
  size_t end = 0;
  while (end != std::string_view::npos) {
    // For "a/b/c" the steps make "a" in the root, "b" in "a" and "c" in "a/b". The last search
    // returns npos, `substr` then takes the whole path, and the loop ends.
    end = relative.find('/', end + 1);
    Split step = split_last(relative.substr(0, end));
    // Each parent is reopened from the root, so a link at any step fails the open.
    auto parent = open_directory(step.parent);
    if (!parent) return std::unexpected(parent.error());
    if (auto r = detail::make_directory_at(*parent, step.name); !r) return r;
  }
  // The last directory must be one, reached without a link.
  auto made = open_directory(relative);
  if (!made) return std::unexpected(made.error());
  return {};
}

std::expected<void, FileError> OutputDir::write_new(std::string_view relative, std::span<const uint8_t> bytes) const {
  if (auto ok = check_confined_path(relative); !ok) return ok;
  Split split = split_last(relative);
  // A name with no parent needs no directories made.
  if (!split.parent.empty()) {
    if (auto r = create_directories(split.parent); !r) return r;
  }
  auto dir = open_directory(split.parent);
  if (!dir) return std::unexpected(dir.error());
  // The create refuses an existing file, so writing the same path twice fails.
  return detail::create_file_at(*dir, split.name, bytes);
}

std::expected<FileStatus, FileError> OutputDir::status(std::string_view relative) const {
  if (auto ok = check_confined_path(relative); !ok) return std::unexpected(ok.error());
  // `split_last` gives the parent to open and the name to look up in it.
  return status_of(*this, split_last(relative));
}

std::expected<FileStatus, FileError> OutputDir::entry_status(std::string_view name) const {
  if (auto ok = check_entry_name(name); !ok) return std::unexpected(ok.error());
  // An entry name is always directly in the root, so its parent is empty.
  return status_of(*this, {{}, std::string(name)});
}

std::expected<FileHandle, FileError> OutputDir::open_entry_directory(std::string_view name) const {
  if (auto ok = check_entry_name(name); !ok) return std::unexpected(ok.error());
  auto dir = open_directory("");
  if (!dir) return std::unexpected(dir.error());
  // The subdirectory open refuses a link at `name`, while `open_directory` would only ever reach
  // directories.
  return detail::open_subdirectory_at(*dir, std::string(name));
}

std::expected<void, FileError> OutputDir::rename(std::string_view from, std::string_view to) const {
  if (auto ok = check_confined_path(from); !ok) return ok;
  if (auto ok = check_confined_path(to); !ok) return ok;
  return rename_over(*this, from, split_last(to));
}

std::expected<void, FileError> OutputDir::rename_to_entry(std::string_view from, std::string_view name) const {
  if (auto ok = check_confined_path(from); !ok) return ok;
  if (auto ok = check_entry_name(name); !ok) return ok;
  // The target is one name directly in the root; `from` may be any checked relative path.
  return rename_over(*this, from, {{}, std::string(name)});
}

std::expected<void, FileError> OutputDir::remove_tree(std::string_view relative) const {
  if (auto ok = check_confined_path(relative); !ok) return ok;
  // With no `last`, entries are removed in listing order.
  return remove_below(*this, split_last(relative), {});
}

std::expected<void, FileError> OutputDir::remove_entry_tree(std::string_view name, std::string_view last) const {
  if (auto ok = check_entry_name(name); !ok) return ok;
  // The name sits directly in the root, and its `last` is removed after every other entry inside
  // it.
  return remove_below(*this, {{}, std::string(name)}, last);
}

}  // namespace moltravine::sys
