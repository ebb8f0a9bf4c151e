#pragma once
// The command-line driver: reads the command line once and runs one command to its end.

#include <span>
#include <string>
#include <string_view>

#include "commands.hpp"

namespace moltravine::tools {

// The 20-line usage text, without a final line feed.
std::string_view usage_text();

// "moltravine-tools 1.58.0"
std::string_view version_text();

// Dispatches `args` (the arguments after the program name) to one command. Printing the usage
// and version texts happens here; errors are returned, not printed.
CommandOutcome dispatch(std::span<const std::string> args);

// Runs the program for `argv` and returns the process exit status: an error is printed as
// "moltravine: <message>" on standard error with status 1.
int run_program(int argc, char** argv);

// The same for a system that hands the program its whole command line as UTF-16 text: split by
// `split_command_line` (`executable_path` names the program when the line is empty), every word
// converted to UTF-8 before any command runs. A word holding an unpaired surrogate fails with
// "moltravine: argument N is not valid Unicode text" (N counted from 1 after the program name;
// "the program name is not valid Unicode text" for the name) and status 1.
int run_program(std::u16string_view command_line, std::u16string_view executable_path);

}  // namespace moltravine::tools
