// The tools' child commands: what each tool runs, with which arguments and where.
#include "public_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/peer.hpp"

namespace moltravine::tools {
namespace {

namespace fs = std::filesystem;

TEST(ToolCommand, CommandLinesOfTheTools) {
  ToolContext context{"/games/demo", "/opt/runtime", "/work/build.mjs"};
  ToolContext at_root{"/", std::nullopt, std::nullopt};
  // A game packed in an archive: its children run in the folder that holds it.
  test::TempDir tmp;
  const std::string holder = fs::canonical(tmp.path()).string();
  test::write_file(tmp / "demo.zip", "PK");
  ToolContext zipped{holder + "/demo.zip", "/opt/runtime", std::nullopt};
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto parse = [](std::string_view text) { return *json::parse_json(text, json::default_json_limits()); };
  struct Case {
    const ToolContext* context;
    std::string name, arguments, program;
    std::vector<std::string> expected;
    std::optional<std::string> cwd;
  };
  const Case cases[] = {
      {&context, "package_web", "{}", self,
       {"package", "--web", "/games/demo", "--out", "/games/moltravine-build/upload", "--remote-out",
        "/games/moltravine-build/remote"},
       "/games/demo"},
      {&context, "package_web", R"({"outDir":"","engineVersion":"1.2.3"})", self,
       {"package", "--web", "/games/demo", "--out", "", "--remote-out", "/games/moltravine-build/remote",
        "--engine-version", "1.2.3"},
       "/games/demo"},
      {&context, "package_web", R"({"outDir":"up","remoteOut":"/r"})", self,
       {"package", "--web", "/games/demo", "--out", "up", "--remote-out", "/r"}, "/games/demo"},
      {&at_root, "package_web", "{}", self,
       {"package", "--web", "/", "--out", "/moltravine-build/upload", "--remote-out", "/moltravine-build/remote"}, "/"},
      {&context, "package_native", "{}", self, {"package", "--native", "/games/demo"}, "/games/demo"},
      {&context, "run_checks", "{}", "/opt/runtime", {"check", "/games/demo"}, "/games/demo"},
      {&context, "build", "{}", "node", {"/work/build.mjs"}, std::nullopt},
      {&zipped, "run_checks", "{}", "/opt/runtime", {"check", holder + "/demo.zip"}, holder},
      {&zipped, "package_web", "{}", self,
       {"package", "--web", holder + "/demo.zip", "--out", holder + "/moltravine-build/upload", "--remote-out",
        holder + "/moltravine-build/remote"},
       holder},
      {&zipped, "package_native", "{}", self, {"package", "--native", holder + "/demo.zip"}, holder},
  };
  for (const Case& c : cases) {
    auto command = tool_command(*c.context, c.name, parse(c.arguments));
    ASSERT_TRUE(command && *command) << c.name << " " << c.arguments;
    EXPECT_EQ((*command)->program, c.program) << c.name;
    EXPECT_EQ((*command)->arguments, c.expected) << c.name << " " << c.arguments;
    EXPECT_EQ((*command)->working_directory, c.cwd) << c.name;
  }
  auto check = tool_command(context, "check_package", parse("{}"));
  ASSERT_TRUE(check);
  EXPECT_FALSE(*check);
  struct Refusal {
    std::string name;
    int64_t code;
    std::string message;
  };
  const Refusal refusals[] = {{"build", mcp::kInvalidParams, "build needs --build-script"},
                              {"run_checks", mcp::kInvalidParams, "run_checks needs --runtime"},
                              {"publish", mcp::kInvalidParams, "Unknown tool: publish"}};
  for (const Refusal& r : refusals) {
    auto refused = tool_command(at_root, r.name, parse("{}"));
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error().code, r.code);
    EXPECT_EQ(refused.error().message, r.message);
  }
}

}  // namespace
}  // namespace moltravine::tools
