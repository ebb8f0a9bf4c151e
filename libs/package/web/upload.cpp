/*
 * Checks a web upload against the platform's caps and the manifest's rules, and builds the report
 * lines and file names that both package commands share. check_upload and check_native_upload
 * reduce their inputs to pairs of path and size for one template. That template refuses reserved
 * top-level folders first, then too many bytes, then too many files and directories, and
 * UploadCheckError::message turns each refusal into text. Other functions warn about files too
 * large for browsers or a repository host, validate cache lines, summarize left-out paths, pick
 * the loader icon, hash files, and write temporary files that are then renamed into place.
 */
#include "package/web/upload.hpp"

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "base/display.hpp"
#include "base/format.hpp"
#include "base/hex.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "crypto/hash.hpp"
#include "package/access/files_index.hpp"
#include "package/manifest/lines.hpp"
#include "package/files/paths.hpp"

namespace moltravine::package {

using base::decode_utf8;
using base::display_name;
using base::equals_ascii_nocase;
using base::to_lower_ascii;

namespace {

// One decimal of MiB, so 157286400 bytes gives "150.0".
std::string mib_text(uint64_t bytes) { return base::format("{:.1}", static_cast<double>(bytes) / 1048576.0); }

// Accepts any range of (path, size) pairs. The first path whose first segment is api, ws or
// _remote, in any ASCII case, is refused at once. A top-level file has no slash, so it is never
// reserved.
template <typename Entries>
std::expected<UploadTotals, UploadCheckError> check_entries(const Entries& entries, const UploadLimits& limits) {
  UploadTotals totals;
  std::set<std::string, std::less<>> directories;
  for (const auto& [path, size] : entries) {
    size_t slash = path.find('/');
    if (slash != std::string::npos) {
      std::string_view first = std::string_view(path).substr(0, slash);
      if (equals_ascii_nocase(first, "api") || equals_ascii_nocase(first, "ws") || equals_ascii_nocase(first, "_remote"))
        return std::unexpected(UploadCheckError{UploadCheckError::Reserved{display_name(path)}});
    }
    ++totals.files;
    // Saturating add: with totals.bytes at UINT64_MAX - 5 and a 10-byte file the sum wraps, so the
    // total sticks at UINT64_MAX and still exceeds any byte cap.
    totals.bytes = totals.bytes + size < totals.bytes ? UINT64_MAX : totals.bytes + size;
    // Ancestor directories go into a set, so a directory that many files share counts once toward
    // `paths`.
    add_ancestor_dirs(path, directories);
  }
  // Bytes are checked before paths, and a total equal to a cap passes.
  if (totals.bytes > limits.max_bytes) return std::unexpected(UploadCheckError{UploadCheckError::TooLarge{totals.bytes, limits}});
  totals.paths = totals.files + directories.size();
  if (totals.paths > limits.max_paths)
    return std::unexpected(UploadCheckError{UploadCheckError::TooManyPaths{totals.paths, limits}});
  return totals;
}

// Joins the items with commas and picks singular or plural wording from how many there are.
std::string repository_warning(const std::vector<std::string>& items) {
  std::string joined;
  for (const auto& i : items) joined += (joined.empty() ? "" : ", ") + i;
  return base::format(
      "GitHub holds at most 100 MB in one file, so a game hosted from a GitHub repository cannot hold {} (an uploaded "
      "game can: publish --upload, or the platform's folder upload); split such files, or serve them as remote files "
      "(engine.remote.files=) ({})",
      items.size() == 1 ? "this file" : "these files", joined);
}

bool ends_with_ktx2(std::string_view path) {
  // At least six bytes are required, so ".ktx2" alone, with no name before it, does not count.
  if (path.size() < 6) return false;
  std::string_view tail = path.substr(path.size() - 5);
  // A tail that starts inside a multi-byte character is not ".ktx2".
  if (base::is_utf8_continuation(tail[0])) return false;
  // For example, "tex/a.KTX2" counts, because ASCII case is ignored.
  return equals_ascii_nocase(tail, ".ktx2");
}

// The settings of moltravine.txt in their order.
std::vector<ManifestSetting> manifest_lines(std::string_view text) {
  std::vector<ManifestSetting> out;
  text = without_bom(text);
  size_t start = 0;
  // The loop runs while start <= size, so text after the last newline, even an empty tail, is
  // still offered to manifest_setting. Lines it does not accept as settings are dropped.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto setting = manifest_setting(line)) out.push_back(*setting);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string_view without_bom(std::string_view text) {
  // Strips one UTF-8 byte-order mark, its three bytes, and nothing else.
  return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

std::string_view limit_source_text(LimitSource source) {
  switch (source) {
    case LimitSource::Default: return "the platform's standing limit";
    case LimitSource::Platform: return "the limit the platform reports for this game";
    case LimitSource::Override: return "the overridden limit";
  }
  // Reached only for a value that is none of the enum's three names.
  return "";
}

UploadLimits platform_upload_limits(std::optional<uint64_t> max_bytes, std::optional<uint64_t> max_paths) {
  UploadLimits limits;
  if (max_bytes) limits.max_bytes = *max_bytes;
  if (max_paths) limits.max_paths = *max_paths;
  // The source becomes Platform even when both caps are absent and the standing values remain.
  limits.source = LimitSource::Platform;
  return limits;
}

std::string UploadCheckError::message() const {
  struct {
    std::string operator()(const Reserved& e) const {
      // The folder shown is the display path up to its first slash, so "api/x.js" is reported as
      // answered at /api/.
      return base::format("{} would never be served: the platform answers /{}/ itself", e.display,
                          std::string_view(e.display).substr(0, e.display.find('/')));
    }
    std::string operator()(const TooLarge& e) const {
      // The byte total is shown with one decimal of MiB, while the cap's MiB figure uses a
      // truncating division, so a 157286400-byte cap reads 150.
      return base::format(
          "the upload holds {} bytes ({} MiB), over {} of {} bytes ({} MiB). Serve large files from your own host as "
          "remote files (engine.remote.files= and engine.remote.urls= in moltravine.txt, packaged with --remote-out), or, "
          "when the platform raised this game's limit, pass it with --max-upload-mib or {}",
          e.bytes, mib_text(e.bytes), limit_source_text(e.limits.source), e.limits.max_bytes, e.limits.max_bytes / 1048576,
          "MOLTRAVINE_MAX_UPLOAD_MIB");
    }
    std::string operator()(const TooManyPaths& e) const {
      return base::format(
          "the upload holds {} files and directories, over {} of {}. Serve many small files as fewer larger ones or as "
          "remote files (engine.remote.files=), or, when the platform raised this game's limit, pass it with "
          "--max-upload-paths or {}",
          e.paths, limit_source_text(e.limits.source), e.limits.max_paths, "MOLTRAVINE_MAX_UPLOAD_PATHS");
    }
    std::string operator()(const Cache& e) const { return base::format("moltravine.txt {}: {}", e.key, e.reason); }
    std::string operator()(const Index& e) const { return base::format("{}: {}", "moltravine-files.json", e.message); }
  } visitor;
  // Each alternative of the variant has its own overload, so every kind of refusal produces its
  // own text.
  return std::visit(visitor, value);
}

std::string to_display_text(const UploadCheckError& error) { return error.message(); }

std::expected<UploadTotals, UploadCheckError> check_upload(const UploadFiles& files, const UploadLimits& limits) {
  std::vector<std::pair<std::string_view, uint64_t>> entries;
  // The entries are string views into the keys of `files`, which stay valid for this call because
  // `files` is not changed.
  entries.reserve(files.size());
  for (const auto& [path, bytes] : files) entries.emplace_back(path, bytes.size());
  return check_entries(entries, limits);
}

std::expected<UploadTotals, UploadCheckError> check_native_upload(
    const std::vector<std::pair<std::string, uint64_t>>& files, const UploadLimits& limits) {
  return check_entries(files, limits);
}

std::vector<std::string> warn_large_files(const UploadFiles& files) {
  std::vector<std::string> browser, repository;
  for (const auto& [path, bytes] : files) {
    std::string item = base::format("{} {} MiB", display_name(path), mib_text(bytes.size()));
    // A file can land in both lists. A 120000000-byte model is over both 16 MiB and 100000000
    // bytes, while a KTX2 texture of that size only warns for the repository host.
    if (bytes.size() > 16777216 && !ends_with_ktx2(path)) browser.push_back(item);
    if (bytes.size() > 100000000) repository.push_back(item);
  }
  std::vector<std::string> warnings;
  if (!browser.empty()) {
    std::string joined;
    for (const auto& i : browser) joined += (joined.empty() ? "" : ", ") + i;
    // The wording switches between "this one" and "these" by count, and the list of files goes at
    // the end.
    warnings.push_back(base::format(
        "browsers fetch at most {} MiB of one package file, so in a browser the game cannot read {} (and does not start "
        "when one is a module or data it reads before starting: any file but images, sounds, fonts and video): split "
        "such files into smaller ones ({})",
        16, browser.size() == 1 ? "this one" : "these", joined));
  }
  if (!repository.empty()) warnings.push_back(repository_warning(repository));
  return warnings;
}

std::vector<std::string> warn_large_native_files(const std::map<std::string, IndexedFile, std::less<>>& files) {
  std::vector<std::string> repository;
  for (const auto& [path, file] : files)
    if (file.size > 100000000) repository.push_back(base::format("{} {} MiB", display_name(path), mib_text(file.size)));
  if (repository.empty()) return {};
  return {repository_warning(repository)};
}

std::expected<void, UploadCheckError> parse_cache_rules(std::string_view manifest_text) {
  constexpr std::string_view kFolderReason = "takes a relative folder path, or '.' for every file";
  constexpr std::string_view kSecondsReason = "takes a whole number of seconds from 0 to 31536000";
  for (const auto& [key, value] : manifest_lines(manifest_text)) {
    // Only keys that start with "cache." in any ASCII case are checked, and every other setting is
    // skipped. The first bad line refuses the whole text.
    if (key.size() < 6 || !equals_ascii_nocase(key.substr(0, 6), "cache.")) continue;
    auto refuse = [&](std::string_view reason) {
      return std::unexpected(UploadCheckError{UploadCheckError::Cache{display_name(key), reason}});
    };
    std::string_view folder = key.substr(6);
    while (folder.ends_with('/')) folder.remove_suffix(1);
    if (folder.empty()) return refuse(kFolderReason);
    // "." stands for every file and skips the folder checks.
    if (folder != ".") {
      size_t start = 0;
      for (;;) {
        size_t slash = folder.find('/', start);
        std::string_view part = folder.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Each part between slashes must be non-empty and neither "." nor "..", so "a//b" and
        // "a/../b" are refused.
        if (part.empty() || part == "." || part == "..") return refuse(kFolderReason);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
      size_t pos = 0;
      while (pos < folder.size()) {
        // Code points are decoded so that C0 and C1 control characters, as well as # % : ? and
        // backslash, are refused wherever they appear.
        char32_t c = decode_utf8(folder, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '#' || c == '%' || c == ':' || c == '?' || c == '\\')
          return refuse(kFolderReason);
      }
    }
    // The value must be digits only, so an empty value, a sign or spaces is refused.
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return refuse(kSecondsReason);
    uint64_t seconds = 0;
    for (char c : value) {
      // Digits are accumulated with overflow checks, so a very long digit string is refused
      // instead of wrapping below the cap.
      if (__builtin_mul_overflow(seconds, uint64_t{10}, &seconds) ||
          __builtin_add_overflow(seconds, static_cast<uint64_t>(c - '0'), &seconds))
        return refuse(kSecondsReason);
    }
    // After that, any whole number from 0 to 31536000 is accepted.
    if (seconds > 31536000) return refuse(kSecondsReason);
  }
  return {};
}

std::string refused_package_message(const PackageError& error) {
  std::string text = "the package is refused: " + error.message();
  // The remote-files hint is added only for a package refused for its size.
  if (error.is<PackageError::TooLarge>())
    text += "; serve large files from the game's own hosts as remote files (engine.remote.files= and engine.remote.urls= in "
            "moltravine.txt)";
  return text;
}

std::vector<std::string> list_left_out(const Package& package) {
  std::vector<std::string> out;
  for (const auto& [path, entry] : package.excluded)
    out.push_back(base::format("{}{} ({})", display_name(path), entry.is_directory ? "/" : "", entry.reason.message()));
  return out;
}

std::optional<std::string> left_out_summary(const std::vector<std::string>& left_out) {
  if (left_out.empty()) return std::nullopt;
  std::string names;
  // At most 20 names are listed: 23 entries give 20 names followed by ", and 3 more".
  for (size_t i = 0; i < left_out.size() && i < 20; ++i) names += (i ? ", " : "") + left_out[i];
  std::string line = "Left out (not part of the package): " + names;
  if (left_out.size() > 20) line += base::format(", and {} more", left_out.size() - 20);
  return line;
}

std::vector<std::string> list_package_paths(const Package& package) {
  std::vector<std::string> out;
  for (const auto& [path, entry] : package.excluded) {
    // Paths left out for the Dot reason, and the two named files, are not listed. Every other
    // left-out path is, with directories given a trailing slash.
    if (std::holds_alternative<ExcludeReason::Dot>(entry.reason.value)) continue;
    if (path == "moltravine-files.json" || path == "index.html") continue;
    out.push_back(path + (entry.is_directory ? "/" : ""));
  }
  return out;
}

std::expected<void, UploadCheckError> check_index_excluded(const std::vector<std::string>& excluded) {
  // A count equal to kMaxIndexExcluded still passes.
  if (excluded.size() <= kMaxIndexExcluded) return {};
  return std::unexpected(UploadCheckError{UploadCheckError::Index{base::format(
      "the ignore rules leave out {} paths, and the index lists at most {}: leave out a folder with one rule (such as "
      "logs/ in .moltravineignore) rather than its files one by one",
      excluded.size(), kMaxIndexExcluded)}});
}

bool upload_has_file(const UploadFiles& upload, std::string_view name) {
  // A name that check_package_path refuses never counts as present, even when the map holds it.
  return check_package_path(name).has_value() && upload.contains(name);
}

std::string percent_encode_path(std::string_view path) { return base::percent_encode(path, "/"); }

std::string find_favicon(std::string_view manifest_text, const UploadFiles& upload) {
  // These fixed names are tried in this order, and the cover art is considered only after all of
  // them.
  for (std::string_view name : {"favicon.ico", "favicon.png", "favicon.svg", "icon.png"})
    if (upload_has_file(upload, name)) return std::string(name);
  // The keys cover_art, coverart and cover match in any ASCII case. Empty values are skipped, and
  // the first non-empty one decides, because every later branch returns.
  for (const auto& [key, value] : manifest_lines(manifest_text)) {
    const std::string lowered = to_lower_ascii(key);
    if (lowered != "cover_art" && lowered != "coverart" && lowered != "cover") continue;
    if (value.empty()) continue;
    // A value holding :, ? or # is not read as a package path and yields the empty data URL.
    if (value.find_first_of(":?#") != std::string_view::npos) return "data:,";
    std::string reference(value);
    // Backslashes are read as folder separators before the reference is resolved.
    std::replace(reference.begin(), reference.end(), '\\', '/');
    auto path = resolve_reference({}, reference, reference);
    if (!path) return "data:,";
    auto extension = lowercase_extension(*path);
    static constexpr std::string_view kImages[] = {"png", "jpg", "gif", "svg", "jpeg", "webp", "avif"};
    // Only the listed image extensions count, and the resolved path must then be in the upload.
    // The result is percent-encoded with its slashes kept.
    if (!extension || std::find(std::begin(kImages), std::end(kImages), *extension) == std::end(kImages)) return "data:,";
    if (!upload.contains(*path)) return "data:,";
    return percent_encode_path(*path);
  }
  return "data:,";
}

IndexedFile index_file_bytes(std::span<const uint8_t> bytes) {
  auto digest = crypto::sha256_digest(bytes);
  // Throws logic_error on a failed digest, matching the hashing in the remote pass.
  if (!digest) throw std::logic_error("bounded package file fits SHA-256");
  return IndexedFile{bytes.size(), *digest};
}

std::map<std::string, IndexedFile, std::less<>> hash_package_files(const UploadFiles& upload) {
  std::map<std::string, IndexedFile, std::less<>> out;
  // The upload map is already ordered by the same comparator, so each entry is hinted at the end
  // and inserted without a search.
  for (const auto& [path, bytes] : upload) out.emplace_hint(out.end(), path, index_file_bytes(bytes));
  return out;
}

std::string generated_temp_path(std::string_view final_path, uint64_t process_id) {
  size_t slash = final_path.rfind('/');
  size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = final_path.rfind('.');
  // The extension is dropped only when its dot comes after the name's first character. With pid
  // 42, "tex/a.png" becomes "tex/a.ktx2.42", ".hidden" becomes ".hidden.ktx2.42", and
  // "dir.v2/file" becomes "dir.v2/file.ktx2.42".
  std::string stem = (dot != std::string_view::npos && dot > name_start) ? std::string(final_path.substr(0, dot))
                                                                         : std::string(final_path);
  return base::format("{}.ktx2.{}", stem, process_id);
}

std::string index_temp_name(std::string_view index_name, uint64_t process_id) {
  // For example, "moltravine-files.json" with pid 7 becomes ".moltravine-files.json.7".
  return base::format(".{}.{}", index_name, process_id);
}

std::expected<void, std::string> write_in_place(const sys::OutputDir& dir, std::string_view final_path,
                                                std::string_view temp_path, std::span<const uint8_t> bytes) {
  // The temporary write comes first, and its failure names the temporary path. The rename runs
  // only after a complete write, and its failure names the final path.
  if (auto r = dir.write_temporary(temp_path, bytes); !r)
    return std::unexpected(base::format("{}: {}", dir.shown(display_name(temp_path)), r.error().message));
  if (auto r = dir.rename(temp_path, final_path); !r)
    return std::unexpected(base::format("{}: {}", dir.shown(display_name(final_path)), r.error().message));
  return {};
}

}  // namespace moltravine::package
