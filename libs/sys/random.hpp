#pragma once
// The system's random-number generator.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace moltravine::sys {

// The generator's one failure. Its text names the system call of the Windows layer on every
// platform, so a user's report reads the same wherever it was made.
struct RandomFailure {
  static constexpr std::string_view kMessage = "ProcessPrng failed";
  std::string_view message() const { return kMessage; }
};

// Fills `out` with random bytes from the kernel, or fails when the kernel's generator reports an
// error (a kernel without one, a sandbox that forbids it). On failure `out` is all zeros: a
// caller never goes on with bytes that are only partly random.
[[nodiscard]] std::expected<void, RandomFailure> fill_random(std::span<uint8_t> out);

}  // namespace moltravine::sys
