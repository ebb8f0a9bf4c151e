#pragma once
// The ChaCha20 keystream and Poly1305 kernels behind the ChaCha20-Poly1305 of "crypto/aead.hpp";
// not for use outside the crypto library. Each kernel exists in a portable build and in builds for
// AVX2 and AVX-512 ("internal/chacha_lanes.hpp" compiled once per instruction set); every build
// gives the same bytes. The AEAD runs the pair that `hw_avx512_capable()` or `hw_avx2_capable()`
// chose once for this processor.
//
// None of them branches on or indexes memory by key, keystream, accumulator or data bytes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "crypto/aead.hpp"

namespace moltravine::crypto::detail {

// XORs the keystream blocks for the counters state[12], state[12] + 1, … into `data`, whose size
// is a multiple of 64, and advances state[12] past them. The other 15 words are the block
// function's input state (constants, key, nonce).
using ChaChaXorBlocks = void (*)(uint32_t state[16], uint8_t* data, size_t size);
void chacha20_xor_blocks_portable(uint32_t state[16], uint8_t* data, size_t size);
// Sixteen blocks per step in 512-bit vectors; needs AVX-512 (built on x86-64 only, as all below).
void chacha20_xor_blocks_avx512(uint32_t state[16], uint8_t* data, size_t size);
// Eight blocks per step in 256-bit vectors; needs AVX2.
void chacha20_xor_blocks_avx2(uint32_t state[16], uint8_t* data, size_t size);

// Poly1305 in radix 2^64: h = h[0] + h[1]·2^64 + h[2]·2^128, kept below 5·2^128 (partly
// reduced modulo 2^130 - 5), and the clamped multiplier r = r[0] + r[1]·2^64.
struct Poly1305State {
  uint64_t h[3] = {};
  uint64_t r[2] = {};
};

// Absorbs `count` full 16-byte blocks at `blocks`, each with 2^128 added:
// h = (h + block + 2^128) · r mod 2^130 - 5, block after block.
using Poly1305Absorb = void (*)(Poly1305State& state, const uint8_t* blocks, size_t count);
void poly1305_absorb_portable(Poly1305State& state, const uint8_t* blocks, size_t count);
// Eight blocks per step (one per 64-bit lane of 512-bit vectors, radix 2^26); needs AVX-512.
void poly1305_absorb_avx512(Poly1305State& state, const uint8_t* blocks, size_t count);
// Four blocks per step (one per 64-bit lane of 256-bit vectors, radix 2^26); needs AVX2.
void poly1305_absorb_avx2(Poly1305State& state, const uint8_t* blocks, size_t count);

// r^1 … r^count, fully reduced modulo 2^130 - 5, each as five 26-bit limbs (low limb first):
// the multipliers of the vector kernels, whose lanes step count blocks at a time.
void poly1305_powers(const Poly1305State& state, uint64_t (*limbs)[5], int count);

// The kernel builds, for choosing one explicitly.
enum class ChaChaKernel { Portable, Avx2, Avx512 };

// Tests only: the general-length seal and open (as in "crypto/internal/aead.hpp") run with the
// kernels of `kernel` rather than the processor's choice, so that one machine checks every build
// against the others and against known answers. The AVX2 and AVX-512 builds execute those
// instructions whatever the feature probe says: only for processors that have them.
std::expected<AeadTag, AeadError> chacha20_poly1305_seal_for_testing(ChaChaKernel kernel, ChaChaKey key,
                                                                     AeadNonce nonce, std::span<const uint8_t> aad,
                                                                     std::span<uint8_t> data);
std::expected<void, AeadError> chacha20_poly1305_open_for_testing(ChaChaKernel kernel, ChaChaKey key, AeadNonce nonce,
                                                                  std::span<const uint8_t> aad, std::span<uint8_t> data,
                                                                  std::span<const uint8_t, 16> tag);

}  // namespace moltravine::crypto::detail
