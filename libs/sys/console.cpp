#include "sys/console.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace moltravine::sys {

std::expected<void, std::string> write_stream(Stream stream, std::string_view bytes) {
  int fd = stream == Stream::Output ? STDOUT_FILENO : STDERR_FILENO;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) return {};  // never opened: the bytes have nowhere to go
      return std::unexpected(std::string(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, std::string> standard_output_writable() {
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0) return std::unexpected(std::string(std::strerror(errno)));
  if ((flags & O_ACCMODE) == O_RDONLY) return std::unexpected(std::string(std::strerror(EBADF)));
  return {};
}

std::expected<size_t, std::string> read_standard_input_some(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EBADF) return 0;
    return std::unexpected(std::string(std::strerror(errno)));
  }
}

std::expected<std::string, std::string> read_standard_input(size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF) return out;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > max_bytes) return std::unexpected(std::string("input exceeds its limit"));
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace moltravine::sys
