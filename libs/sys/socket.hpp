#pragma once
// TCP stream sockets for the network clients: name resolution in the system's order, a connect
// bounded by a time limit, waits for readiness, and reads and writes that never block.
//
// Every socket is non-blocking and not inherited by child processes from the moment it is made;
// callers wait with `wait_readable`/`wait_writable` for at most the slice they choose, so a
// cancellation flag or a deadline is checked between waits. Sends never raise SIGPIPE: a peer
// that went away is the error EPIPE. Interrupted calls are retried here, never seen by callers.
//
// Windows: Windows Sockets is started once, on first use; error codes are its WSA codes with
// the system's message. A receive on a socket shut down for receiving (WSAESHUTDOWN) is the end
// of the stream, as ESHUTDOWN is on POSIX. Zones of IPv6 literals are interface numbers only.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace moltravine::sys {

struct SocketError {
  int code = 0;          // errno or the WSA code (or the resolver's code), 0 for this layer's own texts
  std::string text;      // the system's message, or this layer's own ("would block" for would_block)
  bool would_block = false;  // a non-blocking call that found nothing to do
  // "{text} (os error {code})" for system errors; this layer's own texts alone.
  std::string message() const;
};

// An IPv4 or IPv6 address with a port, held as the system's socket address bytes.
class SocketAddress {
 public:
  // An IP literal ("127.0.0.1", "::1", "fe80::1%2") with `port`, or nothing.
  static std::optional<SocketAddress> from_ip_literal(std::string_view host, uint16_t port);

  bool is_ipv6() const;
  uint16_t port() const;
  // IPv4 127.0.0.0/8, IPv6 ::1, or an IPv4-mapped 127.0.0.0/8 address.
  bool is_loopback() const;
  // "1.2.3.4:80", or "[::1]:80" with "%scope" inside the brackets when there is a scope id.
  std::string display() const;

  const uint8_t* data() const { return storage_.data(); }
  uint32_t size() const { return length_; }
  static SocketAddress from_bytes(const void* data, uint32_t length);

 private:
  std::array<uint8_t, 128> storage_{};
  uint32_t length_ = 0;
};

// Every address of `host` for `port`, stream sockets only, in the order the resolver gives
// them. One blocking call; errors carry the resolver's text.
std::expected<std::vector<SocketAddress>, SocketError> resolve_host(const std::string& host, uint16_t port);

class Socket {
 public:
  Socket() = default;
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Opens a stream socket of the address's family and connects it, waiting at most
  // `timeout_ms` for the connection; a wait that ends without an answer is the error
  // "connection timed out". TCP_NODELAY is switched on (a failure to set it is ignored).
  static std::expected<Socket, SocketError> connect(const SocketAddress& address, int64_t timeout_ms);

  bool is_open() const { return fd_ != -1; }

  // True when data (or the end of the stream, or an error) is ready within `timeout_ms`.
  std::expected<bool, SocketError> wait_readable(int64_t timeout_ms) const;
  std::expected<bool, SocketError> wait_writable(int64_t timeout_ms) const;

  // At most `buffer.size()` bytes; 0 is the end of the stream. Nothing ready is an error with
  // `would_block` set.
  std::expected<size_t, SocketError> receive(std::span<uint8_t> buffer) const;
  // Sends what the system takes now; nothing taken is an error with `would_block` set.
  std::expected<size_t, SocketError> send(std::span<const uint8_t> bytes) const;
  // Ends the sending direction: the peer reads the end of the stream after the bytes already
  // sent, and this side may still receive.
  std::expected<void, SocketError> shut_down_sending() const;

  void close();

 private:
  friend std::expected<struct TestListener, SocketError> listen_loopback_for_testing();
  friend std::expected<Socket, SocketError> accept_for_testing(const Socket& listener, int64_t timeout_ms);
  // A descriptor, or a Windows socket handle; -1 when closed.
  explicit Socket(intptr_t fd) : fd_(fd) {}
  intptr_t fd_ = -1;
};

// Tests only: a listening TCP socket on 127.0.0.1 with a port the system picks, and the accept
// of one connection, for servers that must misbehave in ways no peer program will.
struct TestListener {
  Socket socket;
  uint16_t port = 0;
};
std::expected<TestListener, SocketError> listen_loopback_for_testing();
std::expected<Socket, SocketError> accept_for_testing(const Socket& listener, int64_t timeout_ms);

}  // namespace moltravine::sys
