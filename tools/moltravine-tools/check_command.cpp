#include "check_command.hpp"

#include "package/access/package.hpp"

namespace moltravine::tools {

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
  return std::move(*text);
}

}  // namespace moltravine::tools
