/*
 * Tests the HTTP/1.1 layer at three levels. The request-head writer is checked for exact output
 * and for the path and header refusals. The response reader is fed in-memory input from a case
 * table, cut at several step sizes, plus tests of header and interim limits, header normalisation
 * and body-sink routing. Real loopback TCP exchanges check the deadline, cancellation and connect
 * failures. Each of these uses a `OneShotServer` thread that accepts one connection and runs a
 * handler on it, while the test thread drives the client side.
 */
#include "net/internal/http1.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "net/internal/test_streams.hpp"
#include "support/reserved_port.hpp"

namespace moltravine::net {
namespace {

using test::MemoryReader;
using test::text_of;

// The fixed headers come first, in this order: host, then connection. The caller's headers follow
// in their given order, and content-length comes last. A header with an empty value is still
// written as "x-empty: ". `keep_alive` false gives "connection: close", and a bodiless GET still
// carries "content-length: 0".
TEST(RequestHead, WritesTheFixedHeadersAndContentLength) {
  HttpRequest get{.path = "/engine/versions.json?x=1", .headers = {{"accept", "*/*"}, {"x-empty", ""}}};
  auto head = write_request_head(get, "127.0.0.1:8080", false);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head,
            "GET /engine/versions.json?x=1 HTTP/1.1\r\nhost: 127.0.0.1:8080\r\nconnection: close\r\naccept: */*\r\n"
            "x-empty: \r\ncontent-length: 0\r\n\r\n");
  // Bytes at or above 0x80 pass the path check, which refuses only control bytes, 0x7F and space.
  // The 5-byte body gives "content-length: 5", and `keep_alive` true gives "connection:
  // keep-alive".
  HttpRequest put{.path = "/caf\xc3\xa9", .body = std::vector<uint8_t>(5, 'x'), .method = HttpMethod::Put};
  EXPECT_EQ(*write_request_head(put, "h", true), "PUT /caf\xc3\xa9 HTTP/1.1\r\nhost: h\r\nconnection: keep-alive\r\ncontent-length: 5\r\n\r\n");
}

TEST(RequestHead, RefusesBadPathsAndHeaders) {
  struct Case {
    std::string path;
    HeaderList headers;
    std::string message;
  };
  const Case cases[] = {
      {"", {}, "invalid request path"},
      {"x/", {}, "invalid request path"},
      {"/a b", {}, "invalid request path"},
      {"/a\tb", {}, "invalid request path"},
      {"/a\x7f", {}, "invalid request path"},
      {"/", {{"content-length", "1"}}, "invalid header \"content-length\""},
      {"/", {{"host", "x"}}, "invalid header \"host\""},
      {"/", {{"", "x"}}, "invalid header \"\""},
      {"/", {{"a b", "x"}}, "invalid header \"a b\""},
      {"/", {{"x-line", "a\r\nb"}}, "invalid header \"x-line\""},
      {"/", {{"x\n", "v"}}, "invalid header \"x\\n\""},
      {"/", {{"ok", "v"}, {"bad\x01", "v"}}, "invalid header \"bad\\u{1}\""},
  };
  for (const auto& c : cases) {
    auto head = write_request_head(HttpRequest{.path = c.path, .headers = c.headers}, "h", false);
    ASSERT_FALSE(head) << c.path;
    // Every refusal from the head writer is displayed with the "transport failed: " prefix.
    EXPECT_EQ(to_display_text(head.error()), "transport failed: " + c.message) << c.path;
  }
}

// `budget` is passed as `max_response_bytes`. `outcome` is compared with `describe`'s rendering of
// the result.
struct ReadCase {
  std::string name;
  std::string input;
  uint64_t budget;
  std::string outcome;  // "status body reusable" or the error's text
};

// An empty body leaves two spaces in the rendering, e.g. "200  reusable". "once" means the
// connection may not carry another request.
std::string describe(const std::expected<ResponseRead, TransportError>& r) {
  if (!r) return to_display_text(r.error());
  return std::to_string(r->response.status) + " " + text_of(r->response.body) + (r->reusable ? " reusable" : " once");
}

// Notable cases: "close" matches Close inside a comma list whatever its case. "to end" has no
// length, so the body runs to the end of the stream and the connection is single-use. "+A" parses
// as chunk size 10, and trailers after the last chunk are skipped. Transfer-encoding wins over
// content-length. A missing final blank line keeps the body but loses reuse. A 204 reads no body
// despite its length. A 101 stops after the head. A body of exactly the budget passes. A cut
// fixed-length body fails at the byte level.
const ReadCase kReads[] = {
    {"length", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", 100, "200 hello reusable"},
    {"no reason", "HTTP/1.1 200\r\ncontent-length: 0\r\n\r\n", 100, "200  reusable"},
    {"http/1.0", "HTTP/1.0 200 OK\r\ncontent-length: 2\r\n\r\nhi", 100, "200 hi once"},
    {"close", "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\ncontent-length: 2\r\n\r\nhi", 100, "200 hi once"},
    {"to end", "HTTP/1.1 200 OK\r\n\r\nall of it", 100, "200 all of it once"},
    {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n5;name=x\r\nhello\r\n0\r\n\r\n", 100, "200 hello reusable"},
    {"chunked hex", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n+A\r\n0123456789\r\n1\r\n!\r\n0\r\nx-t: 1\r\n\r\n", 100,
     "200 0123456789! reusable"},
    {"chunked wins", "HTTP/1.1 200 OK\r\ncontent-length: 99\r\ntransfer-encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 100,
     "200 ok reusable"},
    {"chunked no trailer end", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n", 100, "200 ok once"},
    {"interim", "HTTP/1.1 100 Continue\r\nx-a: 1\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", 100, "200  reusable"},
    {"204 with length", "HTTP/1.1 204 No Content\r\ncontent-length: 10\r\n\r\n", 100, "204  reusable"},
    {"101", "HTTP/1.1 101 Switching\r\nupgrade: websocket\r\n\r\n", 100, "101  once"},
    {"budget exact", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", 5, "200 hello reusable"},
    {"budget over", "HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nhello!", 5, "response exceeded its byte budget"},
    {"budget chunked exact", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 5,
     "200 abcde reusable"},
    {"budget chunked over", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 5,
     "response exceeded its byte budget"},
    {"budget to end", "HTTP/1.1 200 OK\r\n\r\n123456", 5, "response exceeded its byte budget"},
    {"empty", "", 100, "transport failed: malformed response: head"},
    {"lf only", "HTTP/1.1 200 OK\ncontent-length: 0\n\n", 100, "transport failed: malformed response: head"},
    {"cut head", "HTTP/1.1 200 OK\r\ncontent-le", 100, "transport failed: malformed response: head"},
    {"http/2", "HTTP/2 200 OK\r\n\r\n", 100, "transport failed: malformed response: status line"},
    {"99", "HTTP/1.1 99 x\r\n\r\n", 100, "transport failed: malformed response: status line"},
    {"600", "HTTP/1.1 600 x\r\n\r\n", 100, "transport failed: malformed response: status line"},
    {"short", "HTTP/1.1 20\r\n\r\n", 100, "transport failed: malformed response: status line"},
    {"no colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", 100, "transport failed: malformed response: header"},
    {"gzip chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n", 100,
     "transport failed: malformed response: unsupported transfer-encoding"},
    {"bad length", "HTTP/1.1 200 OK\r\ncontent-length: 1x\r\n\r\n", 100, "transport failed: malformed response: content-length"},
    {"short body", "HTTP/1.1 200 OK\r\ncontent-length: 9\r\n\r\nabc", 100, "transport failed: failed to fill whole buffer"},
    {"bad chunk size", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n", 100,
     "transport failed: malformed response: chunk size"},
    {"cut chunk", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello", 100,
     "transport failed: malformed response: chunked body (truncated?)"},
    {"bad terminator", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nokX\r\n0\r\n\r\n", 100,
     "transport failed: malformed response: chunk terminator"},
    {"not utf-8", "HTTP/1.1 200 OK\r\nx: \xff\r\n\r\n", 100, "transport failed: stream did not contain valid UTF-8"},
};

// Every case runs at steps of 1, 3 and 65536. The outcome must not change with the step, so no
// parse may depend on where the input is cut.
TEST(ReadResponse, CasesAtEveryStepSize) {
  for (const auto& c : kReads) {
    for (size_t step : {size_t{1}, size_t{3}, size_t{64 * 1024}}) {
      MemoryReader reader(c.input, step);
      EXPECT_EQ(describe(read_response(reader, c.budget, nullptr)), c.outcome) << c.name << " step " << step;
    }
  }
}

// Content-length is 1, but the 4096 step brings the extra "b" in with the head. The byte left
// unread makes the connection single-use, and the body is only "a".
TEST(ReadResponse, BytesReadAheadOfTheResponseMakeItSingleUse) {
  MemoryReader reader("HTTP/1.1 200 OK\r\ncontent-length: 1\r\n\r\nab", 4096);
  EXPECT_EQ(describe(read_response(reader, 10, nullptr)), "200 a once");
}

// 100 numbered headers plus content-length make 101 lines, one over the limit, while the same 100
// alone fit. The long line is "x: " plus 16384 bytes, so it is longer than 16384 and is refused as
// "head".
TEST(ReadResponse, HeaderLimits) {
  std::string hundred = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 100; ++i) hundred += "x-" + std::to_string(i) + ": v\r\n";
  MemoryReader ok(hundred + "content-length: 0\r\n\r\n", 4096);
  EXPECT_EQ(describe(read_response(ok, 10, nullptr)), "transport failed: malformed response: too many headers");
  MemoryReader fits(hundred + "\r\n", 4096);
  auto r = read_response(fits, 10, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response.headers.size(), 100u);

  std::string long_line = "HTTP/1.1 200 OK\r\nx: " + std::string(16384, 'a') + "\r\n\r\n";
  MemoryReader too_long(long_line, 4096);
  EXPECT_EQ(describe(read_response(too_long, 10, nullptr)), "transport failed: malformed response: head");
}

// 32 interim responses alternating 103 (with a header) and 100 are skipped before the final 200. A
// 33rd interim response, here a 102, is refused before the final response is reached.
TEST(ReadResponse, InterimResponsesAreCapped) {
  std::string interim;
  for (size_t i = 0; i < kMaxInterimResponses; ++i) interim += i % 2 ? "HTTP/1.1 100 Continue\r\n\r\n" : "HTTP/1.1 103 Early\r\nlink: x\r\n\r\n";
  MemoryReader fits(interim + "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", 4096);
  EXPECT_EQ(describe(read_response(fits, 10, nullptr)), "200 ok reusable");
  MemoryReader one_more(interim + "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", 4096);
  EXPECT_EQ(describe(read_response(one_more, 10, nullptr)),
            "transport failed: malformed response: more than 32 interim responses");
}

// At step 7 the name is trimmed of spaces and tab and lower-cased. The value loses its surrounding
// white space, including the multi-byte sequence after the colon. Duplicate names are kept in
// arrival order. `find_header` returns the first match and finds nothing for an upper-case name,
// since stored names are lower case.
TEST(ReadResponse, HeadersAreTrimmedAndLowerCased) {
  MemoryReader reader("HTTP/1.1 200 OK\r\n  Keep-Alive \t:\xc2\xa0 timeout=5 \r\nX-A: 1\r\nx-a: 2\r\ncontent-length: 0\r\n\r\n", 7);
  auto r = read_response(reader, 10, nullptr);
  ASSERT_TRUE(r);
  HeaderList want = {{"keep-alive", "timeout=5"}, {"x-a", "1"}, {"x-a", "2"}, {"content-length", "0"}};
  EXPECT_EQ(r->response.headers, want);
  EXPECT_EQ(find_header(r->response.headers, "x-a"), std::optional<std::string_view>("1"));
  EXPECT_FALSE(find_header(r->response.headers, "X-A"));
}

// A 2xx body goes only to the sink, leaving `response.body` empty. A 404 body is collected into
// the response instead, and the sink still holds only the first body.
TEST(ReadResponse, SinkTakesOnlySuccessBodies) {
  std::string sunk;
  BodySink sink = [&](std::span<const uint8_t> piece) { sunk.append(piece.begin(), piece.end()); };
  MemoryReader ok("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", 2);
  auto r = read_response(ok, 10, &sink);
  ASSERT_TRUE(r);
  EXPECT_EQ(sunk, "hello");
  EXPECT_TRUE(r->response.body.empty());
  MemoryReader missing("HTTP/1.1 404 Not Found\r\ncontent-length: 4\r\n\r\ngone", 2);
  r = read_response(missing, 10, &sink);
  ASSERT_TRUE(r);
  EXPECT_EQ(text_of(r->response.body), "gone");
  EXPECT_EQ(sunk, "hello");
}

// A loopback server in a thread: accepts one connection and runs `serve` on it.
class OneShotServer {
 public:
  // The listener is bound before the constructor returns, so a client can connect at once. The
  // handler is copied into the thread, which accepts a single connection with a 5000 wait and runs
  // `serve` only if accept succeeded.
  template <typename Serve>
  explicit OneShotServer(Serve serve) {
    auto listener = sys::listen_loopback_for_testing();
    EXPECT_TRUE(listener);
    port_ = listener->port;
    thread_ = std::thread([l = std::move(listener->socket), serve]() mutable {
      auto conn = sys::accept_for_testing(l, 5000);
      if (conn) serve(*conn);
    });
  }
  // Joining here makes each test wait for its handler to finish. That is quick in the tests below
  // because the client closes its socket, which ends `wait_closed`.
  ~OneShotServer() { thread_.join(); }
  sys::SocketAddress address() const { return *sys::SocketAddress::from_ip_literal("127.0.0.1", port_); }

 private:
  uint16_t port_ = 0;
  std::thread thread_;
};

// Drains and discards whatever the peer sends, in 20 ms waits, until the peer closes (receive
// returns 0), a non-would-block error occurs, or `ms` pass. The server thus reads the request and
// never answers.
void wait_closed(const sys::Socket& s, int64_t ms) {
  uint8_t buf[256];
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (s.wait_readable(20).value_or(false)) {
      auto n = s.receive(buf);
      if (n && *n == 0) return;
      if (!n && !n.error().would_block) return;
    }
  }
}

// The deadline is 300 ms from before the connect, so it covers connect, write and the read that
// never gets a response. The result must be the timeout text, arriving no sooner than the
// deadline.
TEST(ExchangeOverTcp, SilentServerHitsTheDeadline) {
  OneShotServer server([](sys::Socket& s) { wait_closed(s, 3000); });
  auto address = server.address();
  auto start = Clock::now();
  auto socket = connect_with_timeout(std::span(&address, 1), core::new_cancellation_token(), start + std::chrono::milliseconds(300));
  ASSERT_TRUE(socket);
  auto r = exchange_over_tcp(std::move(*socket), "127.0.0.1", HttpRequest{.path = "/"}, nullptr);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(to_display_text(r.error()), "transport failed: request timed out");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // Well short of the server's three seconds, with room for a loaded machine.
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

// The 30 s deadline leaves only the cancellation, 50 ms in from another thread, to end the read.
// The error is compared as the `Cancelled` value, not as text.
TEST(ExchangeOverTcp, CancellationEndsAWaitingRead) {
  OneShotServer server([](sys::Socket& s) { wait_closed(s, 3000); });
  auto address = server.address();
  auto token = core::new_cancellation_token();
  auto socket = connect_with_timeout(std::span(&address, 1), token, Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(socket);
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  auto start = Clock::now();
  auto r = exchange_over_tcp(std::move(*socket), "127.0.0.1", HttpRequest{.path = "/"}, nullptr);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TransportError::cancelled());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
}

// An empty address list fails before anything else. The reserved port gives the connect error with
// the address and the system text. An already-cancelled token yields `Cancelled` rather than the
// refusal. A deadline of now yields the timeout rather than the refusal, so the expired deadline
// takes precedence over the attempt.
TEST(ConnectWithTimeout, Failures) {
  EXPECT_EQ(to_display_text(connect_with_timeout({}, core::new_cancellation_token(), Clock::now()).error()),
            "transport failed: no addresses to connect to");
  const moltravine::test::ReservedPort held;  // bound, never listening: refused, and nothing else can take it meanwhile
  ASSERT_NE(held.port(), 0);
  auto closed = *sys::SocketAddress::from_ip_literal("127.0.0.1", held.port());
  auto r = connect_with_timeout(std::span(&closed, 1), core::new_cancellation_token(), Clock::now() + std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_display_text(r.error()),
            "transport failed: connect 127.0.0.1:" + std::to_string(held.port()) + ": Connection refused (os error 111)");
  auto cancelled = core::new_cancellation_token();
  cancelled.cancel();
  EXPECT_EQ(connect_with_timeout(std::span(&closed, 1), cancelled, Clock::now() + std::chrono::seconds(5)).error(),
            TransportError::cancelled());
  EXPECT_EQ(to_display_text(connect_with_timeout(std::span(&closed, 1), core::new_cancellation_token(), Clock::now()).error()),
            "transport failed: request timed out");
}

}  // namespace
}  // namespace moltravine::net
