#pragma once
// The processor features the BC7 search chooses by, each named once over `sys::cpu_features()`.
// Every kernel is chosen once, into a function pointer, by one of these; all builds choose the
// same bytes.

#include "sys/cpu_features.hpp"

namespace moltravine::bc::detail {

// AVX2: the endpoint fit eight lanes at a time.
inline bool hw_avx2_capable() { return sys::cpu_features().avx2; }
// AVX-512: the endpoint fit sixteen lanes at a time.
inline bool hw_avx512_capable() { return sys::cpu_features().avx512; }

}  // namespace moltravine::bc::detail
