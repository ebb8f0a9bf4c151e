// mcp --package GAME [--runtime MOLTRAVINE] [--build-script FILE.mjs]: the Model Context Protocol
// server for one game, on standard input and output.

#include <array>

#include "check_command.hpp"
#include "commands.hpp"
#include "crypto/secret.hpp"
#include "mcp/session.hpp"
#include "mcp/stdio_transport.hpp"
#include "options.hpp"
#include "public_tools.hpp"
#include "sys/console.hpp"
#include "sys/files.hpp"
#include "sys/random.hpp"

namespace moltravine::tools {

namespace {

constexpr std::string_view kServerName = "moltravine-tools";
constexpr std::string_view kServerInstructions =
    "Tools for this script game: validate its package, package web and native uploads, and optionally run native "
    "execution checks. Uploads and remote objects are prepared on disk; publishing requires the developer's separate "
    "CLI command. Structural validation does not execute scripts or replace runtime testing.";

// Standard output, written only by the main thread for the whole session. Complete messages
// are gathered and written together when the session drains, or once 64 KiB are waiting, so a
// burst of pipelined requests costs a few writes rather than one per answer.
class StandardOutput final : public mcp::MessageWriter {
 public:
  std::expected<void, mcp::IoError> write_all(std::string_view bytes) override {
    pending_.append(bytes);
    return {};
  }
  std::expected<void, mcp::IoError> flush() override {
    if (pending_.size() < kBatchBytes) return {};
    return drain();
  }
  std::expected<void, mcp::IoError> drain() override {
    if (pending_.empty()) return {};
    auto written = sys::write_stream(sys::Stream::Output, pending_);
    pending_.clear();
    if (!written) return std::unexpected(mcp::IoError{written.error()});
    return {};
  }

 private:
  static constexpr size_t kBatchBytes = 65536;
  std::string pending_;
};

// The paths as the command line gave them.
struct McpPaths {
  std::string package;
  std::optional<std::string> runtime;
  std::optional<std::string> build_script;
};

// The game's and the runtime's paths made canonical, the build script's absolute and a file.
std::expected<ToolContext, std::string> resolve_paths(const McpPaths& paths) {
  ToolContext context;
  auto game = sys::canonical_path(paths.package);
  if (!game) return std::unexpected(to_display_text(game.error()));
  context.game_dir = std::move(*game);
  if (paths.runtime) {
    auto runtime = sys::canonical_path(*paths.runtime);
    if (!runtime) return std::unexpected(to_display_text(runtime.error()));
    context.runtime = std::move(*runtime);
  }
  if (paths.build_script) {
    auto script = sys::absolute_path(*paths.build_script);
    if (!script) return std::unexpected(to_display_text(script.error()));
    auto opened = sys::open_path_only(*script);
    auto status = opened ? opened->status() : std::unexpected(opened.error());
    if (!status || status->type != sys::FileType::Regular) {
      return std::unexpected(std::string("--build-script must name a file"));
    }
    context.build_script = std::move(*script);
  }
  return context;
}

CommandOutcome serve_mcp(const McpPaths& paths) {
  auto context = resolve_paths(paths);
  if (!context) return std::unexpected(std::move(context.error()));
  // A game that fails the check is never served; a passing report is not printed.
  if (auto report = check_package_report(context->game_dir); !report) {
    return std::unexpected(report.error().message());
  }
  std::array<uint8_t, 32> key;
  if (auto drawn = sys::fill_random(key); !drawn) return std::unexpected(std::string(drawn.error().message()));
  mcp::ServerConfig config(key, std::string(kServerName), std::string(kServerInstructions));
  // The keyed MAC state holds the key from here on; the drawn bytes go.
  crypto::wipe_secret(key.data(), key.size());

  // Answers written where they cannot go would vanish without a word, so the server ends as it
  // does on a broken pipe; and a closed descriptor 1 could be taken by a tool child's pipe.
  if (auto writable = sys::standard_output_writable(); !writable) return std::unexpected(std::move(writable.error()));
  PublicTools tools(*context);
  StandardOutput output;
  mcp::McpSession session(config, tools, output);
  auto ended = mcp::run_stdio_session(session, [](std::span<char> buffer) { return sys::read_standard_input_some(buffer); });
  if (!ended) return std::unexpected(std::move(ended.error().message));
  return 0;
}

}  // namespace

CommandOutcome mcp_command_line(std::span<const std::string> args) {
  auto read = read_options(kMcpRules, args);
  if (!read) return std::unexpected(std::move(read.error()));
  auto package = read->value("package");
  if (!package) return std::unexpected(std::string("mcp needs --package GAME"));
  return serve_mcp(McpPaths{*package, read->value("runtime"), read->value("build-script")});
}

}  // namespace moltravine::tools
