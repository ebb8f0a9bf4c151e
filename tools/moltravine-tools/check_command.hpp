#pragma once
// The verdict of `check GAME`: whether a directory or archive opens as a game package.

#include <expected>
#include <string>

#include "json/json.hpp"
#include "package/files/errors.hpp"

namespace moltravine::tools {

inline constexpr const char* kCheckScope = "Package structure and manifest; use run_checks for execution checks";

// Opens the package at `game_path` (taken as given) and returns the object
// {"name": the manifest's game name, "scope": kCheckScope, "valid": true}. A package that does
// not open is its `PackageError`, never a report with `valid` false. Keeps no state, so any
// thread may call it.
std::expected<json::JsonValue, package::PackageError> check_package_report(const std::string& game_path);

// The line the check command prints (compact JSON, without the line feed), or the message of
// the package error or of the JSON writer.
std::expected<std::string, std::string> check_verdict_text(const std::string& game_path);

}  // namespace moltravine::tools
