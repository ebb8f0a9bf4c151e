#include "check_command.hpp"

#include "base/display.hpp"
#include "base/format.hpp"
#include "base/utf8.hpp"
#include "commands.hpp"
#include "output.hpp"
#include "package/access/package.hpp"

namespace moltravine::tools {
namespace {

// `text` (JSON from the writer, so valid UTF-8) with every character that `is_hidden_char` holds
// for written as a JSON \u escape: the line reaches a terminal, where a right-to-left override
// in a game's name would reorder what follows it, yet a JSON reader gets the same value.
std::string escape_hidden_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t c = base::decode_utf8(text, i);
    if (!base::is_hidden_char(c)) {
      out.append(text.substr(start, i - start));
    } else if (c < 0x10000) {
      out += base::format("\\u{:04x}", static_cast<uint32_t>(c));
    } else {
      const uint32_t v = static_cast<uint32_t>(c) - 0x10000;
      out += base::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

}  // namespace

std::expected<json::JsonValue, package::PackageError> check_package_report(const std::string& game_path) {
  auto opened = package::open_package(game_path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  json::JsonValue report{json::JsonObject{}};
  report.set("valid", true);
  report.set("name", json::JsonValue(opened->manifest.name));
  report.set("scope", json::JsonValue(kCheckScope));
  return report;
}

std::expected<std::string, std::string> check_verdict_text(const std::string& game_path) {
  auto report = check_package_report(game_path);
  if (!report) return std::unexpected(report.error().message());
  auto text = json::json_to_string(*report);
  if (!text) return std::unexpected(text.error().message());
  return escape_hidden_chars(*text);
}

CommandOutcome check_command(const std::string& game) {
  auto verdict = check_verdict_text(game);
  if (!verdict) return std::unexpected(verdict.error());
  print_line(*verdict);
  return 0;
}

}  // namespace moltravine::tools
