#pragma once
// Internal to the platform layer: the size of a directory lister's read buffer.

#include <cstddef>

namespace moltravine::sys::detail {

// Large enough that a directory of a few hundred entries is read in one call.
inline constexpr size_t kListingBufferBytes = 64 * 1024;

}  // namespace moltravine::sys::detail
