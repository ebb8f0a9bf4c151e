#include "sys/cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace moltravine::sys {
namespace {

CpuFeatures probe() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d) == 0) return f;
  unsigned max_leaf = a;
  if (max_leaf < 1) return f;
  __cpuid(1, a, b, c, d);
  f.ssse3 = (c >> 9) & 1;
  f.sse41 = (c >> 19) & 1;
  f.aesni = (c >> 25) & 1;
  f.pclmulqdq = (c >> 1) & 1;
  bool osxsave = (c >> 27) & 1;
  bool avx = (c >> 28) & 1;
  bool ymm_saved = false;
  bool zmm_saved = false;
  if (osxsave && avx) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    ymm_saved = (lo & 0x6) == 0x6;
    zmm_saved = (lo & 0xE6) == 0xE6;  // also the opmask and both halves of the upper ZMM state
  }
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    f.sha = (b >> 29) & 1;
    f.bmi2 = (b >> 8) & 1;
    f.adx = (b >> 19) & 1;
    f.avx2 = ymm_saved && ((b >> 5) & 1);
    const unsigned avx512_bits = 1u << 16 | 1u << 17 | 1u << 30 | 1u << 31;  // F, DQ, BW, VL
    f.avx512 = f.avx2 && zmm_saved && (b & avx512_bits) == avx512_bits;
  }
#endif
  return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = probe();
  return features;
}

}  // namespace moltravine::sys
