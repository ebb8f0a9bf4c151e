#pragma once
// The SHA-256 block compressors behind `Sha256`; not for use outside the crypto library.
// Both compress `count` consecutive 64-byte blocks into `state` and give identical results.

#include <cstddef>
#include <cstdint>

namespace moltravine::crypto::detail {

void sha256_compress_portable(uint32_t state[8], const uint8_t* blocks, size_t count);
// Needs the SHA extensions with SSSE3 and SSE4.1; the caller checks the processor.
void sha256_compress_shani(uint32_t state[8], const uint8_t* blocks, size_t count);

}  // namespace moltravine::crypto::detail
