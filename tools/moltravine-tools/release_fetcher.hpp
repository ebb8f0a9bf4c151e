#pragma once
// Reads files of an engine release where games load them: over HTTPS from the release origin,
// or over plain HTTP from a server on this machine. Redirects are refused, because a release
// must be read from the place games will load it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/web/engine_release.hpp"

namespace moltravine::tools {

// `relative` below `base`: its bytes (HTTP 200, at most 4 MiB), nothing for HTTP 404, or a
// message: "{url}: {transport error}", "{url} redirects to {location}, but releases are read
// where games load them", "{url} answered HTTP {status}", or the refusal of an origin that is
// not https:// nor an http:// loopback server ("transport unavailable: dev HTTP origin
// {quoted origin}: {problem}").
std::expected<std::optional<std::vector<uint8_t>>, std::string> fetch_release_file(const package::EngineBase& base,
                                                                                   std::string_view relative);

}  // namespace moltravine::tools
