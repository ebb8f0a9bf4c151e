#pragma once
// Shared pieces of the package front ends: the upload caps and the engine-release fetcher.

#include <expected>
#include <optional>
#include <string>

#include "package/web/upload.hpp"
#include "package/web/web_package.hpp"

namespace moltravine::tools {

// The caps from --max-upload-mib / --max-upload-paths (or MOLTRAVINE_MAX_UPLOAD_MIB / _PATHS),
// else for a --game-id the caps the platform reports for that game (signing in with the
// environment's credential; a failed query falls back to the standing caps), else the standing
// caps. Either platform outcome is announced on standard error.
std::expected<package::UploadLimits, std::string> resolve_upload_limits(const std::optional<std::string>& bytes_text,
                                                                        const std::optional<std::string>& paths_text,
                                                                        const std::optional<std::string>& game_id);

// Reads a file of an engine release relative to its base.
package::ReleaseFetcher release_fetcher();

}  // namespace moltravine::tools
