#pragma once
// The program's environment variables, read as the system keeps them.
//
// POSIX keeps values as bytes and they come back unchanged; callers that need text check that it
// is UTF-8. Windows keeps them as UTF-16: they are read through the wide-character interface and
// handed over as UTF-8, so a value in any script (a folder named in Greek, a user name in
// Japanese) arrives whole, where the C runtime's narrow `getenv` would give the ANSI code page's
// lossy reading. A value holding an unpaired surrogate keeps it in the three-byte form it would
// have if surrogates were characters: never valid UTF-8, so a caller that checks for text refuses
// it rather than reading a different value.

#include <optional>
#include <string>

namespace moltravine::sys {

// The value of the environment variable `name`, or none when it is not set (an empty value is
// set). A name that is not valid UTF-8 is never set on Windows.
std::optional<std::string> environment_variable(const std::string& name);

// The value of `name` when it is set and is UTF-8 text (possibly empty); settings that must be
// text treat anything else as unset.
std::optional<std::string> environment_text(const std::string& name);

}  // namespace moltravine::sys
