#include "public_tools.hpp"

#include "sys/process.hpp"

namespace moltravine::tools {

namespace {

constexpr std::string_view kNoArguments = R"({"type":"object","properties":{},"additionalProperties":false})";
constexpr std::string_view kWebArguments =
    R"({"type":"object","properties":{"outDir":{"type":"string"},"remoteOut":{"type":"string"},)"
    R"("engineVersion":{"type":"string"}},"additionalProperties":false})";

json::JsonValue schema_of(std::string_view text) {
  auto schema = json::parse_json(text, json::default_json_limits());
  if (!schema) sys::internal_fault("a built-in tool schema does not parse");
  return std::move(*schema);
}

}  // namespace

std::vector<mcp::ToolDescriptor> list_public_tools(bool runtime_configured, bool build_script_configured) {
  std::vector<mcp::ToolDescriptor> tools;
  tools.push_back(mcp::tool_descriptor(
      "check_package", "Validate this game's manifest, files and package paths. Does not execute game code.",
      schema_of(kNoArguments)));
  tools.push_back(mcp::tool_descriptor("package_web",
                                       "Package this script game for the web, pinned to its engine release; split "
                                       "remote objects for publishing. Does not publish.",
                                       schema_of(kWebArguments)));
  tools.push_back(mcp::tool_descriptor(
      "package_native",
      "Write this game's file index for installation by a native Moltravine client. Does not publish.",
      schema_of(kNoArguments)));
  if (runtime_configured) {
    tools.push_back(mcp::tool_descriptor(
        "run_checks", "Run the configured Moltravine runtime's headless execution check for this game.",
        schema_of(kNoArguments)));
  }
  if (build_script_configured) {
    tools.push_back(mcp::tool_descriptor(
        "build",
        "Run the developer-configured Node.js build script to refresh this game's package. Does not publish.",
        schema_of(kNoArguments)));
  }
  return tools;
}

std::vector<mcp::ToolDescriptor> PublicTools::list_public_tools() {
  return tools::list_public_tools(context_.runtime.has_value(), context_.build_script.has_value());
}

}  // namespace moltravine::tools
