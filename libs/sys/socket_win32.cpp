#include "sys/socket.hpp"

#include "sys/internal/win32.hpp"

// Windows side, first step: connections are refused with a clear message until the Windows
// Sockets side is written.

namespace moltravine::sys {
namespace {

SocketError unsupported() { return SocketError{0, "network connections are not supported on Windows yet", false}; }

}  // namespace

std::expected<std::vector<SocketAddress>, SocketError> resolve_host(const std::string&, uint16_t) {
  return std::unexpected(unsupported());
}

Socket& Socket::operator=(Socket&& other) noexcept {
  fd_ = std::exchange(other.fd_, -1);
  return *this;
}

Socket::~Socket() = default;
void Socket::close() { fd_ = -1; }

std::expected<Socket, SocketError> Socket::connect(const SocketAddress&, int64_t) { return std::unexpected(unsupported()); }
std::expected<bool, SocketError> Socket::wait_readable(int64_t) const { return std::unexpected(unsupported()); }
std::expected<bool, SocketError> Socket::wait_writable(int64_t) const { return std::unexpected(unsupported()); }
std::expected<size_t, SocketError> Socket::receive(std::span<uint8_t>) const { return std::unexpected(unsupported()); }
std::expected<size_t, SocketError> Socket::send(std::span<const uint8_t>) const { return std::unexpected(unsupported()); }

std::expected<TestListener, SocketError> listen_loopback_for_testing() { return std::unexpected(unsupported()); }
std::expected<Socket, SocketError> accept_for_testing(const Socket&, int64_t) { return std::unexpected(unsupported()); }

}  // namespace moltravine::sys
