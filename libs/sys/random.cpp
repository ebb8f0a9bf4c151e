/*
 * Fills the buffer with getrandom, looping because a call may return fewer bytes than asked or be
 * interrupted; any other error zeroes the whole buffer and reports RandomFailure.
 */
#include "sys/random.hpp"

#include <cerrno>
#include <sys/random.h>

#include <algorithm>

namespace moltravine::sys {

std::expected<void, RandomFailure> fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fill(out.begin(), out.end(), uint8_t{0});
      return std::unexpected(RandomFailure{});
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace moltravine::sys
