#pragma once
// Internal to the platform layer: one read from the current position of an open file or pipe.

#include <cstddef>
#include <expected>
#include <span>

#include "sys/files.hpp"

namespace moltravine::sys::detail {

// Reads what the next call gives, at most `buffer.size()` bytes; 0 at the end (of a file, or of
// a pipe whose writers are gone). An interrupted call is made again.
std::expected<size_t, FileError> read_next(const FileHandle& file, std::span<char> buffer);

}  // namespace moltravine::sys::detail
