#pragma once
// Internal to the platform layer: a `FileStatus` from the system's status record, shared by the
// single-file calls and the directory listings.

#include <sys/stat.h>

#include "sys/files.hpp"

namespace moltravine::sys::detail {

FileStatus status_of(const struct stat& st);

}  // namespace moltravine::sys::detail
