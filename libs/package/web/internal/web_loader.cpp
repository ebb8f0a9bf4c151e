#include "package/web/internal/web_loader.hpp"

#include <array>

#include "base/display.hpp"
#include "base/format.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"

namespace moltravine::package {

using base::decode_utf8;
using base::is_hidden_char;

namespace {

constexpr std::string_view kTemplate =
    "<!doctype html>\n"
    "__MARK__ it pins the engine by hash and holds no script of its own; package again rather than edit it. -->\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<link rel=\"icon\" href=\"__ICON__\">\n"
    "<title>__TITLE__</title>\n"
    "<style>html,body{margin:0;height:100%;overflow:hidden;background:#000;color:#eee;font:16px/1.5 "
    "system-ui,sans-serif}canvas{display:block;width:100%;height:100%}.moltravine-message{position:fixed;inset:0;margin:"
    "0;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:12px;padding:24px;text-align:"
    "center;background:#000}.moltravine-message[hidden]{display:none}.moltravine-late{animation:moltravine-late 0s 20s "
    "both}@keyframes moltravine-late{from{visibility:hidden}to{visibility:visible}}</style>\n"
    "__SCRIPTS__\n"
    "<script type=\"application/json\" id=\"moltravine-config\">__CONFIG__</script>\n"
    "</head>\n"
    "<body>\n"
    "<canvas></canvas>\n"
    "<div id=\"moltravine-status\" class=\"moltravine-message\" role=\"status\"><span>Loading __TITLE__\xE2\x80\xA6</span><span "
    "class=\"moltravine-late\">If the game has not started, this browser cannot run it or its engine (Moltravine "
    "__VERSION__) could not be loaded: reload the page, or open it in a current Chrome, Edge, Firefox or Safari.</span></div>\n"
    "<noscript><p class=\"moltravine-message\">This game needs JavaScript.</p></noscript>\n"
    "</body>\n"
    "</html>\n";

}  // namespace

std::string build_tool_loader_mark() {
  return base::format("<!-- Moltravine web loader, written by {} moltravine package --web:", kBuildToolCommandWord);
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = decode_utf8(text, pos);
    switch (c) {
      case '"': out += "&quot;"; continue;
      case '&': out += "&amp;"; continue;
      case '\'': out += "&#39;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_hidden_char(c)) continue;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::expected<std::string, std::string> write_web_loader(std::string_view title, const EngineBase& loader_base,
                                                         const ReleaseVersion& version,
                                                         const std::map<std::string, ReleaseFile, std::less<>>& files,
                                                         std::string_view manifest_sri, std::string_view icon) {
  auto script_sri = loader_script_sri(files);
  if (!script_sri) return std::unexpected(script_sri.error());
  if (!is_sha384_sri(*script_sri) || !is_sha384_sri(manifest_sri))
    return std::unexpected(std::string("the release's hashes are not sha384 SRI"));
  const std::string v = display_version(version);
  json::JsonObject manifest;
  manifest.emplace("integrity", json::JsonValue(std::string(manifest_sri)));
  manifest.emplace("url", json::JsonValue(release_manifest_url(loader_base, version)));
  json::JsonObject config;
  config.emplace("manifest", json::JsonValue(std::move(manifest)));
  auto config_json = json::json_to_string(json::JsonValue(std::move(config)));
  if (!config_json) return std::unexpected(config_json.error().message());
  std::string config_text;
  for (char c : *config_json) {
    if (c == '<') config_text += "\\u003c";
    else config_text.push_back(c);
  }
  std::string script_url = base::format("{}{}/{}/moltravine.js", loader_base.origin, loader_base.path, v);
  std::string scripts = base::format("<script type=\"module\" src=\"{}\" integrity=\"{}\" crossorigin=\"anonymous\"></script>",
                                     escape_html(script_url), *script_sri);
  const std::string escaped_title = escape_html(title);
  const std::string escaped_icon = escape_html(icon);
  const std::array<std::pair<std::string_view, std::string_view>, 6> replacements = {{
      {"__MARK__", kLoaderMark},
      {"__TITLE__", escaped_title},
      {"__ICON__", escaped_icon},
      {"__SCRIPTS__", scripts},
      {"__CONFIG__", config_text},
      {"__VERSION__", v},
  }};
  // One pass over the template: inserted text is never searched again.
  std::string page;
  size_t pos = 0;
  while (pos < kTemplate.size()) {
    bool replaced = false;
    if (kTemplate[pos] == '_') {
      for (const auto& [placeholder, value] : replacements) {
        if (kTemplate.substr(pos, placeholder.size()) == placeholder) {
          page.append(value);
          pos += placeholder.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) page.push_back(kTemplate[pos++]);
  }
  return page;
}

}  // namespace moltravine::package
