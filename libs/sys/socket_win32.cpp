#include "sys/socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "sys/internal/windows_text.hpp"

#include "sys/internal/socket_addresses.hpp"

namespace moltravine::sys {
namespace {

SocketError os_error(int code) {
  return SocketError{code, internal::windows_error_message(static_cast<unsigned long>(code)), code == WSAEWOULDBLOCK};
}

SocketError last_socket_error() { return os_error(WSAGetLastError()); }

// Windows Sockets needs one start per process before its first call; it is never cleaned up,
// since sockets may live until the process ends.
std::expected<void, SocketError> start_sockets() {
  static const int started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return std::unexpected(os_error(started));
  return {};
}

SOCKET as_socket(intptr_t fd) { return static_cast<SOCKET>(fd); }

timeval timeout_of(int64_t ms) {
  ms = std::clamp<int64_t>(ms, 0, 2'000'000'000);
  return timeval{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
}

// One socket in a select set has none of the set-size limits; the connect wait also watches
// the error set, where a refused non-blocking connect is reported.
std::expected<bool, SocketError> wait_for(intptr_t fd, bool write, int64_t timeout_ms) {
  fd_set ready, failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(as_socket(fd), &ready);
  FD_SET(as_socket(fd), &failed);
  timeval timeout = timeout_of(timeout_ms);
  const int rc = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &timeout);
  if (rc == SOCKET_ERROR) return std::unexpected(last_socket_error());
  return rc > 0;
}

// A stream socket of `family`, not inherited by child processes and not blocking.
std::expected<SOCKET, SocketError> open_socket(int family) {
  if (auto started = start_sockets(); !started) return std::unexpected(started.error());
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(last_socket_error());
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    SocketError error = last_socket_error();
    ::closesocket(s);
    return std::unexpected(error);
  }
  return s;
}

int clamp_length(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

}  // namespace

std::expected<std::vector<SocketAddress>, SocketError> resolve_host(const std::string& host, uint16_t port) {
  if (auto started = start_sockets(); !started) return std::unexpected(started.error());
  auto wide_host = internal::to_wide(host);
  if (!wide_host) return std::unexpected(SocketError{0, "host name is not valid UTF-8", false});
  const std::wstring service = std::to_wstring(port);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  const int rc = ::GetAddrInfoW(wide_host->c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return std::unexpected(os_error(rc));
  std::vector<SocketAddress> out = detail::stream_addresses(list);
  ::FreeAddrInfoW(list);
  return out;
}

void Socket::close() {
  if (fd_ != -1) ::closesocket(as_socket(std::exchange(fd_, -1)));
}

std::expected<Socket, SocketError> Socket::connect(const SocketAddress& address, int64_t timeout_ms) {
  auto opened = open_socket(address.is_ipv6() ? AF_INET6 : AF_INET);
  if (!opened) return std::unexpected(opened.error());
  Socket s(static_cast<intptr_t>(*opened));
  if (::connect(*opened, reinterpret_cast<const sockaddr*>(address.data()), static_cast<int>(address.size())) != 0) {
    const int code = WSAGetLastError();
    if (code != WSAEWOULDBLOCK) return std::unexpected(os_error(code));
    auto ready = wait_for(s.fd_, true, timeout_ms);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(SocketError{0, "connection timed out", false});
    int error = 0;
    int len = sizeof error;
    if (::getsockopt(*opened, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0)
      return std::unexpected(last_socket_error());
    if (error != 0) return std::unexpected(os_error(error));
  }
  BOOL one = TRUE;
  (void)::setsockopt(*opened, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

std::expected<bool, SocketError> Socket::wait_readable(int64_t timeout_ms) const { return wait_for(fd_, false, timeout_ms); }

std::expected<bool, SocketError> Socket::wait_writable(int64_t timeout_ms) const { return wait_for(fd_, true, timeout_ms); }

std::expected<size_t, SocketError> Socket::receive(std::span<uint8_t> buffer) const {
  const int n = ::recv(as_socket(fd_), reinterpret_cast<char*>(buffer.data()), clamp_length(buffer.size()), 0);
  if (n >= 0) return static_cast<size_t>(n);
  const int code = WSAGetLastError();
  // A socket shut down for receiving has reached its end.
  if (code == WSAESHUTDOWN) return 0;
  return std::unexpected(os_error(code));
}

std::expected<size_t, SocketError> Socket::send(std::span<const uint8_t> bytes) const {
  const int n = ::send(as_socket(fd_), reinterpret_cast<const char*>(bytes.data()), clamp_length(bytes.size()), 0);
  if (n >= 0) return static_cast<size_t>(n);
  return std::unexpected(last_socket_error());
}

std::expected<void, SocketError> Socket::shut_down_sending() const {
  if (::shutdown(as_socket(fd_), SD_SEND) != 0) return std::unexpected(last_socket_error());
  return {};
}

std::expected<TestListener, SocketError> listen_loopback_for_testing() {
  auto opened = open_socket(AF_INET);
  if (!opened) return std::unexpected(opened.error());
  Socket s(static_cast<intptr_t>(*opened));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(*opened, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(*opened, 64) != 0)
    return std::unexpected(last_socket_error());
  int len = sizeof a;
  if (::getsockname(*opened, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::unexpected(last_socket_error());
  return TestListener{std::move(s), ntohs(a.sin_port)};
}

std::expected<Socket, SocketError> accept_for_testing(const Socket& listener, int64_t timeout_ms) {
  auto ready = listener.wait_readable(timeout_ms);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected(SocketError{0, "no connection arrived", false});
  // An accepted socket takes the listener's non-blocking mode; inheritance is switched off here.
  SOCKET s = ::accept(as_socket(listener.fd_), nullptr, nullptr);
  if (s == INVALID_SOCKET) return std::unexpected(last_socket_error());
  Socket accepted(static_cast<intptr_t>(s));
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return accepted;
}

}  // namespace moltravine::sys
