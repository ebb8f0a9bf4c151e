#include "sys/socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace moltravine::sys {
namespace {

SocketError os_error(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  return SocketError{code, text, code == EAGAIN || code == EWOULDBLOCK};
}

int clamp_timeout(int64_t ms) {
  if (ms < 0) return 0;
  if (ms > 2'000'000'000) return 2'000'000'000;
  return static_cast<int>(ms);
}

std::expected<bool, SocketError> wait_for(int fd, short events, int64_t timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = ::poll(&p, 1, clamp_timeout(timeout_ms));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

}  // namespace

std::string SocketError::message() const {
  if (code == 0) return text;
  return text + " (os error " + std::to_string(code) + ")";
}

SocketAddress SocketAddress::from_bytes(const void* data, uint32_t length) {
  SocketAddress a;
  a.length_ = std::min<uint32_t>(length, static_cast<uint32_t>(a.storage_.size()));
  std::memcpy(a.storage_.data(), data, a.length_);
  return a;
}

std::optional<SocketAddress> SocketAddress::from_ip_literal(std::string_view host, uint16_t port) {
  std::string text(host);
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return from_bytes(&v4, sizeof v4);
  }
  sockaddr_in6 v6{};
  std::string address = text;
  uint32_t scope = 0;
  if (auto percent = text.find('%'); percent != std::string::npos) {
    address = text.substr(0, percent);
    std::string zone = text.substr(percent + 1);
    if (zone.empty()) return std::nullopt;
    bool digits = zone.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
      if (zone.size() > 9) return std::nullopt;
      scope = static_cast<uint32_t>(std::stoul(zone));
    } else {
      scope = ::if_nametoindex(zone.c_str());
      if (scope == 0) return std::nullopt;
    }
  }
  if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_scope_id = scope;
  return from_bytes(&v6, sizeof v6);
}

bool SocketAddress::is_ipv6() const {
  sa_family_t family;
  std::memcpy(&family, storage_.data(), sizeof family);
  return family == AF_INET6;
}

uint16_t SocketAddress::port() const {
  if (is_ipv6()) {
    sockaddr_in6 v6;
    std::memcpy(&v6, storage_.data(), sizeof v6);
    return ntohs(v6.sin6_port);
  }
  sockaddr_in v4;
  std::memcpy(&v4, storage_.data(), sizeof v4);
  return ntohs(v4.sin_port);
}

bool SocketAddress::is_loopback() const {
  if (is_ipv6()) {
    sockaddr_in6 v6;
    std::memcpy(&v6, storage_.data(), sizeof v6);
    const uint8_t* b = v6.sin6_addr.s6_addr;
    static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(b, kLoopback, 16) == 0) return true;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(b, kMapped, 12) == 0 && b[12] == 127;
  }
  sockaddr_in v4;
  std::memcpy(&v4, storage_.data(), sizeof v4);
  return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
}

std::string SocketAddress::display() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (is_ipv6()) {
    sockaddr_in6 v6;
    std::memcpy(&v6, storage_.data(), sizeof v6);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    // Appended piece by piece: g++ 12 at -O3 misreads `"[" + std::string` as an overlapping copy.
    std::string out = "[";
    out += text;
    if (v6.sin6_scope_id != 0) {
      out += '%';
      out += std::to_string(v6.sin6_scope_id);
    }
    out += "]:";
    out += std::to_string(ntohs(v6.sin6_port));
    return out;
  }
  sockaddr_in v4;
  std::memcpy(&v4, storage_.data(), sizeof v4);
  ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
}

std::expected<std::vector<SocketAddress>, SocketError> resolve_host(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return std::unexpected(os_error(errno));
    return std::unexpected(SocketError{0, ::gai_strerror(rc), false});
  }
  std::vector<SocketAddress> out;
  for (addrinfo* p = list; p; p = p->ai_next)
    if (p->ai_family == AF_INET || p->ai_family == AF_INET6)
      out.push_back(SocketAddress::from_bytes(p->ai_addr, static_cast<uint32_t>(p->ai_addrlen)));
  ::freeaddrinfo(list);
  return out;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<Socket, SocketError> Socket::connect(const SocketAddress& address, int64_t timeout_ms) {
  int family = address.is_ipv6() ? AF_INET6 : AF_INET;
  Socket s(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.fd_ < 0) return std::unexpected(os_error(errno));
  int rc = ::connect(s.fd_, reinterpret_cast<const sockaddr*>(address.data()), address.size());
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_error(errno));
  if (rc != 0) {
    auto ready = wait_for(s.fd_, POLLOUT, timeout_ms);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(SocketError{0, "connection timed out", false});
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return std::unexpected(os_error(errno));
    if (error != 0) return std::unexpected(os_error(error));
  }
  int one = 1;
  (void)::setsockopt(s.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

std::expected<bool, SocketError> Socket::wait_readable(int64_t timeout_ms) const { return wait_for(fd_, POLLIN, timeout_ms); }

std::expected<bool, SocketError> Socket::wait_writable(int64_t timeout_ms) const { return wait_for(fd_, POLLOUT, timeout_ms); }

std::expected<size_t, SocketError> Socket::receive(std::span<uint8_t> buffer) const {
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ESHUTDOWN) return 0;
    return std::unexpected(os_error(errno));
  }
}

std::expected<size_t, SocketError> Socket::send(std::span<const uint8_t> bytes) const {
  for (;;) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(os_error(errno));
  }
}

std::expected<TestListener, SocketError> listen_loopback_for_testing() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.fd_ < 0) return std::unexpected(os_error(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd_, 64) != 0)
    return std::unexpected(os_error(errno));
  socklen_t len = sizeof a;
  if (::getsockname(s.fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::unexpected(os_error(errno));
  return TestListener{std::move(s), ntohs(a.sin_port)};
}

std::expected<Socket, SocketError> accept_for_testing(const Socket& listener, int64_t timeout_ms) {
  auto ready = listener.wait_readable(timeout_ms);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return std::unexpected(SocketError{0, "no connection arrived", false});
  int fd = ::accept4(listener.fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return Socket(fd);
}

}  // namespace moltravine::sys
