#pragma once
// The AES-NI and PCLMULQDQ kernels behind the AES-GCM keys; not for use outside the crypto
// library. Each needs the processor features named; the callers check them once, at key creation.

#include <cstddef>
#include <cstdint>

#include "crypto/aead.hpp"

namespace moltravine::crypto::detail {

// AES-NI: encrypts `count` 16-byte blocks in place with `rounds + 1` round keys.
void aesni_encrypt(const AesBlock* round_keys, size_t rounds, uint8_t* blocks, size_t count);

// AES-NI counter mode: XORs `size` bytes of `data` with the encryptions of the counter blocks
// nonce || BE32(first_counter), nonce || BE32(first_counter + 1), …
void aesni_ctr32_xor(const AesBlock* round_keys, size_t rounds, const uint8_t nonce[12], uint32_t first_counter,
                     uint8_t* data, size_t size);

// PCLMULQDQ with SSSE3: H^1 … H^8 in the reflected form, from H in that form.
void clmul_h_powers(const AesBlock& h_reflected, std::array<AesBlock, 8>& powers);

// PCLMULQDQ with SSSE3: absorbs `size` bytes (the last block zero-padded) into the accumulator,
// which is in normal GCM byte order. `powers` may be null, and then every block is multiplied
// by `h_reflected` on its own.
void clmul_ghash(const AesBlock& h_reflected, const std::array<AesBlock, 8>* powers, uint8_t accumulator[16],
                 const uint8_t* data, size_t size);

}  // namespace moltravine::crypto::detail
