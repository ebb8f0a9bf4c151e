/*
 * Implements the socket layer on POSIX. Every descriptor is made with SOCK_NONBLOCK and
 * SOCK_CLOEXEC, so connect waits through wait_for (poll) up to its limit while receive and send
 * return at once. Each failing call goes through os_error, which turns errno into a SocketError
 * and marks EAGAIN as would_block. The test listener and accept reach the private descriptor as
 * friends of Socket.
 */
#include "sys/socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sys/internal/socket_addresses.hpp"

namespace moltravine::sys {
namespace {

SocketError os_error(int code) {
  // Finding nothing to do is the expected answer of a non-blocking call (a pooled connection's
  // liveness check gives it every time): no system text is looked up, and the short text needs
  // no allocation.
  if (code == EAGAIN || code == EWOULDBLOCK) return SocketError{code, "would block", true};
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  return SocketError{code, text, code == EAGAIN || code == EWOULDBLOCK};
}

// poll takes an int count of milliseconds. A negative limit becomes 0, so poll returns at once
// instead of waiting forever. Anything above 2,000,000,000 ms (about 23 days) is capped so the
// cast cannot overflow.
int clamp_timeout(int64_t ms) {
  if (ms < 0) return 0;
  if (ms > 2'000'000'000) return 2'000'000'000;
  return static_cast<int>(ms);
}

// Gives true when poll reports the descriptor ready for `events` (or reports an error or hangup on
// it) and false when the limit passes first; EINTR starts poll again with the same limit.
std::expected<bool, SocketError> wait_for(intptr_t fd, short events, int64_t timeout_ms) {
  pollfd p{static_cast<int>(fd), events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, clamp_timeout(timeout_ms));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

}  // namespace

std::expected<std::vector<SocketAddress>, SocketError> resolve_host(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM puts the real cause in errno. Other resolver codes carry gai_strerror's text with
    // code 0, so message() shows that text alone.
    if (rc == EAI_SYSTEM) return std::unexpected(os_error(errno));
    return std::unexpected(SocketError{0, ::gai_strerror(rc), false});
  }
  // The addresses are copied into SocketAddress values, which hold their own bytes, before
  // freeaddrinfo releases the list.
  std::vector<SocketAddress> out = detail::stream_addresses(list);
  ::freeaddrinfo(list);
  return out;
}

void Socket::close() {
  // std::exchange marks the socket closed before ::close runs, so a second close, or the
  // destructor after it, does nothing.
  if (fd_ >= 0) ::close(static_cast<int>(std::exchange(fd_, -1)));
}

std::expected<Socket, SocketError> Socket::connect(const SocketAddress& address, int64_t timeout_ms) {
  int family = address.is_ipv6() ? AF_INET6 : AF_INET;
  // Wrapping the descriptor in a Socket at once means every early error return below closes it
  // through the destructor.
  Socket s(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.fd_ < 0) return std::unexpected(os_error(errno));
  int rc = ::connect(static_cast<int>(s.fd_), reinterpret_cast<const sockaddr*>(address.data()), address.size());
  // On a non-blocking socket, connect normally answers EINPROGRESS. After EINTR the connect also
  // goes on in the background, so both cases go on to the wait for writability.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_error(errno));
  if (rc != 0) {
    auto ready = wait_for(s.fd_, POLLOUT, timeout_ms);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(SocketError{0, "connection timed out", false});
    int error = 0;
    socklen_t len = sizeof error;
    // Writability only says the attempt has ended; SO_ERROR holds its result, for example
    // ECONNREFUSED for a port nobody listens on, and that code becomes the SocketError.
    if (::getsockopt(static_cast<int>(s.fd_), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return std::unexpected(os_error(errno));
    if (error != 0) return std::unexpected(os_error(error));
  }
  int one = 1;
  (void)::setsockopt(static_cast<int>(s.fd_), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

std::expected<bool, SocketError> Socket::wait_readable(int64_t timeout_ms) const { return wait_for(fd_, POLLIN, timeout_ms); }

std::expected<bool, SocketError> Socket::wait_writable(int64_t timeout_ms) const { return wait_for(fd_, POLLOUT, timeout_ms); }

std::expected<size_t, SocketError> Socket::receive(std::span<uint8_t> buffer) const {
  for (;;) {
    // MSG_DONTWAIT keeps the call from blocking; an empty receive queue gives EAGAIN, which
    // os_error marks would_block.
    ssize_t n = ::recv(static_cast<int>(fd_), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // ESHUTDOWN counts as the end of the stream, the same as a return of 0.
    if (errno == ESHUTDOWN) return 0;
    return std::unexpected(os_error(errno));
  }
}

std::expected<size_t, SocketError> Socket::send(std::span<const uint8_t> bytes) const {
  for (;;) {
    // MSG_NOSIGNAL makes a send to a peer that went away fail with EPIPE instead of raising
    // SIGPIPE.
    ssize_t n = ::send(static_cast<int>(fd_), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(os_error(errno));
  }
}

std::expected<void, SocketError> Socket::shut_down_sending() const {
  if (::shutdown(static_cast<int>(fd_), SHUT_WR) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<TestListener, SocketError> listen_loopback_for_testing() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.fd_ < 0) return std::unexpected(os_error(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = static_cast<int>(s.fd_);
  // The zeroed sin_port (port 0) lets the system pick a free port; getsockname then reads back
  // which one it chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0)
    return std::unexpected(os_error(errno));
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::unexpected(os_error(errno));
  return TestListener{std::move(s), ntohs(a.sin_port)};
}

std::expected<Socket, SocketError> accept_for_testing(const Socket& listener, int64_t timeout_ms) {
  auto ready = listener.wait_readable(timeout_ms);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected(SocketError{0, "no connection arrived", false});
  // accept4 gives the new socket the same non-blocking and close-on-exec flags as every other
  // socket here, in the same call.
  int fd = ::accept4(static_cast<int>(listener.fd_), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return Socket(fd);
}

}  // namespace moltravine::sys
