#pragma once
// The curve operations of "crypto/ec.hpp" built with each Montgomery multiplication kernel; not
// for use outside the crypto library. The public functions run the build that
// `hw_wide_multiply_capable()` chose once for this processor.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "crypto/ec.hpp"

namespace moltravine::crypto::detail {

// The two builds of the field and order multiplication: portable code, and one with the
// flag-preserving wide multiply (BMI2) and the two carry chains (ADX) of x86-64 processors. Both
// run the same operand-scanning rounds and give the same limbs.
enum class EcKernel { Portable, WideMultiply };

// The operations on curves of K limbs that multiply, all built with one kernel.
template <std::size_t K>
struct EcOperations {
  Limbs<K> (*mont_mul)(const MontgomeryModulus& m, const Limbs<K>& a, const Limbs<K>& b);
  ProjectivePoint<K> (*point_add)(const CurveContext<K>& curve, const ProjectivePoint<K>& p,
                                  const ProjectivePoint<K>& q);
  ProjectivePoint<K> (*scalar_mul)(const CurveContext<K>& curve, const ProjectivePoint<K>& p,
                                   std::span<const uint8_t, 8 * K> scalar);
  std::optional<AffinePoint<K>> (*to_affine)(const CurveContext<K>& curve, const ProjectivePoint<K>& p);
  bool (*ecdsa_verify)(const CurveContext<K>& curve, const ProjectivePoint<K>& q, std::span<const uint8_t> r,
                       std::span<const uint8_t> s, std::span<const uint8_t> digest);
};

// Tests only: the operations built with `kernel` rather than the processor's choice, so that one
// machine checks both kernels against each other. The wide-multiply build executes BMI2 and ADX
// instructions whatever the feature probe says: only for processors that have them.
template <std::size_t K>
const EcOperations<K>& ec_operations_for_testing(EcKernel kernel);

}  // namespace moltravine::crypto::detail
