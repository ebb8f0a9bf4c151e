#pragma once
// The processor features the crypto kernels choose by, each named once over
// `sys::cpu_features()`. Every kernel is chosen once, into a function pointer or a key's
// schedule, by one of these.

#include "sys/cpu_features.hpp"

namespace moltravine::crypto::detail {

// AES-NI rounds.
inline bool hw_aes_capable() { return sys::cpu_features().aesni; }
// GHASH by carry-less multiplication (PCLMULQDQ), with SSSE3 byte shuffles.
inline bool hw_clmul_ghash_capable() {
  const auto& cpu = sys::cpu_features();
  return cpu.pclmulqdq && cpu.ssse3;
}
// SHA-256 by the SHA extensions, which the kernel pairs with SSSE3 and SSE4.1 shuffles.
inline bool hw_sha_capable() {
  const auto& cpu = sys::cpu_features();
  return cpu.sha && cpu.sse41 && cpu.ssse3;
}
// BMI2: SHA-512's rotates without flags.
inline bool hw_bmi2_capable() { return sys::cpu_features().bmi2; }
// AVX2: ChaCha20 eight blocks and Poly1305 four blocks at a time.
inline bool hw_avx2_capable() { return sys::cpu_features().avx2; }
// AVX-512: ChaCha20 sixteen blocks and Poly1305 eight blocks at a time.
inline bool hw_avx512_capable() { return sys::cpu_features().avx512; }
// BMI2's flag-preserving wide multiply with ADX's two carry chains: the P-256 and P-384 field
// multiplications.
inline bool hw_wide_multiply_capable() {
  const auto& cpu = sys::cpu_features();
  return cpu.bmi2 && cpu.adx;
}

}  // namespace moltravine::crypto::detail
