#pragma once
// A port on 127.0.0.1 held for as long as the object lives, for a peer program that takes its port
// on the command line and cannot report one the system picked (gnutls-serv), and for tests that
// need a port where nothing listens.
//
// A port that was merely free a moment ago (bound, closed, handed on) can be taken by any other
// process before the peer binds it: another test's server, or the local end of an outgoing
// connection, even the test's own connect retries to that very port. Here the port stays bound,
// never listening, with SO_REUSEADDR: while it is held the system gives it to no other bind to
// port 0 and to no outgoing connection, a bind without SO_REUSEADDR fails, and a connection to it
// is refused until a peer listens there. A peer that sets SO_REUSEADDR as well (openssl s_server and
// gnutls-serv do) can bind and listen on it, since the holder never listens.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace moltravine::test {

class ReservedPort {
 public:
  ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int one = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~ReservedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  // 0 when no port could be bound.
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace moltravine::test
