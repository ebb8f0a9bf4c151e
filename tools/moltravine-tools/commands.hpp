#pragma once
// The commands the driver dispatches to. Each takes the words after its command word and returns
// an exit status or an error message; only the driver prints errors.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace moltravine::tools {

using CommandOutcome = std::expected<int, std::string>;

// check GAME: prints the verdict JSON on standard output.
CommandOutcome check_command(const std::string& game);

// package --web … / package --native …: `args` starts with the mode word.
CommandOutcome package_web_command(std::span<const std::string> args);
CommandOutcome package_native_command(std::span<const std::string> args);

// publish …: `args` are the words after "publish".
CommandOutcome publish_command_line(std::span<const std::string> args);

// mcp …: `args` are the words after "mcp".
CommandOutcome mcp_command_line(std::span<const std::string> args);

}  // namespace moltravine::tools
