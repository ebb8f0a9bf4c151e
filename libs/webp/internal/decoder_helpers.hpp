#pragma once
// Helpers shared by the parts of the WebP decoder: error constructors, saturating arithmetic and
// allocations that are charged to the working-memory budget before they happen.

#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <utility>
#include <stdexcept>
#include <vector>

#include "webp/webp.hpp"

namespace moltravine::webp::detail {


inline std::unexpected<WebpError> fail(WebpErrorKind kind, std::string_view reason = {}) {
  return std::unexpected(WebpError{kind, reason});
}
inline std::unexpected<WebpError> lossless_error(std::string_view reason) { return fail(WebpErrorKind::Lossless, reason); }
inline std::unexpected<WebpError> lossy_error(std::string_view reason) { return fail(WebpErrorKind::Lossy, reason); }
inline std::unexpected<WebpError> container_error(std::string_view reason) { return fail(WebpErrorKind::Container, reason); }
inline std::unexpected<WebpError> budget_error(std::string_view name) { return fail(WebpErrorKind::Budget, name); }

inline std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

inline void spend(std::uint64_t& units, std::uint64_t cost) { units = units > cost ? units - cost : 0; }

// Charges `bytes`, then makes room for `count` elements (length unchanged).
template <typename T, typename A>
std::expected<void, WebpError> reserve_charged(std::vector<T, A>& v, std::uint64_t count, std::uint64_t bytes,
                                               WorkBudget& budget) {
  if (auto r = budget.charge(bytes); !r) return r;
  try {
    if (count > v.max_size()) return fail(WebpErrorKind::Allocation);
    v.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    return fail(WebpErrorKind::Allocation);
  } catch (const std::length_error&) {
    return fail(WebpErrorKind::Allocation);
  }
  return {};
}

// Charges `bytes`, then sets the length to `count` zero elements.
template <typename T>
std::expected<void, WebpError> zeroed_charged(std::vector<T>& v, std::uint64_t count, std::uint64_t bytes,
                                              WorkBudget& budget) {
  if (auto r = budget.charge(bytes); !r) return r;
  try {
    if (count > v.max_size()) return fail(WebpErrorKind::Allocation);
    v.assign(static_cast<size_t>(count), T{});
  } catch (const std::bad_alloc&) {
    return fail(WebpErrorKind::Allocation);
  } catch (const std::length_error&) {
    return fail(WebpErrorKind::Allocation);
  }
  return {};
}

}  // namespace moltravine::webp::detail
