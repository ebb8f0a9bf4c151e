#include "package_commands.hpp"

#include <cstdlib>

#include "base/decimal.hpp"
#include "base/display.hpp"
#include "base/format.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "commands.hpp"
#include "output.hpp"
#include "platform/session.hpp"
#include "platform/upload.hpp"
#include "package/manifest/manifest.hpp"
#include "package/web/upload.hpp"
#include "options.hpp"
#include "release_fetcher.hpp"
#include "sys/environment.hpp"
#include "sys/output_dir.hpp"

namespace moltravine::tools {
namespace {

constexpr std::chrono::milliseconds kCapsQueryTimeout{60000};

std::expected<std::optional<uint64_t>, std::string> read_cap(const std::optional<std::string>& given, const char* env_name,
                                                             uint64_t max, bool bytes) {
  std::optional<std::string> text = given;
  if (!text) {
    auto env = sys::environment_text(env_name);
    if (env && !env->empty()) text = env;
  }
  if (!text) return std::nullopt;
  auto refuse = [&] {
    return std::unexpected(bytes ? base::format("the upload limit takes MiB from 1 to {} (got {})", max, base::quote_text(*text))
                                 : base::format("the upload path limit takes 1 to {} (got {})", max, base::quote_text(*text)));
  };
  std::string_view trimmed = base::trim_unicode_white_space(*text);
  auto value = base::number_text_to_u64(trimmed);
  if (trimmed.empty() || !value || *value < 1 || *value > max) return refuse();
  return bytes ? *value * 1048576 : *value;
}

void print_warnings(const std::vector<std::string>& warnings) {
  for (const auto& w : warnings) print_error_line("moltravine: " + w);
}

}  // namespace

std::expected<package::UploadLimits, std::string> resolve_upload_limits(const std::optional<std::string>& bytes_text,
                                                                        const std::optional<std::string>& paths_text,
                                                                        const std::optional<std::string>& game_id) {
  package::UploadLimits limits;
  auto bytes = read_cap(bytes_text, "MOLTRAVINE_MAX_UPLOAD_MIB", 512, true);
  if (!bytes) return std::unexpected(bytes.error());
  auto paths = read_cap(paths_text, "MOLTRAVINE_MAX_UPLOAD_PATHS", 65536, false);
  if (!paths) return std::unexpected(paths.error());
  if (*bytes || *paths) {
    if (*bytes) limits.max_bytes = **bytes;
    if (*paths) limits.max_paths = **paths;
    limits.source = package::LimitSource::Override;
    return limits;
  }
  if (!game_id) return limits;
  auto origin = platform::platform_origin(kCapsQueryTimeout);
  if (!origin) return std::unexpected(origin.error());
  auto session = platform::open_platform_session(std::move(*origin));
  if (!session) return std::unexpected(session.error());
  if (auto caps = platform::fetch_upload_caps(session->client, *game_id)) {
    const package::UploadLimits platform = package::platform_upload_limits(caps->max_bytes, caps->max_paths);
    print_error_line(base::format("moltravine: the platform hosts up to {} MiB and {} paths for game {}",
                                 platform.max_bytes / 1048576, platform.max_paths, base::display_name(*game_id)));
    return platform;
  }
  print_error_line(base::format("moltravine: the platform reports no upload limits for game {}; checking against its standing caps",
                               base::display_name(*game_id)));
  return limits;
}

package::ReleaseFetcher release_fetcher() { return &fetch_release_file; }

CommandOutcome package_web_command(std::span<const std::string> args) {
  auto options = read_options(kPackageWebRules, args);
  if (!options) return std::unexpected(options.error());
  if (auto r = check_output_option(*options, "out", "--out"); !r) return std::unexpected(r.error());
  if (auto r = check_output_option(*options, "remote-out", "--remote-out"); !r) return std::unexpected(r.error());
  auto limits = resolve_upload_limits(options->value("max-upload-mib"), options->value("max-upload-paths"),
                                      options->value("game-id"));
  if (!limits) return std::unexpected(limits.error());
  package::WebPackageOptions web;
  if (auto manifest = options->value("manifest")) {
    web.release_source = package::LocalRelease{*manifest};
  } else if (options->has("offline")) {
    return std::unexpected(std::string("--offline reads the release locally: pass --manifest RELEASE"));
  } else {
    web.release_source = release_fetcher();
  }
  if (auto v = options->value("engine-version")) web.pinned_version = package::parse_version(*v);
  web.limits = *limits;
  web.game_dir = *options->value("game");
  web.engine_base = options->value("engine-base");
  if (!web.engine_base) web.engine_base = sys::environment_text("MOLTRAVINE_WEB_RUNTIME_BASE");
  web.loader_base = options->value("loader-base");
  if (!web.loader_base) web.loader_base = sys::environment_text("MOLTRAVINE_WEB_LOADER_BASE");
  web.out_dir = options->value("out");
  web.remote_out = options->value("remote-out");
  auto summary = package::build_web_package(web);
  if (!summary) return std::unexpected(summary.error());
  print_warnings(summary->warnings);
  print_line(base::format("Web package: {} ({} files, {} bytes to upload; the platform takes at most {} MiB)", summary->upload_dir,
                          summary->files, summary->bytes, limits->max_bytes / 1048576));
  if (auto line = package::left_out_summary(summary->left_out)) print_line(*line);
  print_line(base::format("Engine {} from {} (manifest {})", package::display_version(summary->engine_version),
                          summary->loader_base, summary->manifest_sri));
  return 0;
}

CommandOutcome package_native_command(std::span<const std::string> args) {
  auto options = read_options(kPackageNativeRules, args);
  if (!options) return std::unexpected(options.error());
  if (auto r = check_output_option(*options, "remote-out", "--remote-out"); !r) return std::unexpected(r.error());
  auto limits = resolve_upload_limits(options->value("max-upload-mib"), options->value("max-upload-paths"),
                                      options->value("game-id"));
  if (!limits) return std::unexpected(limits.error());
  package::NativeUploadOptions native;
  auto area = options->value("versions");
  if (area) native.release_source = package::VersionsArea{*area};
  else native.release_source = release_fetcher();
  native.limits = *limits;
  native.game_dir = *options->value("game");
  native.engine_base = options->value("engine-base");
  if (!native.engine_base) native.engine_base = sys::environment_text("MOLTRAVINE_WEB_RUNTIME_BASE");
  native.remote_out = options->value("remote-out");
  auto summary = package::build_native_upload(native);
  if (!summary) return std::unexpected(summary.error());
  print_warnings(summary->warnings);
  print_line(base::format("Native upload: {} ({} files, {} bytes to upload; the platform takes at most {} MiB)", native.game_dir,
                          summary->files, summary->bytes, limits->max_bytes / 1048576));
  if (auto line = package::left_out_summary(summary->left_out)) print_line(*line);
  print_line(base::format("Wrote {} for engine {} (listed in {}): the Moltravine client installs the game by it", summary->index_path,
                          package::display_version(summary->engine_version), area ? *area : summary->engine_base + "/versions.json"));
  return 0;
}

}  // namespace moltravine::tools
