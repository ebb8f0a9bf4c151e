#pragma once
// What both package commands check and report about an upload: the platform's caps, reserved
// top-level folders, size warnings, the `cache.` lines of moltravine.txt, the left-out summary,
// the loader icon, and the hashes and temporary names of the files they write.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "package/files/errors.hpp"
#include "package/access/package.hpp"
#include "sys/output_dir.hpp"

namespace moltravine::package {

// The web upload under construction: package path to the file's complete bytes, in path order.
using UploadFiles = std::map<std::string, std::vector<uint8_t>, std::less<>>;

enum class LimitSource : uint8_t { Default, Platform, Override };
std::string_view limit_source_text(LimitSource source);

struct UploadLimits {
  uint64_t max_bytes = 157286400;
  uint64_t max_paths = 9998;
  LimitSource source = LimitSource::Default;
  friend bool operator==(const UploadLimits&, const UploadLimits&) = default;
};

// The caps the platform reports for a game; a cap it leaves out stays at its standing value.
UploadLimits platform_upload_limits(std::optional<uint64_t> max_bytes, std::optional<uint64_t> max_paths);

struct UploadTotals {
  uint64_t files = 0, paths = 0, bytes = 0;
  friend bool operator==(const UploadTotals&, const UploadTotals&) = default;
};

struct UploadCheckError {
  struct Reserved {
    std::string display;
  };
  struct TooLarge {
    uint64_t bytes = 0;
    UploadLimits limits;
  };
  struct TooManyPaths {
    uint64_t paths = 0;
    UploadLimits limits;
  };
  struct Cache {
    std::string key;
    std::string_view reason;
  };
  struct Index {
    std::string message;
  };
  std::variant<Reserved, TooLarge, TooManyPaths, Cache, Index> value;
  std::string message() const;
};
std::string to_display_text(const UploadCheckError& error);

// Refuses a file under api/, ws/ or _remote/ (ASCII case ignored), then more bytes than
// `max_bytes`, then more files plus directories than `max_paths`. Equal to a cap passes.
std::expected<UploadTotals, UploadCheckError> check_upload(const UploadFiles& files, const UploadLimits& limits);
std::expected<UploadTotals, UploadCheckError> check_native_upload(
    const std::vector<std::pair<std::string, uint64_t>>& files, const UploadLimits& limits);

// Warnings for single files browsers (over 16 MiB, KTX2 exempt) or a repository host (over
// 100,000,000 bytes) cannot carry, each path in its display form.
std::vector<std::string> warn_large_files(const UploadFiles& files);
std::vector<std::string> warn_large_native_files(const std::map<std::string, IndexedFile, std::less<>>& files);

// Checks every `cache.<folder>=<seconds>` line of moltravine.txt.
std::expected<void, UploadCheckError> parse_cache_rules(std::string_view manifest_text);

// "the package is refused: {}", with a hint about remote files when the package is over its size.
std::string refused_package_message(const PackageError& error);
std::vector<std::string> list_left_out(const Package& package);
std::optional<std::string> left_out_summary(const std::vector<std::string>& left_out);
std::vector<std::string> list_package_paths(const Package& package);

// Refuses more left-out paths than moltravine-files.json may list (`kMaxIndexExcluded`): an index
// that `read_files_index` refuses would stop the next run.
std::expected<void, UploadCheckError> check_index_excluded(const std::vector<std::string>& excluded);

// The icon the loader page names: a favicon at the top of the upload, else the cover art named
// in moltravine.txt, else "data:,".
std::string find_favicon(std::string_view manifest_text, const UploadFiles& upload);
bool upload_has_file(const UploadFiles& upload, std::string_view name);
std::string percent_encode_path(std::string_view path);

// SHA-256 and size of every upload file.
std::map<std::string, IndexedFile, std::less<>> hash_package_files(const UploadFiles& upload);
IndexedFile index_file_bytes(std::span<const uint8_t> bytes);

// Temporary names beside an output: a generated file's extension becomes "ktx2.<pid>"; an index
// file gets ".<name>.<pid>" (a dot-name, so a file left by a crash is never packaged).
std::string generated_temp_path(std::string_view final_path, uint64_t process_id);
std::string index_temp_name(std::string_view index_name, uint64_t process_id);

// Writes `bytes` to `temp_path` (created exclusively, so a leftover file of that name or a link
// planted there is never written through) and renames it over `final_path`, both paths below
// `dir` and reached without following a link. The error names the path whose step failed, in
// its display form.
std::expected<void, std::string> write_in_place(const sys::OutputDir& dir, std::string_view final_path,
                                                std::string_view temp_path, std::span<const uint8_t> bytes);

// moltravine.txt without a leading byte-order mark, as every reader of the file sees it.
std::string_view without_bom(std::string_view text);

}  // namespace moltravine::package
