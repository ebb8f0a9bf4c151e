#pragma once
// The web loader page index.html: loads the pinned engine release's loader script with
// Subresource Integrity and hands it the release manifest's URL and hash. The page holds no
// script of its own; its second line carries the mark by which later runs recognise it.

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "package/web/engine_release.hpp"

namespace moltravine::package {

// The 64-character mark that opens the page's comment.
inline constexpr std::string_view kLoaderMark = "<!-- Moltravine web loader, written by moltravine package --web:";

// The mark the build tool writes (its command word inserted before "moltravine package").
std::string build_tool_loader_mark();

// Escapes for HTML text and attribute values: " & ' < > as entities; controls (C0, DEL, C1) and
// hidden characters dropped.
std::string escape_html(std::string_view text);

// The page text. Fails when the release lists no moltravine.js, or a hash is not SHA-384 SRI.
// Placeholders are filled in one pass over the template, so a title or icon that itself reads
// like a placeholder is inserted as text and can never change the page's markup.
std::expected<std::string, std::string> write_web_loader(std::string_view title, const EngineBase& loader_base,
                                                         const ReleaseVersion& version,
                                                         const std::map<std::string, ReleaseFile, std::less<>>& files,
                                                         std::string_view manifest_sri, std::string_view icon);

}  // namespace moltravine::package
