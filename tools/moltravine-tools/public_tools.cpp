#include "public_tools.hpp"

#include "check_command.hpp"
#include "sys/files.hpp"
#include "sys/path_text.hpp"
#include "sys/process.hpp"
#include "sys/child_process.hpp"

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

std::optional<std::string> string_argument(const json::JsonValue& arguments, std::string_view name) {
  const json::JsonValue* value = arguments.get(name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// Where the children run: the game folder, or the folder that holds the game when it is an
// archive, since a file cannot be a working directory. A game that cannot be looked at keeps its
// own path, so the child's start reports why.
std::string game_folder(const std::string& game_dir) {
  auto opened = sys::open_path_only(game_dir);
  if (!opened) return game_dir;
  auto status = opened->status();
  if (status && status->type != sys::FileType::Directory) return sys::parent_directory(game_dir);
  return game_dir;
}

}  // namespace

std::expected<std::optional<mcp::ToolCommand>, mcp::JsonRpcError> tool_command(const ToolContext& context,
                                                                              std::string_view name,
                                                                              const json::JsonValue& arguments) {
  if (name == "check_package") return std::nullopt;
  if (name == "build") {
    if (!context.build_script) return std::unexpected(mcp::invalid_params_error("build needs --build-script"));
    return mcp::ToolCommand{"node", {*context.build_script}, std::nullopt};
  }
  if (name == "run_checks") {
    if (!context.runtime) return std::unexpected(mcp::invalid_params_error("run_checks needs --runtime"));
    return mcp::ToolCommand{*context.runtime, {"check", context.game_dir}, game_folder(context.game_dir)};
  }
  if (name == "package_web" || name == "package_native") {
    auto self = sys::current_executable_path();
    if (!self) return std::unexpected(mcp::internal_error(std::move(self.error())));
    mcp::ToolCommand command{std::move(*self), {"package"}, game_folder(context.game_dir)};
    if (name == "package_native") {
      command.arguments.insert(command.arguments.end(), {"--native", context.game_dir});
      return command;
    }
    // The outputs go beside the game folder (the folder itself when it is a root).
    const std::string build = sys::join_path(sys::parent_directory(context.game_dir), "moltravine-build");
    command.arguments.insert(command.arguments.end(),
                             {"--web", context.game_dir, "--out",
                              string_argument(arguments, "outDir").value_or(sys::join_path(build, "upload")),
                              "--remote-out",
                              string_argument(arguments, "remoteOut").value_or(sys::join_path(build, "remote"))});
    if (auto version = string_argument(arguments, "engineVersion")) {
      command.arguments.insert(command.arguments.end(), {"--engine-version", std::move(*version)});
    }
    return command;
  }
  return std::unexpected(mcp::invalid_params_error("Unknown tool: " + std::string(name)));
}

std::vector<mcp::ToolDescriptor> public_tool_descriptors(bool runtime_configured, bool build_script_configured) {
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

PublicTools::PublicTools(const ToolContext& context)
    : ChildToolHost(std::vector<std::string>(std::begin(kHiddenFromTools), std::end(kHiddenFromTools))),
      context_(context) {}

std::vector<mcp::ToolDescriptor> PublicTools::list_public_tools() {
  return public_tool_descriptors(context_.runtime.has_value(), context_.build_script.has_value());
}

std::expected<std::optional<mcp::ToolCommand>, mcp::JsonRpcError> PublicTools::command_of(
    std::string_view name, const json::JsonValue& arguments) {
  return tool_command(context_, name, arguments);
}

mcp::ToolResult PublicTools::answer_in_server(std::string_view, const json::JsonValue&) {
  auto report = check_package_report(context_.game_dir);
  if (!report) return mcp::failed_tool_result(report.error().message());
  return mcp::structured_tool_result(std::move(*report));
}

}  // namespace moltravine::tools
