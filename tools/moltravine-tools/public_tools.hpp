#pragma once
// The tools the MCP server offers: checking the game package, packaging it for the web and for
// native clients, and, when configured, the runtime's execution check and a Node.js build.
// Publishing is never offered.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mcp/tool_host.hpp"
#include "mcp/tools.hpp"

namespace moltravine::tools {

// The paths the tools work with, resolved once when the server starts.
struct ToolContext {
  std::string game_dir;                     // canonical
  std::optional<std::string> runtime;       // canonical, when configured
  std::optional<std::string> build_script;  // absolute, when configured
};

// check_package, package_web and package_native, then run_checks when a runtime is configured
// and build when a build script is. The schemas are parsed from their constant texts each time.
std::vector<mcp::ToolDescriptor> public_tool_descriptors(bool runtime_configured, bool build_script_configured);

// The child command of `name` for `arguments` (valid against the tool's input schema), or the
// tool's refusal; none for check_package, which runs in the server. The game is always the one
// the server was started for; the packaging tools run this program's own `package` command,
// whose default output folders lie in "moltravine-build" beside the game, and whose argument
// strings are passed on unchanged (relative ones are taken in the game folder). The runtime and
// the packaging tools run in the game folder; for a game packed in an archive, in the folder
// that holds the archive.
std::expected<std::optional<mcp::ToolCommand>, mcp::JsonRpcError> tool_command(const ToolContext& context,
                                                                              std::string_view name,
                                                                              const json::JsonValue& arguments);

// The variables a tool's child never sees: the server never publishes, and game code must not
// read the developer's credentials.
inline constexpr std::string_view kHiddenFromTools[] = {"MOLTRAVINE_ACCESS_TOKEN", "MOLTRAVINE_PUBLIC_KEY",
                                                         "MOLTRAVINE_PRIVATE_KEY"};

// The tools of one game: check_package answers in the server, the others run as children.
class PublicTools final : public mcp::ChildToolHost {
 public:
  explicit PublicTools(const ToolContext& context);
  std::vector<mcp::ToolDescriptor> list_public_tools() override;
  std::expected<std::optional<mcp::ToolCommand>, mcp::JsonRpcError> command_of(std::string_view name,
                                                                              const json::JsonValue& arguments) override;
  mcp::ToolResult answer_in_server(std::string_view name, const json::JsonValue& arguments) override;

 private:
  const ToolContext& context_;
};

}  // namespace moltravine::tools
