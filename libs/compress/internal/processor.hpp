#pragma once
// The processor features the compress kernels choose by, each named once over
// `sys::cpu_features()`. Every kernel is chosen once, into a function pointer, by one of these.

#include "sys/cpu_features.hpp"

namespace moltravine::compress::detail {

// Carry-less multiply: CRC-32 by folding.
inline bool hw_clmul_capable() { return sys::cpu_features().pclmulqdq; }
// SSSE3: Adler-32 sixteen bytes at a time.
inline bool hw_ssse3_capable() { return sys::cpu_features().ssse3; }
// BMI2: the inflate fast loop's shifts without flags.
inline bool hw_bmi2_capable() { return sys::cpu_features().bmi2; }

}  // namespace moltravine::compress::detail
