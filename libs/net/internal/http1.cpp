/*
 * Carries an HTTP/1.1 exchange over a socket bounded by a deadline and a cancellation token.
 * `TimedSocket` waits in slices of at most 100 ms and checks cancellation and the deadline before
 * each one. `connect_with_timeout` tries the addresses in order. `write_request_head` builds a
 * head whose host, connection and content-length lines are written by the client itself, with the
 * caller's headers validated in between. `read_response` reads through an 8 KiB buffer: it skips
 * interim heads, reads the body by its framing into the response or a sink under a byte budget,
 * and reports whether the connection may be reused. `exchange_over_tcp` chains these on a
 * connection that is used once.
 */
#include "net/internal/http1.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii.hpp"
#include "base/bytes.hpp"
#include "base/decimal.hpp"
#include "base/display.hpp"
#include "base/hex.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "net/internal/text.hpp"

namespace moltravine::net {

std::string_view method_name(HttpMethod method) {
  static constexpr std::string_view kNames[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  // Indexes by the enumerator's underlying value, so the names must follow the enum's order.
  return kNames[static_cast<uint8_t>(method)];
}

std::string to_display_text(const SocketFailure& failure) {
  switch (failure.kind) {
    // Cancelled and Deadline failures are built with an empty message, so they get fixed text
    // here.
    case TransportFailure::Cancelled: return "request cancelled";
    case TransportFailure::Deadline: return "request timed out";
    default: return failure.message;
  }
}

TransportError transport_error_from_failure(const SocketFailure& failure) {
  if (failure.kind == TransportFailure::Cancelled) return TransportError::cancelled();
  // A deadline becomes a failed error reading "request timed out"; only cancellation keeps its own
  // kind.
  return TransportError::failed(to_display_text(failure));
}

namespace {

// Bounds how long a cancellation or a passed deadline can go unnoticed during a wait.
constexpr int64_t kSliceMs = 100;
// Caps each address attempt so that later addresses still get a share of the deadline.
constexpr auto kConnectAttemptLimit = std::chrono::seconds(10);

SocketFailure system_failure(const sys::SocketError& error) { return {TransportFailure::System, error.message()}; }

int64_t ceil_ms(Clock::duration d) {
  // Rounds up, so that 0.3 ms left becomes 1 ms and not a zero-length wait.
  return std::chrono::ceil<std::chrono::milliseconds>(d).count();
}

}  // namespace

// ---- Timed socket ------------------------------------------------------------------------------

std::expected<int64_t, SocketFailure> TimedSocket::next_slice() const {
  // Checked first, so a cancelled token wins over a passed deadline.
  if (token_.is_cancelled()) return std::unexpected(SocketFailure{TransportFailure::Cancelled, {}});
  auto remaining = deadline_ - Clock::now();
  if (remaining >= std::chrono::seconds(1)) return kSliceMs;
  if (remaining <= Clock::duration::zero()) return std::unexpected(SocketFailure{TransportFailure::Deadline, {}});
  // With 250.4 ms left this yields ceil 251, clamped to 100; with 40.2 ms left it yields 41.
  return std::clamp<int64_t>(ceil_ms(remaining), 1, kSliceMs);
}

// One transfer: lets `op` move what it can, and while it finds nothing to do, waits in slices
// until the socket is ready. With `try_first` the first attempt comes before any wait: a socket
// that can take or give bytes already (most writes, reads of a stream that keeps coming) costs no
// readiness call; without it (a read just after a write, whose answer cannot be there yet) the
// would-block attempt is skipped.
template <typename Wait, typename Op>
std::expected<size_t, SocketFailure> TimedSocket::transfer(Wait wait, Op op, bool try_first) {
  // Only the first pass may skip the readiness wait; every retry waits.
  for (bool first = try_first;; first = false) {
    auto slice = next_slice();
    if (!slice) return std::unexpected(slice.error());
    if (!first) {
      // A false result means the slice ran out; the loop then recomputes the slice, which rechecks
      // cancellation and the deadline.
      auto ready = (socket_.*wait)(*slice);
      if (!ready) return std::unexpected(system_failure(ready.error()));
      if (!*ready) continue;
    }
    auto n = op();
    if (n) return *n;
    // A would-block result loops back, this time through a readiness wait.
    if (n.error().would_block) continue;
    return std::unexpected(system_failure(n.error()));
  }
}

std::expected<size_t, SocketFailure> TimedSocket::read(std::span<uint8_t> buffer) {
  // A single call moves at most 2147483647 bytes, and the caller sees the short count.
  buffer = buffer.first(std::min<size_t>(buffer.size(), 2147483647));
  // Reading resets the flag, so only the first read after a write waits before trying.
  const bool try_first = !std::exchange(wrote_since_read_, false);
  return transfer(&sys::Socket::wait_readable, [&] { return socket_.receive(buffer); }, try_first);
}

std::expected<size_t, SocketFailure> TimedSocket::write(std::span<const uint8_t> bytes) {
  bytes = bytes.first(std::min<size_t>(bytes.size(), 2147483647));
  wrote_since_read_ = true;
  return transfer(&sys::Socket::wait_writable, [&] { return socket_.send(bytes); }, true);
}

std::expected<void, SocketFailure> TimedSocket::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = write(bytes);
    if (!n) return std::unexpected(n.error());
    // A zero-byte write would otherwise loop forever, so it is treated as a failure.
    if (*n == 0) return std::unexpected(SocketFailure{TransportFailure::System, "failed to write whole buffer"});
    bytes = bytes.subspan(*n);
  }
  return {};
}

std::expected<TimedSocket, TransportError> connect_with_timeout(std::span<const sys::SocketAddress> addresses,
                                                                core::CancellationToken token, Deadline deadline) {
  // With an empty address list this is the error returned; otherwise it is overwritten on each
  // failed attempt.
  TransportError pending = TransportError::failed("no addresses to connect to");
  for (const auto& address : addresses) {
    if (token.is_cancelled()) return std::unexpected(TransportError::cancelled());
    // Clamps a passed deadline to zero, so the check below reports the timeout.
    auto remaining = std::max(deadline - Clock::now(), Clock::duration::zero());
    if (remaining == Clock::duration::zero()) return std::unexpected(TransportError::failed("request timed out"));
    // With 25 s left an attempt gets 10 s; with 3 s left it gets 3 s.
    auto limit = std::min<Clock::duration>(remaining, kConnectAttemptLimit);
    auto socket = sys::Socket::connect(address, ceil_ms(limit));
    // The token moves into the socket, and the return comes at once, so the moved-from token is
    // never used again.
    if (socket) return TimedSocket(std::move(*socket), std::move(token), deadline);
    // Only the last address's failure is reported.
    pending = TransportError::failed("connect " + address.display() + ": " + socket.error().message());
  }
  return std::unexpected(pending);
}

// ---- Request head ------------------------------------------------------------------------------

namespace {

bool valid_path(std::string_view path) {
  // Requires a leading '/' and refuses control bytes, DEL and space, which keeps the request line
  // at three space-separated parts without CR LF inside.
  if (path.empty() || path.front() != '/') return false;
  return std::none_of(path.begin(), path.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F || c == ' ';
  });
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    // Only letters, digits and '-' are allowed, so a name can hold neither ':' nor white space.
    return base::is_ascii_alnum(c) || c == '-';
  });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Tab, CR and LF are all below 0x20, so a value cannot break the head into extra lines.
    return c < 0x20 || c == 0x7F;
  });
}

// These are the names that `write_request_head` writes itself.
constexpr std::string_view kHeadRefused[] = {"host", "content-length", "connection", "transfer-encoding"};

}  // namespace

std::expected<void, TransportError> write_caller_headers(const HeaderList& headers,
                                                         std::span<const std::string_view> refused, std::string& out) {
  // Stops at the first bad header, naming it quoted in the error; the partly written text is
  // dropped with the error by the caller.
  for (const auto& [name, value] : headers) {
    bool bad = !valid_header_name(name) || !valid_header_value(value) ||
               std::find(refused.begin(), refused.end(), name) != refused.end();
    if (bad) return std::unexpected(TransportError::failed("invalid header " + base::quote_text(name, base::kQuoteAscii)));
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  return {};
}

// With no headers and no body, GET "/hello" on host "h" gives "GET /hello HTTP/1.1\r\nhost:
// h\r\nconnection: keep-alive\r\ncontent-length: 0\r\n\r\n".
std::expected<std::string, TransportError> write_request_head(const HttpRequest& request, std::string_view host,
                                                              bool keep_alive) {
  if (!valid_path(request.path)) return std::unexpected(TransportError::failed("invalid request path"));
  std::string out;
  out.reserve(256);
  out += method_name(request.method);
  out += ' ';
  out += request.path;
  out += " HTTP/1.1\r\nhost: ";
  out += host;
  out += keep_alive ? "\r\nconnection: keep-alive\r\n" : "\r\nconnection: close\r\n";
  if (auto r = write_caller_headers(request.headers, kHeadRefused, out); !r) return std::unexpected(r.error());
  out += "content-length: ";
  // A content-length line is always sent, with 0 when there is no body.
  out += std::to_string(request.body ? request.body->size() : 0);
  out += "\r\n\r\n";
  return out;
}

// ---- Response reader ---------------------------------------------------------------------------

namespace {

constexpr size_t kReadBufferBytes = 8192;
constexpr size_t kMaxLineBytes = 16384;
constexpr size_t kPieceBytes = 16384;
constexpr size_t kMaxHeaders = 100;
constexpr size_t kMaxTrailers = 100;

TransportError malformed(std::string_view word) { return TransportError::failed("malformed response: " + std::string(word)); }

// An 8 KiB buffer over the reader.
class BufferedReader {
 public:
  explicit BufferedReader(ByteReader& inner) : inner_(inner) {}

  // Fills the buffer when it is empty; an empty result is the end of the stream.
  std::expected<std::span<const uint8_t>, TransportError> fill() {
    // Reads only when every buffered byte has been consumed; a read of 0 bytes leaves an empty
    // span, which callers treat as the end of the stream.
    if (pos_ == len_) {
      auto n = inner_.read(buffer_);
      if (!n) return std::unexpected(transport_error_from_failure(n.error()));
      pos_ = 0;
      len_ = *n;
    }
    return std::span<const uint8_t>(buffer_.data() + pos_, len_ - pos_);
  }
  void consume(size_t n) { pos_ += n; }
  bool has_unread() const { return pos_ < len_; }

  // A line up to and including LF, of at most 16384 bytes, without its CR LF.
  std::expected<std::string, TransportError> line(std::string_view what) {
    std::string text;
    for (;;) {
      auto available = fill();
      if (!available) return std::unexpected(available.error());
      if (available->empty()) break;
      // The room left caps the line at 16384 bytes, LF included.
      size_t room = kMaxLineBytes - text.size();
      auto chunk = available->first(std::min(room, available->size()));
      auto lf = std::find(chunk.begin(), chunk.end(), uint8_t{'\n'});
      // Takes up to and including the LF, leaving what follows it buffered.
      size_t take = lf == chunk.end() ? chunk.size() : static_cast<size_t>(lf - chunk.begin()) + 1;
      text.append(reinterpret_cast<const char*>(chunk.data()), take);
      consume(take);
      // Also ends at the end of the stream. A cut-off or over-long line lacks its CR LF and then
      // fails below as malformed.
      if (lf != chunk.end() || text.size() == kMaxLineBytes) break;
    }
    if (!base::is_utf8(text)) return std::unexpected(TransportError::failed("stream did not contain valid UTF-8"));
    // A bare LF line, or a line cut off at the cap, fails here with the caller's `what`.
    if (!text.ends_with("\r\n")) return std::unexpected(malformed(what));
    text.resize(text.size() - 2);
    return text;
  }

  // Exactly `n` bytes, handed to `piece` at most 16 KiB at a time.
  template <typename Piece>
  std::expected<void, TransportError> exact(uint64_t n, std::span<uint8_t> scratch, Piece&& piece) {
    while (n > 0) {
      auto available = fill();
      if (!available) return std::unexpected(available.error());
      // The stream ended before all `n` bytes arrived.
      if (available->empty()) return std::unexpected(TransportError::failed("failed to fill whole buffer"));
      // A piece is bounded by what is still owed, what is buffered and the scratch size of 16 KiB.
      size_t take = static_cast<size_t>(std::min<uint64_t>({n, available->size(), scratch.size()}));
      std::copy_n(available->begin(), take, scratch.begin());
      consume(take);
      n -= take;
      // A piece that fails, such as one over the budget, ends the read at once.
      if (auto r = piece(scratch.first(take)); !r) return r;
    }
    return {};
  }

 private:
  ByteReader& inner_;
  std::array<uint8_t, kReadBufferBytes> buffer_{};
  size_t pos_ = 0;
  size_t len_ = 0;
};

struct Head {
  HttpResponse response;
  bool keep_alive = false;
};

std::expected<uint16_t, TransportError> parse_status_line(std::string_view line, bool& keep_alive) {
  // "HTTP/1.1 200" is exactly 12 characters, the shortest acceptable line; the version alone sets
  // the default for reuse.
  if (line.size() < 12) return std::unexpected(malformed("status line"));
  if (line.starts_with("HTTP/1.1 ")) keep_alive = true;
  else if (line.starts_with("HTTP/1.0 ")) keep_alive = false;
  else return std::unexpected(malformed("status line"));
  // The three characters after the version must be digits forming a code from 100 to 599.
  auto code = base::number_text_to_u64(line.substr(9, 3));
  if (!code || *code < 100 || *code > 599) return std::unexpected(malformed("status line"));
  return static_cast<uint16_t>(*code);
}

std::expected<Head, TransportError> read_head(BufferedReader& in) {
  for (size_t interim = 0;; ++interim) {
    // The counter holds how many interim heads were already skipped, so kMaxInterimResponses of
    // them pass and one more fails.
    if (interim > kMaxInterimResponses) return std::unexpected(malformed("more than 32 interim responses"));
    // Built anew each pass, so headers from interim answers never reach the final response.
    Head head;
    auto status_line = in.line("head");
    if (!status_line) return std::unexpected(status_line.error());
    auto status = parse_status_line(*status_line, head.keep_alive);
    if (!status) return std::unexpected(status.error());
    head.response.status = *status;
    for (;;) {
      auto line = in.line("head");
      if (!line) return std::unexpected(line.error());
      if (line->empty()) break;
      size_t colon = line->find(':');
      if (colon == std::string::npos) return std::unexpected(malformed("header"));
      // The 101st header fails; up to 100 are kept.
      if (head.response.headers.size() >= kMaxHeaders) return std::unexpected(malformed("too many headers"));
      std::string_view text(*line);
      // Names are trimmed and lower-cased, values only trimmed, which lets `find_header` look
      // names up in lower case.
      head.response.headers.emplace_back(base::to_lower_ascii(base::trim_unicode_white_space(text.substr(0, colon))),
                                         std::string(base::trim_unicode_white_space(text.substr(colon + 1))));
    }
    // 101 is returned as a final answer; every other 1xx answer is skipped.
    if (*status >= 100 && *status < 200 && *status != 101) continue;
    return head;
  }
}

class BodyReader {
 public:
  BodyReader(BufferedReader& in, HttpResponse& response, uint64_t budget, const BodySink* sink)
      : in_(in), response_(response), budget_(budget),
        sink_(sink && *sink && response.status >= 200 && response.status < 300 ? sink : nullptr) {}

  std::expected<void, TransportError> exact(uint64_t n) {
    return in_.exact(n, scratch_, [this](std::span<const uint8_t> piece) { return accept(piece); });
  }

  std::expected<void, TransportError> to_end() {
    for (;;) {
      auto available = in_.fill();
      if (!available) return std::unexpected(available.error());
      if (available->empty()) return {};
      // Reads until the stream ends, in pieces of at most 16 KiB, each still counted against the
      // budget.
      if (auto r = exact(std::min<size_t>(available->size(), kPieceBytes)); !r) return r;
    }
  }

  // False when the trailers ended without their blank line (the connection is then not reused).
  std::expected<bool, TransportError> chunked() {
    for (;;) {
      auto size_line = in_.line("chunked body (truncated?)");
      if (!size_line) return std::unexpected(size_line.error());
      std::string_view text(*size_line);
      // Chunk extensions after ';' are ignored; the size is hex, so "1a" is 26 bytes.
      auto size = base::hex_text_to_u64(base::trim_unicode_white_space(text.substr(0, text.find(';'))));
      if (!size) return std::unexpected(malformed("chunk size"));
      if (*size == 0) break;
      if (auto r = exact(*size); !r) return std::unexpected(r.error());
      auto end = in_.line("chunked body (truncated?)");
      if (!end) return std::unexpected(end.error());
      // Every chunk's data must be followed by an empty line.
      if (!end->empty()) return std::unexpected(malformed("chunk terminator"));
    }
    // Up to 101 lines are read: 100 trailers plus the blank line. A read error or more lines than
    // that is not a failure, only a connection that is not reused.
    for (size_t i = 0; i <= kMaxTrailers; ++i) {
      auto trailer = in_.line("trailer");
      if (!trailer) return false;
      if (trailer->empty()) return true;
    }
    return false;
  }

 private:
  std::expected<void, TransportError> accept(std::span<const uint8_t> piece) {
    // The total counts every piece of the body, so with a budget of 1000 the piece that brings it
    // to 1001 fails.
    total_ += piece.size();
    if (total_ > budget_) return std::unexpected(TransportError::too_large());
    if (sink_) (*sink_)(piece);
    else response_.body.insert(response_.body.end(), piece.begin(), piece.end());
    return {};
  }

  BufferedReader& in_;
  HttpResponse& response_;
  uint64_t budget_;
  const BodySink* sink_;
  uint64_t total_ = 0;
  std::vector<uint8_t> scratch_ = std::vector<uint8_t>(kPieceBytes);
};

}  // namespace

std::expected<ResponseRead, TransportError> read_response(ByteReader& reader, uint64_t max_response_bytes,
                                                          const BodySink* sink) {
  BufferedReader in(reader);
  auto head = read_head(in);
  if (!head) return std::unexpected(head.error());
  HttpResponse& response = head->response;
  bool keep_alive = head->keep_alive;
  // A "close" token in the connection header rules out reuse even on HTTP/1.1.
  if (auto connection = find_header(response.headers, "connection");
      connection && detail::header_has_token(*connection, "close"))
    keep_alive = false;
  if (response.status == 101) keep_alive = false;

  BodyReader body(in, response, max_response_bytes, sink);
  uint16_t status = response.status;
  // These statuses have no body, whatever their headers say.
  if (status == 204 || status == 304 || status == 101) {
    // no body
  } else if (auto te = find_header(response.headers, "transfer-encoding")) {
    // Only exactly "chunked" is accepted, ignoring case; a value such as "gzip, chunked" is
    // refused.
    if (!base::equals_ascii_nocase(*te, "chunked")) return std::unexpected(malformed("unsupported transfer-encoding"));
    auto complete = body.chunked();
    if (!complete) return std::unexpected(complete.error());
    if (!*complete) keep_alive = false;
  } else if (auto length_text = find_header(response.headers, "content-length")) {
    auto length = base::number_text_to_u64(*length_text);
    if (!length) return std::unexpected(malformed("content-length"));
    // A declared length over the budget is refused before any body byte is read, as with 1001
    // bytes against a budget of 1000.
    if (*length > max_response_bytes) return std::unexpected(TransportError::too_large());
    if (auto r = body.exact(*length); !r) return std::unexpected(r.error());
  } else {
    if (auto r = body.to_end(); !r) return std::unexpected(r.error());
    // Without framing, the body ends only when the connection closes, so the connection cannot be
    // reused.
    keep_alive = false;
  }
  // Bytes left in the buffer are more than this message held, and reusing the connection would
  // misframe the next answer.
  bool reusable = keep_alive && !in.has_unread();
  return ResponseRead{std::move(response), reusable};
}

std::expected<HttpResponse, TransportError> exchange_over_tcp(TimedSocket socket, std::string_view host,
                                                              const HttpRequest& request, const BodySink* sink) {
  // The connection is not kept alive, since it is used for this one request only.
  auto head = write_request_head(request, host, false);
  if (!head) return std::unexpected(head.error());
  if (auto w = socket.write_all(base::as_bytes(*head)); !w) return std::unexpected(transport_error_from_failure(w.error()));
  // An empty body writes nothing beyond the head's content-length of 0.
  if (request.body && !request.body->empty())
    if (auto w = socket.write_all(*request.body); !w) return std::unexpected(transport_error_from_failure(w.error()));
  auto read = read_response(socket, request.max_response_bytes, sink);
  if (!read) return std::unexpected(read.error());
  return std::move(read->response);
}

}  // namespace moltravine::net
