#include "net/dev_http.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "net/internal/response_future.hpp"
#include "net/internal/test_streams.hpp"
#include "support/census.hpp"

namespace moltravine::net {
namespace {

using namespace moltravine::test;

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string_view authority;
    std::optional<std::pair<std::string, uint16_t>> want;
  };
  using P = std::pair<std::string, uint16_t>;
  const Case cases[] = {
      {"localhost:80", P{"localhost", 80}},
      {"[::1]:80", P{"::1", 80}},
      {"[::1]", P{"::1", 9999}},
      {"127.0.0.1", P{"127.0.0.1", 9999}},
      {"::1", P{"::1", 9999}},
      {"host:+8080", P{"host", 8080}},
      {"host:65535", P{"host", 65535}},
      {"host:65536", std::nullopt},
      {"host:", std::nullopt},
      {"host:8x", std::nullopt},
      {":80", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1", std::nullopt},
      {"user@localhost:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_host_port(c.authority, 9999), c.want) << c.authority;
}

std::string read_head(const sys::Socket& conn) {
  std::string head;
  uint8_t buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos && conn.wait_readable(2000).value_or(false)) {
    auto n = conn.receive(buf);
    if (!n || *n == 0) break;
    head.append(buf, buf + *n);
  }
  return head;
}

HttpResult fetch(std::string authority, sys::SocketAddress address, std::string path,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto future = spawn_dev_http_worker(std::move(authority), timeout, address, HttpRequest{.path = std::move(path)},
                                      core::new_cancellation_token(), std::nullopt);
  return core::block_on(future);
}

TEST(DevHttp, RefusalsComeBeforeAnyConnection) {
  auto listener = sys::listen_loopback_for_testing();
  ASSERT_TRUE(listener);
  auto address = *sys::SocketAddress::from_ip_literal("127.0.0.1", listener->port);
  EXPECT_EQ(to_display_text(fetch("user@127.0.0.1", address, "/").error()),
            "transport failed: outgoing connection refused: user@127.0.0.1 is not a host and port");
  EXPECT_EQ(to_display_text(fetch("127.0.0.1", address, "versions.json").error()), "transport failed: invalid request path");
  EXPECT_FALSE(listener->socket.wait_readable(0).value());  // nobody knocked
}

TEST(DevHttp, ServerThatClosesWithoutAnswerIsAMalformedHead) {
  auto listener = sys::listen_loopback_for_testing();
  ASSERT_TRUE(listener);
  auto address = *sys::SocketAddress::from_ip_literal("127.0.0.1", listener->port);
  std::thread server([&] {
    auto conn = sys::accept_for_testing(listener->socket, 5000);
    ASSERT_TRUE(conn);
    (void)read_head(*conn);  // taken in full, so the close is a clean end and not a reset
  });
  auto r = fetch("127.0.0.1:" + std::to_string(listener->port), address, "/");
  server.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(to_display_text(r.error()), "transport failed: malformed response: head");
}

TEST(DevHttp, AnswersOnANamedThreadAndLeavesNothingOpen) {
  // An earlier test's worker may still be on its way out.
  wait_for_threads_to_end("mlt-dev-http");
  auto listener = sys::listen_loopback_for_testing();
  ASSERT_TRUE(listener);
  auto address = *sys::SocketAddress::from_ip_literal("127.0.0.1", listener->port);
  size_t fds_before = open_descriptors();
  std::string seen_head;
  size_t named_during = 0;
  std::thread server([&] {
    auto conn = sys::accept_for_testing(listener->socket, 5000);
    ASSERT_TRUE(conn);
    named_during = threads_named("mlt-dev-http");
    seen_head = read_head(*conn);
    std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";
    (void)conn->send(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  });
  auto r = fetch("localhost:" + std::to_string(listener->port), address, "/engine/versions.json");
  server.join();
  ASSERT_TRUE(r) << to_display_text(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(test::text_of(r->body), "ok");
  EXPECT_EQ(seen_head, "GET /engine/versions.json HTTP/1.1\r\nhost: localhost:" + std::to_string(listener->port) +
                           "\r\nconnection: close\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(named_during, 1u);
  wait_for_threads_to_end("mlt-dev-http");
  EXPECT_EQ(threads_named("mlt-dev-http"), 0u);
  EXPECT_EQ(open_descriptors(), fds_before);
}

TEST(ResponseFuture, WorkerThatStopsWithAFaultGivesWorkerStopped) {
  auto future = spawn_request_worker("moltravine-dev-http", [](core::CompletionSender<HttpResult>) {
    throw std::logic_error("deliberate fault");
  });
  auto r = core::block_on(future);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_display_text(r.error()), "transport failed: worker stopped");
}

}  // namespace
}  // namespace moltravine::net
