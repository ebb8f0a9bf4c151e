// Socket addresses, error texts and the ownership of a socket, the same on every platform: the
// system structures and the address text conversions have the same names under Windows Sockets.
#include "sys/socket.hpp"

#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace moltravine::sys {

namespace {

// The interface index a zone names; 0 when it names none.
uint32_t zone_index(const std::string& zone) {
#if defined(_WIN32)
  // Windows names zones by their number only.
  static_cast<void>(zone);
  return 0;
#else
  // if_nametoindex returns 0 for a name that is no interface, and from_ip_literal then rejects the
  // literal.
  return ::if_nametoindex(zone.c_str());
#endif
}

}  // namespace

std::string SocketError::message() const {
  // Code 0 marks this layer's own texts and the resolver's texts, which are shown without a code.
  if (code == 0) return text;
  return text + " (os error " + std::to_string(code) + ")";
}

SocketAddress SocketAddress::from_bytes(const void* data, uint32_t length) {
  SocketAddress a;
  // Bytes past the 128-byte storage are dropped; length_ records how many were kept, and size()
  // hands that count to connect.
  a.length_ = std::min<uint32_t>(length, static_cast<uint32_t>(a.storage_.size()));
  std::memcpy(a.storage_.data(), data, a.length_);
  return a;
}
std::optional<SocketAddress> SocketAddress::from_ip_literal(std::string_view host, uint16_t port) {
  std::string text(host);
  sockaddr_in v4{};
  // The text is tried as IPv4 first; only when inet_pton rejects it is it read as IPv6 with an
  // optional %zone.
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
    // The zone is split off at the first '%': "fe80::1%7" gives the address "fe80::1" and scope 7.
    // An empty zone, as in "::1%", is rejected.
    if (zone.empty()) return std::nullopt;
    bool digits = zone.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
      // More than nine digits is refused before stoul runs, so the number always fits in uint32_t:
      // "999999999" is accepted, while the ten-digit "1234567890" fails.
      if (zone.size() > 9) return std::nullopt;
      scope = static_cast<uint32_t>(std::stoul(zone));
    } else {
      // A zone that is not all digits is taken as an interface name; a name that matches no
      // interface is rejected, and on Windows every name is.
      scope = zone_index(zone);
      if (scope == 0) return std::nullopt;
    }
  }
  // Only the text before '%' is parsed here, since an AF_INET6 inet_pton takes no zone.
  if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  v6.sin6_scope_id = scope;
  return from_bytes(&v6, sizeof v6);
}

bool SocketAddress::is_ipv6() const {
  decltype(sockaddr::sa_family) family;
  // The family is copied out instead of read through a cast pointer, as are the whole structures
  // below. sa_family sits at the same offset in sockaddr_in and sockaddr_in6.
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
    // The scope is printed as a number even when the literal named an interface, as in
    // "[fe80::1%7]:443".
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

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without the self-move check, close() would shut the very descriptor this object then keeps.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() { close(); }

}  // namespace moltravine::sys
