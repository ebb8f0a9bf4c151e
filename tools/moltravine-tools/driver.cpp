#include "driver.hpp"

#include "command_line.hpp"

#include <vector>

#include "base/format.hpp"
#include "base/utf16.hpp"
#include "base/utf8.hpp"
#include "output.hpp"

namespace moltravine::tools {

std::string_view usage_text() {
  return "Moltravine developer tools\n"
         "usage: moltravine-tools publish (--game-id UID | --new) (--upload DIR | --bundle FILE) [OPTIONS]\n"
         "       moltravine-tools package --web GAME [--engine-version X.Y.Z] [--out UPLOAD] [--remote-out OBJECTS]\n"
         "       moltravine-tools package --native GAME [OPTIONS]\n"
         "       moltravine-tools check GAME\n"
         "       moltravine-tools mcp --package GAME [--runtime MOLTRAVINE] [--build-script FILE.mjs]\n"
         "       moltravine-tools --version\n"
         "\n"
         "publish uses MOLTRAVINE_ACCESS_TOKEN or a registered deployment key\n"
         "(MOLTRAVINE_PUBLIC_KEY and MOLTRAVINE_PRIVATE_KEY). --remote-out uploads the\n"
         "objects of engine.remote.urls=platform before publishing the game.\n"
         "Optional: --mode replace|merge, --socket, --display-name NAME, --description TEXT,\n"
         "--wait-seconds N, --out-dir DIR. Credentials never go in the game or MCP config.\n"
         "\n"
         "mcp serves JSON-RPC over standard input/output: check_package, package_web,\n"
         "package_native, with --runtime run_checks, and with --build-script build (needs Node.js).\n"
         "Publishing is an explicit CLI command, never an MCP tool.\n"
         "\n"
         "No compiler toolchain, game build tool or engine checkout is needed. For native play and\n"
         "execution checks, download the matching Moltravine runtime separately.";
}

std::string_view version_text() { return "moltravine-tools " MOLTRAVINE_VERSION; }

CommandOutcome dispatch(std::span<const std::string> args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    print_line(usage_text());
    return 0;
  }
  const std::string& word = args[0];
  if (word == "--version") {
    print_line(version_text());
    return 0;
  }
  if (word == "check") {
    if (args.size() != 2) return std::unexpected(std::string("check takes one game directory"));
    return check_command(args[1]);
  }
  if (word == "package") {
    if (args.size() >= 2 && args[1] == "--web") return package_web_command(args.subspan(1));
    if (args.size() >= 2 && args[1] == "--native") return package_native_command(args.subspan(1));
    return std::unexpected(std::string("package takes --web or --native and a game directory"));
  }
  if (word == "publish") return publish_command_line(args.subspan(1));
  if (word == "mcp") return mcp_command_line(args.subspan(1));
  return std::unexpected(base::format("unknown command {}; use --help", word));
}

namespace {

// Runs the command of `args` (the program name left out) and turns its outcome into the status.
int run_arguments(std::span<const std::string> args) {
  CommandOutcome outcome = dispatch(args);
  if (!outcome) {
    print_error_line("moltravine: " + outcome.error());
    return 1;
  }
  return *outcome;
}

}  // namespace

int run_program(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg(argv[i]);
    // Every argument, the program name included, must be text before any command runs.
    if (base::valid_utf8_prefix(arg) != arg.size()) {
      print_error_line(i == 0 ? "moltravine: the program name is not valid UTF-8 text"
                              : base::format("moltravine: argument {} is not valid UTF-8 text", i));
      return 1;
    }
    if (i > 0) args.emplace_back(arg);
  }
  return run_arguments(args);
}

int run_program(std::u16string_view command_line, std::u16string_view executable_path) {
  const std::vector<std::u16string> words = split_command_line(command_line, executable_path);
  std::vector<std::string> args;
  for (size_t i = 0; i < words.size(); ++i) {
    // Every argument, the program name included, must be text before any command runs.
    auto text = base::utf16_to_utf8(words[i]);
    if (!text) {
      print_error_line(i == 0 ? "moltravine: the program name is not valid Unicode text"
                              : base::format("moltravine: argument {} is not valid Unicode text", i));
      return 1;
    }
    if (i > 0) args.push_back(std::move(*text));
  }
  return run_arguments(args);
}

}  // namespace moltravine::tools
