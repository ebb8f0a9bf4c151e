#include "crypto/ct_mask.hpp"

namespace moltravine::crypto::detail {

bool declassify_mask(uint64_t mask) {
  // The conditional store to a volatile cannot be turned into a flag computation, so the test
  // of the mask stays here, where the constant-time check expects it, and the returned value
  // comes from memory written with constants.
  volatile bool answer = false;
  if (mask != 0) answer = true;
  return answer;
}

}  // namespace moltravine::crypto::detail

namespace moltravine::crypto {

namespace {

bool folded_difference_is_zero(uint64_t difference) { return detail::declassify_mask(detail::mask_if_zero(difference)); }

}  // namespace

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint64_t difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<uint64_t>(a[i] ^ b[i]);
  return folded_difference_is_zero(difference);
}

bool constant_time_all_zero(std::span<const uint8_t> bytes) {
  uint64_t any = 0;
  for (uint8_t b : bytes) any |= b;
  return folded_difference_is_zero(any);
}

}  // namespace moltravine::crypto
