#include "publish/report.hpp"

#include "base/format.hpp"
#include "sys/output_dir.hpp"

namespace moltravine::publish {

std::expected<std::string, json::JsonError> json_text(const json::JsonValue& value) {
  return json::write_json(value, json::default_json_limits());
}

json::JsonValue json_object_of(std::vector<std::pair<std::string, json::JsonValue>> members) {
  json::JsonObject object;
  for (auto& [key, value] : members) object.insert_or_assign(std::move(key), std::move(value));
  return object;
}

std::expected<void, std::string> write_publish_report(const std::string& dir, const json::JsonValue& report) {
  auto text = json_text(report);
  if (!text) return std::unexpected(json::to_display_text(text.error()));
  auto out = sys::OutputDir::create(dir);
  if (!out) return std::unexpected(base::format("{}: {}", dir, out.error()));
  const std::string temporary = base::format(".publish-report.json.{}", sys::current_process_id());
  auto written = out->replace("publish-report.json", temporary,
                              std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  if (!written)
    return std::unexpected(base::format("{}: {}", out->shown("publish-report.json"), sys::to_display_text(written.error())));
  return {};
}

}  // namespace moltravine::publish
