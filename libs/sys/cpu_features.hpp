#pragma once
// The processor features the cipher and hash kernels choose between, detected once per process.
//
// Only x86-64 is probed; on any other processor every flag is false and callers take their
// portable paths.

namespace moltravine::sys {

struct CpuFeatures {
  bool ssse3 = false;
  bool sse41 = false;
  bool aesni = false;
  bool pclmulqdq = false;
  bool sha = false;   // SHA-1/SHA-256 extensions
  bool bmi2 = false;  // three-operand rotates and shifts, flag-preserving wide multiply
  bool avx2 = false;  // only when the operating system also saves the YMM registers
  bool adx = false;   // additions along two independent carry chains
  // AVX-512 foundation with its doubleword/quadword, byte/word and 128/256-bit forms, only when
  // the operating system also saves the mask and ZMM registers.
  bool avx512 = false;
};

// The features of this processor, probed on the first call and cached for the process.
const CpuFeatures& cpu_features();

}  // namespace moltravine::sys
