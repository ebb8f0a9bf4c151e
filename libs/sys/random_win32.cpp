#include "sys/random.hpp"

#include <algorithm>

#include "sys/internal/win32.hpp"

// NTSTATUS, which the header of the random-number call uses, comes with the native API types.
#include <winternl.h>
#include <bcrypt.h>

namespace moltravine::sys {

std::expected<void, RandomFailure> fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(out.size() - done, 1u << 30));
    if (BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      std::fill(out.begin(), out.end(), uint8_t{0});
      return std::unexpected(RandomFailure{});
    }
    done += chunk;
  }
  return {};
}

}  // namespace moltravine::sys
