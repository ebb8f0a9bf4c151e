#pragma once
// Command lines for starting programs on Windows, where a child receives one line of text and
// its C runtime splits it back into arguments, or, for a batch file, the command interpreter
// reads it first.
//
// For a program, each argument is written so that the runtime's rules give it back unchanged:
// an argument that is empty or holds a blank, tab, line feed or vertical tab is put in quotes; a
// quote is escaped with a backslash; backslashes are doubled where a quote follows them (one
// that is escaped, or the closing one) and left alone elsewhere. The program path itself is read
// by a simpler rule (quotes group, nothing escapes), so it is always quoted and must hold no quote.
//
// A batch file runs as `"{interpreter}" /d /e:on /v:off /s /c ""{batch}" {arguments}"`: no
// AutoRun commands, command extensions on, no delayed expansion, and /s so the interpreter drops
// exactly the outer pair of quotes. Inside quotes the interpreter takes & | < > ^ ( ) , ; = and
// blanks literally, but it has no escape for a quote, a percent sign (it expands variables even
// inside quotes), a line break or NUL: arguments or a batch path holding one of those are
// refused. An argument of letters, digits and - _ . : \ / + alone is written bare; any other is
// quoted, with a trailing run of backslashes doubled so a program the batch file hands it to
// does not read the closing quote as escaped.
//
// Texts are UTF-8 here; the caller converts the line to UTF-16.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace moltravine::sys::internal {

// True when `program` names a batch file: its last path component, without the trailing dots
// and blanks the system drops from file names, ends in ".bat" or ".cmd" in any letter case.
bool is_batch_file(std::string_view program);

// The command line for `program` with `arguments`; nothing when the program path holds a quote
// or a NUL, or an argument holds a NUL.
std::optional<std::string> program_command_line(std::string_view program, std::span<const std::string> arguments);

// The command line for the command interpreter at `interpreter` running `batch` with
// `arguments`; nothing when they cannot be quoted safely for it (see above).
std::optional<std::string> batch_command_line(std::string_view interpreter, std::string_view batch,
                                              std::span<const std::string> arguments);

}  // namespace moltravine::sys::internal
