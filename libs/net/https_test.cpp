/*
 * Runs the HTTPS client end to end, apart from the origin-parsing table and the keep-alive table,
 * which need no server. One local TLS peer serves the whole suite, and each test gets a freshly
 * parsed client with an empty pool of its own. Each request goes through `spawn_https_worker` and
 * blocks on its future, while pool state is read through inspection helpers. The tests cover
 * connection reuse, body framing and budgets, deadlines, cancellation, caps on endless records or
 * interim answers, the single replay on a reused connection, trust separation between clients, and
 * the release of worker threads, sweeper threads and descriptors.
 */
#include "net/https.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "net/internal/pool_inspection.hpp"
#include "net/internal/test_streams.hpp"
#include "support/census.hpp"
#include "support/https_peer.hpp"

namespace moltravine::net {
namespace {

using namespace moltravine::test;

using moltravine::test::HttpsPeer;
using test::text_of;

// Each row gives either the expected host, authority and port, or a failure reason; the whole
// error text is compared, including its "transport unavailable: HTTPS origin" prefix. The trust
// store is only passed through to the parser.
TEST(ParseHttpsOrigin, Table) {
  auto trust = add_pem_roots(HttpsPeer().ca_pem());
  ASSERT_TRUE(trust);
  struct Case {
    std::string origin, host, authority;
    uint16_t port;
    std::string failure;
  };
  // Some rows show the rules: "[FE80::1]" lower-cases the host but keeps the authority as written;
  // ":+443" is accepted and, being 443, leaves the authority without a port; 253 host bytes pass
  // and 254 fail.
  const Case cases[] = {
      {"https://host", "host", "host", 443, ""},
      {"https://HOST:444/", "host", "host:444", 444, ""},
      {"https://host//", "host", "host", 443, ""},
      {"https://[::1]", "::1", "[::1]", 443, ""},
      {"https://[::1]:444", "::1", "[::1]:444", 444, ""},
      {"https://[FE80::1]", "fe80::1", "[FE80::1]", 443, ""},
      {"https://host:+443", "host", "host", 443, ""},
      {"https://" + std::string(253, 'a'), std::string(253, 'a'), std::string(253, 'a'), 443, ""},
      {"https://" + std::string(254, 'a'), "", "", 0, "invalid host"},
      {"https://::1", "", "", 0, "IPv6 literals need brackets"},
      {"https://[::1", "", "", 0, "invalid IPv6 literal"},
      {"https://[::g]", "", "", 0, "invalid IPv6 literal"},
      {"https://host:", "", "", 0, "invalid port"},
      {"https://host:0", "", "", 0, "invalid port"},
      {"https://host:65536", "", "", 0, "invalid port"},
      {"https://:443", "", "", 0, "invalid host"},
      {"https://", "", "", 0, "expected https://host[:port]"},
      {"https://host/path", "", "", 0, "expected https://host[:port]"},
      {"https://u@host", "", "", 0, "expected https://host[:port]"},
      {"http://host", "", "", 0, "only https:// is supported"},
      {"HTTPS://host", "", "", 0, "only https:// is supported"},
  };
  // An ASSERT inside the loop ends the test at the first failing row, naming its origin.
  for (const auto& c : cases) {
    auto client = parse_https_origin(c.origin, *trust);
    if (c.failure.empty()) {
      ASSERT_TRUE(client) << c.origin << ": " << to_display_text(client.error());
      EXPECT_EQ(client->host, c.host) << c.origin;
      EXPECT_EQ(client->authority, c.authority) << c.origin;
      EXPECT_EQ(client->port, c.port) << c.origin;
    } else {
      ASSERT_FALSE(client) << c.origin;
      EXPECT_EQ(to_display_text(client.error()), "transport unavailable: HTTPS origin " + c.origin + ": " + c.failure);
    }
  }
}


class HttpsAgainstNode : public ::testing::Test {
 protected:
  // The pool is released before the wait for "mlt-https-idle" threads, so the wait can end and no
  // sweeper outlives this test into the next.
  void TearDown() override {
    client_.pool.reset();
    wait_for_threads_to_end("mlt-https-idle");
  }
  // The peer is created once and deleted once for the whole suite, so its connection count carries
  // over from test to test.
  static void SetUpTestSuite() { peer_ = new HttpsPeer(); }
  static void TearDownTestSuite() { delete peer_; }
  void SetUp() override {
    // A peer that never came up fails every test here rather than letting it hang on requests.
    ASSERT_TRUE(peer_->ready());
    auto trust = add_pem_roots(peer_->ca_pem());
    ASSERT_TRUE(trust);
    auto client = parse_https_origin(peer_->origin(), *trust);
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    client_.pool = std::make_shared<ConnectionPool>();  // each test starts with an empty pool
  }

  // The defaults are a budget of 1 << 20 = 1048576 bytes, a replayable request, and a token made
  // per call unless one is passed in.
  HttpResult get(std::string path, uint64_t budget = 1 << 20, bool replayable = true,
                 core::CancellationToken token = core::new_cancellation_token()) {
    auto future = spawn_https_worker(
        client_, HttpRequest{.path = std::move(path), .max_response_bytes = budget, .replayable = replayable}, token,
        std::nullopt);
    return core::block_on(future);
  }
  // Returns the body text on success or the error's display text otherwise, so a test can compare
  // either outcome against a single string.
  std::string body_of(std::string path) {
    auto r = get(std::move(path));
    return r ? text_of(r->body) : to_display_text(r.error());
  }

  // What a request to a server of the test's own on 127.0.0.1:`port` ends with; the suite peer's
  // CA is trusted, and the deadline is far beyond what a refusal takes.
  std::string outcome_from(int port) {
    auto trust = add_pem_roots(peer_->ca_pem());
    if (!trust) return "no trust store";
    auto client = parse_https_origin("https://127.0.0.1:" + std::to_string(port), *trust);
    if (!client) return to_display_text(client.error());
    // Raised so that the outcome comes from the record and answer caps, not from the client's
    // deadline.
    client->timeout = std::chrono::seconds(20);
    auto future = spawn_https_worker(*client, HttpRequest{.path = "/"}, core::new_cancellation_token(), std::nullopt);
    auto r = core::block_on(future);
    // A success is rendered as "HTTP <status>", which keeps it distinct from any transport error
    // text.
    return r ? "HTTP " + std::to_string(r->status) : to_display_text(r.error());
  }

  static HttpsPeer* peer_;  // one server for the suite: its TLS connection count only grows
  HttpsClient client_;
};

HttpsPeer* HttpsAgainstNode::peer_ = nullptr;

TEST_F(HttpsAgainstNode, TwoRequestsShareOneConnectionKeptForTheServersIdleTime) {
  // "/count" answers with the peer's TLS connection count. Equal counts before and after the two
  // "/hello" requests show that all four requests used the one pooled connection.
  std::string connections = body_of("/count");
  EXPECT_EQ(body_of("/hello"), "hello");
  EXPECT_EQ(body_of("/hello"), "hello");
  EXPECT_EQ(body_of("/count"), connections);
  // Exactly one pooled entry proves the connection went back to the pool after every request.
  const auto windows = pooled_idle_windows(*client_.pool);
  ASSERT_EQ(windows.size(), 1u);
  const auto& entry = windows.front();
  // Node answers "Keep-Alive: timeout=5": the connection is kept one second less.
  EXPECT_EQ(entry.idle_deadline - entry.idle_since, std::chrono::seconds(4));
}

TEST_F(HttpsAgainstNode, BodiesChunkedAndAtTheBudget) {
  EXPECT_EQ(body_of("/chunked"), "abcdef");
  // A body of exactly the budget (1000 of 1000 bytes) is accepted, while 1001 bytes fail as
  // too_large.
  auto exact = get("/bytes/1000", 1000);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 1000u);
  auto over = get("/bytes/1001", 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), TransportError::too_large());
  // A 404 is still a successful result, and its body is kept.
  auto missing = get("/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(text_of(missing->body), "no such route");
}

TEST_F(HttpsAgainstNode, StalledServerHitsTheDeadline) {
  client_.timeout = std::chrono::milliseconds(400);
  auto start = Clock::now();
  auto r = get("/stall");
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(to_display_text(r.error()), "transport failed: request timed out");
  // The request cannot end before its 400 ms deadline; 2500 ms bounds how late the slice-based
  // waiting may notice it.
  EXPECT_GE(took, std::chrono::milliseconds(400));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// Floods of legal records or answers that never make progress end at their caps, long before the
// request's deadline.
TEST_F(HttpsAgainstNode, EndlessInterimAnswersEndAtTheirCap) {
  // Raised so the failure has to come from the cap on interim answers.
  client_.timeout = std::chrono::seconds(20);
  EXPECT_EQ(body_of("/interim-flood"), "transport failed: malformed response: more than 32 interim responses");
}

TEST_F(HttpsAgainstNode, EndlessChangeCipherSpecRecordsEndAtTheirCap) {
  // A raw TCP server that answers the ClientHello with change_cipher_spec records until the
  // client goes away.
  ScriptServer flood(
      "import os, socket, threading\n"
      "s = socket.create_server(('127.0.0.1', 0))\n"
      "print(s.getsockname()[1], flush=True)\n"
      "threading.Timer(60, lambda: os._exit(0)).start()\n"
      "c, _ = s.accept()\n"
      "c.recv(65536)\n"
      "burst = bytes.fromhex('140303000101') * 4096\n"
      "try:\n"
      "    while True: c.sendall(burst)\n"
      "except OSError:\n"
      "    os._exit(0)\n",
      {});
  // Stops the test before any request is aimed at port 0.
  ASSERT_NE(flood.port(), 0);
  // The error names the TLS alert and the cap, showing the flood ended on the record count.
  EXPECT_EQ(outcome_from(flood.port()),
            "transport failed: TLS aborted (UnexpectedMessage): more than 32 change_cipher_spec records in a row");
}

TEST_F(HttpsAgainstNode, EndlessPaddingOnlyRecordsEndAtTheirCap) {
  // A TLS 1.3 server of its own that completes the handshake with the suite peer's certificate.
  const auto certs = peer_->ca_file().parent_path();
  // The script is given the suite peer's leaf certificate and key, so the handshake passes the
  // client's trust check and the failure can only come from the empty records.
  ScriptServer flood({python(), checkout_dir() + "/tests/support/tls13_padding_flood.py", (certs / "leaf.pem").string(),
                      (certs / "leaf.key").string(), "60"});
  ASSERT_NE(flood.port(), 0);
  EXPECT_EQ(outcome_from(flood.port()),
            "transport failed: TLS aborted (UnexpectedMessage): more than 32 empty records in a row");
}

TEST_F(HttpsAgainstNode, CancellationEndsARequestAtOnce) {
  auto token = core::new_cancellation_token();
  // The cancel fires after 100 ms while "/stall" never answers, so only cancellation can end the
  // request this early.
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel();
  });
  auto start = Clock::now();
  auto r = get("/stall", 1 << 20, true, token);
  // Joined before the checks so that a failing ASSERT never destroys a joinable thread.
  canceller.join();
  ASSERT_FALSE(r);
  // Cancellation keeps its own error kind rather than being reported as a failed or timed-out
  // transport.
  EXPECT_EQ(r.error(), TransportError::cancelled());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
}

TEST_F(HttpsAgainstNode, ReusedConnectionClosedUnansweredIsReplayedOnce) {
  int connections = std::stoi(body_of("/count"));
  // "/count" left a pooled connection A. "/drop-reused" is dropped on A, replayed on a fresh
  // connection B and answered there, and the following "/count" reuses B.
  EXPECT_EQ(body_of("/drop-reused"), "first");  // dropped on the reused connection, answered on a new one
  EXPECT_EQ(body_of("/count"), std::to_string(connections + 1));
  // Marked not replayable, the same drop on reused connection B is final and surfaces as the TLS
  // close error.
  auto once = get("/drop-reused", 1 << 20, false);
  ASSERT_FALSE(once);
  EXPECT_EQ(to_display_text(once.error()), "transport failed: connection closed without TLS close_notify");
}

TEST_F(HttpsAgainstNode, ConnectionCloseAnswerLeavesNothingPooled) {
  EXPECT_EQ(body_of("/close"), "bye");
  // An answer carrying "connection: close" must not leave its connection in the pool.
  EXPECT_EQ(pooled_connection_count(*client_.pool), 0u);
}

TEST_F(HttpsAgainstNode, OtherRootsNeverGetThePooledConnection) {
  // The other CA is made first: on a loaded machine making it outlasts the pooled connection's
  // idle time.
  HttpsPeer other;
  auto other_trust = add_pem_roots(other.ca_pem());
  ASSERT_TRUE(other_trust);
  EXPECT_EQ(body_of("/hello"), "hello");
  // The copy shares client_'s pool pointer, so the only difference between the two clients is
  // their trust roots.
  HttpsClient stranger = client_;
  stranger.trust = *other_trust;
  auto future = spawn_https_worker(stranger, HttpRequest{.path = "/hello"}, core::new_cancellation_token(), std::nullopt);
  auto r = core::block_on(future);
  ASSERT_FALSE(r);
  EXPECT_TRUE(to_display_text(r.error()).starts_with("transport failed: TLS certificate rejected")) << to_display_text(r.error());
  // The rejection comes from a fresh handshake, and the first client's connection is still pooled
  // afterwards.
  EXPECT_EQ(pooled_connection_count(*client_.pool), 1u);
}

TEST_F(HttpsAgainstNode, NamedWorkersAndNoLeaks) {
  // Without a pool, each connection is closed after its request and the worker thread ends with
  // it.
  client_.pool = nullptr;
  size_t fds = open_descriptors();
  EXPECT_EQ(body_of("/hello"), "hello");
  wait_for_threads_to_end("mlt-https");
  EXPECT_EQ(threads_named("mlt-https"), 0u);
  EXPECT_EQ(open_descriptors(), fds);

  auto token = core::new_cancellation_token();
  auto stalled = spawn_https_worker(client_, HttpRequest{.path = "/stall"}, token, std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // While "/stall" is pending, exactly one worker thread is alive.
  EXPECT_EQ(settled_thread_count("mlt-https", 1), 1u);
  token.cancel();
  EXPECT_FALSE(core::block_on(stalled));

  // With a pool, one idle "mlt-https-idle" thread appears once a connection is pooled.
  client_.pool = std::make_shared<ConnectionPool>();
  EXPECT_EQ(body_of("/chunked"), "abcdef");
  EXPECT_EQ(pooled_connection_count(*client_.pool), 1u);
  EXPECT_EQ(settled_thread_count("mlt-https-idle", 1), 1u);
  client_.pool.reset();  // the sweeper holds only a weak reference and ends with the pool
  wait_for_threads_to_end("mlt-https-idle");
  wait_for_threads_to_end("mlt-https");
  EXPECT_EQ(threads_named("mlt-https-idle"), 0u);
  // After both thread kinds have ended, the descriptor count is back at its starting value.
  EXPECT_EQ(open_descriptors(), fds);
}

TEST(HttpsPool, SweeperClosesExpiredConnectionsAndEnds) {
  // The peer is set up to answer with a keep-alive timeout of 1, as the window check below shows.
  HttpsPeer peer({}, 1);
  ASSERT_TRUE(peer.ready());
  auto client = parse_https_origin(peer.origin(), *add_pem_roots(peer.ca_pem()));
  ASSERT_TRUE(client);
  client->pool = std::make_shared<ConnectionPool>();
  size_t fds = open_descriptors();
  auto future = spawn_https_worker(*client, HttpRequest{.path = "/hello"}, core::new_cancellation_token(), std::nullopt);
  ASSERT_TRUE(core::block_on(future));
  {
    const auto windows = pooled_idle_windows(*client->pool);
    ASSERT_EQ(windows.size(), 1u);
    const auto& entry = windows.front();
    EXPECT_EQ(entry.idle_deadline - entry.idle_since, std::chrono::milliseconds(500));  // "timeout=1"
  }
  // 700 ms is past the 500 ms idle window. The sweeper then empties the pool and ends while the
  // pool itself is still held.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  wait_for_threads_to_end("mlt-https-idle");
  EXPECT_EQ(pooled_connection_count(*client->pool), 0u);
  EXPECT_EQ(threads_named("mlt-https-idle"), 0u);
  wait_for_threads_to_end("mlt-https");
  EXPECT_EQ(open_descriptors(), fds);
}

TEST(HttpsPool, IdleTimeFromKeepAlive) {
  struct Case {
    HeaderList headers;
    std::chrono::milliseconds want;
  };
  using std::chrono::milliseconds;
  // The rows show the rules: a timeout of n seconds keeps the connection n−1 seconds (5 → 4000
  // ms), 1 gives 500 ms, and 0 gives 0. The parameter name ignores case and spaces around "=". A
  // too-large value (100), a missing timeout or a unit suffix ("5s") falls back to the 30 s given.
  // An unparsable "timeout=x" is skipped for a later "timeout=3" (2000 ms), but a second
  // keep-alive header is not consulted.
  const Case cases[] = {
      {{{"keep-alive", "timeout=5, max=100"}}, milliseconds(4000)},
      {{{"keep-alive", "Timeout = 1"}}, milliseconds(500)},
      {{{"keep-alive", "timeout=100"}}, milliseconds(30000)},
      {{{"keep-alive", "max=5"}}, milliseconds(30000)},
      {{{"keep-alive", "timeout=5s"}}, milliseconds(30000)},
      {{{"keep-alive", "timeout=0"}}, milliseconds(0)},
      {{{"keep-alive", "max=1, timeout=x, timeout=3"}}, milliseconds(2000)},
      {{{"keep-alive", "max=1"}, {"keep-alive", "timeout=3"}}, milliseconds(30000)},
      {{}, milliseconds(30000)},
  };
  // The first header value identifies the failing row.
  for (const auto& c : cases)
    EXPECT_EQ(pooled_idle_time(HttpResponse{.headers = c.headers}, std::chrono::seconds(30)), c.want)
        << (c.headers.empty() ? "" : c.headers[0].second);
}

}  // namespace
}  // namespace moltravine::net
