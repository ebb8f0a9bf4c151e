#pragma once
// The portable checksum kernels behind `crc32_update` and `adler32_update`, which pick a faster
// kernel when the processor has one. Exposed so that tests can hold every kernel to the same
// answers; other code calls the functions of checksum.hpp.

#include <cstdint>
#include <span>

namespace moltravine::compress {

// Slicing-by-8 tables.
std::uint32_t crc32_update_portable(std::uint32_t crc, std::span<const std::uint8_t> bytes);
// Scalar sums, reduced every 5552 bytes.
std::uint32_t adler32_update_portable(std::uint32_t adler, std::span<const std::uint8_t> bytes);

}  // namespace moltravine::compress
