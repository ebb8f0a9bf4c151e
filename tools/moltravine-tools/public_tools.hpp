#pragma once
// The tools the MCP server offers: checking the game package, packaging it for the web and for
// native clients, and, when configured, the runtime's execution check and a Node.js build.
// Publishing is never offered.

#include <optional>
#include <string>
#include <vector>

#include "mcp/session.hpp"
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
std::vector<mcp::ToolDescriptor> list_public_tools(bool runtime_configured, bool build_script_configured);

class PublicTools final : public mcp::ToolHost {
 public:
  explicit PublicTools(const ToolContext& context) : context_(context) {}
  std::vector<mcp::ToolDescriptor> list_public_tools() override;

 private:
  const ToolContext& context_;
};

}  // namespace moltravine::tools
