#pragma once
// Internal to the platform layer: the stream addresses of a resolver's answer, which has the same
// shape (`addrinfo`, `ADDRINFOW`) on every system.

#include <cstdint>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include "sys/socket.hpp"

namespace moltravine::sys::detail {

// The IPv4 and IPv6 addresses of the list `first` starts, in its order.
template <typename AddressInfo>
std::vector<SocketAddress> stream_addresses(const AddressInfo* first) {
  std::vector<SocketAddress> out;
  for (const AddressInfo* p = first; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET || p->ai_family == AF_INET6)
      out.push_back(SocketAddress::from_bytes(p->ai_addr, static_cast<uint32_t>(p->ai_addrlen)));
  }
  return out;
}

}  // namespace moltravine::sys::detail
