#pragma once
// What a publish run tells: its status lines, and publish-report.json with the JSON helpers that
// build it.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace moltravine::publish {

// Where status lines go, never straight to a stream; text from the platform reaches them escaped.
using LineSink = std::function<void(std::string_view)>;

// Compact JSON under the default limits.
std::expected<std::string, json::JsonError> json_text(const json::JsonValue& value);
// An object of `members`; a later member replaces an earlier one of the same name.
json::JsonValue json_object_of(std::vector<std::pair<std::string, json::JsonValue>> members);

// Writes the report's compact JSON as "publish-report.json" in `dir` (created with its parents):
// through a temporary file renamed over the report, so a reader never sees half a report.
std::expected<void, std::string> write_publish_report(const std::string& dir, const json::JsonValue& report);

}  // namespace moltravine::publish
