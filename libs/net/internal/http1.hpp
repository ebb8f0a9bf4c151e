#pragma once
// HTTP/1.1 over a byte stream, for the requests and responses of net/http.hpp: the TCP connection
// made under a deadline, reads and writes that observe the request's cancellation token and
// deadline, the request head writer and the response reader.
//
// Every final response is returned as it arrived: no redirect is followed and no content
// encoding is decoded. Every request carries a content length; there is no chunked request
// body. The header names this layer writes are lower case.
//
// The response reader refuses, with "malformed response: {word}": a status or header line
// missing, cut, longer than 16384 bytes or without CR LF ("head"); a bad status line or a status
// outside 100-599 ("status line"); a header line without ':' ("header"); more than 100 header
// lines ("too many headers"); a transfer-encoding other than chunked ("unsupported
// transfer-encoding"); a content-length that is not a number ("content-length"); a chunk size
// that is not a hexadecimal number ("chunk size"); a cut chunk-size line or line after chunk data
// ("chunked body (truncated?)"); a non-empty line after chunk data ("chunk terminator"). A body
// longer than its budget is `TooLarge` (exactly the budget is allowed; a content-length over the
// budget is refused before any body byte is read). Interim 1xx responses other than 101 are
// skipped, at most `kMaxInterimResponses` of them: one more is refused with "malformed
// response: more than 32 interim responses", so a server cannot hold the reader without ever
// answering. A failed exchange delivers no partial response; pieces already given to a `BodySink`
// stay delivered.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "net/http.hpp"
#include "sys/socket.hpp"

namespace moltravine::net {

using Clock = std::chrono::steady_clock;

// Interim (1xx) responses skipped before a final one.
inline constexpr size_t kMaxInterimResponses = 32;
using Deadline = Clock::time_point;

// The method as the request line writes it.
std::string_view method_name(HttpMethod method);

// Why a read or write on a connection failed: the request's token was cancelled, its deadline
// passed, the layer above refused (a TLS failure, with its text), or the system reported an
// error (with "{text} (os error {code})").
enum class TransportFailure : uint8_t { Cancelled, Deadline, Refused, System };
struct SocketFailure {
  TransportFailure kind = TransportFailure::System;
  std::string message;
  static SocketFailure refused(std::string m) { return {TransportFailure::Refused, std::move(m)}; }
};
// Cancelled gives `Cancelled`, Deadline "request timed out", the others their text, as `Failed`.
TransportError transport_error_from_failure(const SocketFailure& failure);
// "request cancelled", "request timed out", or the message.
std::string to_display_text(const SocketFailure& failure);

// What the response reader reads from: a plain socket, a TLS stream, or bytes in memory.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // At most `buffer.size()` bytes; 0 is the end of the stream.
  virtual std::expected<size_t, SocketFailure> read(std::span<uint8_t> buffer) = 0;
};

// A connected TCP socket with the request's cancellation token and deadline; every wait is at
// most 100 ms, so both are noticed within that. Dropping it closes the socket.
class TimedSocket final : public ByteReader {
 public:
  TimedSocket(sys::Socket socket, core::CancellationToken token, Deadline deadline)
      : socket_(std::move(socket)), token_(std::move(token)), deadline_(deadline) {}

  // At most `buffer.size()` bytes as soon as some arrive; 0 is the end of the stream.
  std::expected<size_t, SocketFailure> read(std::span<uint8_t> buffer) override;
  // As many of `bytes` as the socket takes at once, after waiting until it takes any.
  std::expected<size_t, SocketFailure> write(std::span<const uint8_t> bytes);
  // Repeats `write` until every byte went; "failed to write whole buffer" when one sent nothing.
  std::expected<void, SocketFailure> write_all(std::span<const uint8_t> bytes);

  // The owner of an idle connection gives it the next request's token and deadline.
  void rebind(core::CancellationToken token, Deadline deadline) {
    token_ = std::move(token);
    deadline_ = deadline;
  }
  Deadline deadline() const { return deadline_; }
  const core::CancellationToken& token() const { return token_; }
  const sys::Socket& socket() const { return socket_; }

 private:
  // The wait for the next slice: Cancelled, Deadline, or how long to wait (1-100 ms).
  std::expected<int64_t, SocketFailure> next_slice() const;
  template <typename Wait, typename Op>
  std::expected<size_t, SocketFailure> transfer(Wait wait, Op op, bool try_first);

  sys::Socket socket_;
  core::CancellationToken token_;
  Deadline deadline_;
  // Bytes went out since the last read: the answer to them cannot be there yet, so the next read
  // waits before it tries.
  bool wrote_since_read_ = false;
};

// The request line, host, connection, the caller's headers, content-length and the blank line.
// Refuses a path that is empty, does not start with '/', or holds a byte below 0x20, 0x7F or a
// space ("invalid request path"); and the first caller header whose name is empty, holds a byte
// other than an ASCII letter, digit or '-', or is one of host, content-length, connection,
// transfer-encoding, or whose value holds a byte below 0x20 or 0x7F ("invalid header " and the
// name quoted; the value is never shown).
std::expected<std::string, TransportError> write_request_head(const HttpRequest& request, std::string_view host,
                                                              bool keep_alive);

// Appends the caller's headers to `out`, refusing as `write_request_head` does but with
// `refused` as the list of names the caller may not set.
std::expected<void, TransportError> write_caller_headers(const HeaderList& headers,
                                                         std::span<const std::string_view> refused, std::string& out);

// Connects to the first of `addresses` that answers, each attempt limited to the time left and
// at most 10 s. Failures: "no addresses to connect to", `Cancelled`, "request timed out", or
// "connect {address}: {error}" of the last address tried.
std::expected<TimedSocket, TransportError> connect_with_timeout(std::span<const sys::SocketAddress> addresses,
                                                                core::CancellationToken token, Deadline deadline);

struct ResponseRead {
  HttpResponse response;
  bool reusable = false;  // the connection may carry another request
};

// Reads one response under `max_response_bytes`, giving 2xx body pieces to `sink` when there is
// one. `reusable` is set for an HTTP/1.1 answer whose connection was not asked closed, whose
// body was not delimited by the end of the stream, and after which no byte was left unread.
std::expected<ResponseRead, TransportError> read_response(ByteReader& reader, uint64_t max_response_bytes,
                                                          const BodySink* sink);

// One whole exchange with "connection: close": the head, the body, the response. The socket is
// closed at the end whatever the outcome.
std::expected<HttpResponse, TransportError> exchange_over_tcp(TimedSocket socket, std::string_view host,
                                                              const HttpRequest& request, const BodySink* sink);

}  // namespace moltravine::net
