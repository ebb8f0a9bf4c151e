#pragma once
// Standard output and standard error.
//
// Writes loop over partial writes and EINTR. A closed or missing descriptor is not fatal: with
// SIGPIPE ignored (see `start_process`), writing to a closed pipe fails with an error instead of
// killing the process, and a descriptor that was never open discards what is written.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace moltravine::sys {

enum class Stream { Output, Error };

// Writes all of `bytes`; on failure returns the system's reason as text.
std::expected<void, std::string> write_stream(Stream stream, std::string_view bytes);

// Succeeds when standard output can take writes; otherwise the system's text for a write there
// ("Bad file descriptor" when it is closed or open for reading only). `write_stream` drops such
// writes silently, which suits a report nobody asked to keep but not a protocol's answers.
std::expected<void, std::string> standard_output_writable();

// Reads what standard input has, up to `buffer.size()` bytes: how many (0 at its end; also 0
// when there is no standard input at all), or the system's reason for a failed read.
std::expected<size_t, std::string> read_standard_input_some(std::span<char> buffer);

// Reads standard input up to end of file, at most `max_bytes`; fails past that.
std::expected<std::string, std::string> read_standard_input(size_t max_bytes);

}  // namespace moltravine::sys
