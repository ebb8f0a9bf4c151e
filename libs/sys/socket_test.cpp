// Loopback sockets through the platform layer, the same checks on every system: non-blocking
// transfers, the end of a stream, refused and timed connects, and address texts.
#include "sys/socket.hpp"

#include <gtest/gtest.h>

namespace moltravine::sys {
namespace {

// Views the text's bytes without copying them; the span is only valid while the viewed text lives,
// which holds for the literals passed here.
std::span<const uint8_t> bytes(std::string_view text) { return {reinterpret_cast<const uint8_t*>(text.data()), text.size()}; }

TEST(Socket, TransfersWithoutBlockingAndSeesTheEnd) {
  auto listener = listen_loopback_for_testing();
  ASSERT_TRUE(listener) << listener.error().message();
  auto address = SocketAddress::from_ip_literal("127.0.0.1", listener->port);
  ASSERT_TRUE(address);
  auto client = Socket::connect(*address, 5000);
  ASSERT_TRUE(client) << client.error().message();
  auto server = accept_for_testing(listener->socket, 5000);
  ASSERT_TRUE(server) << server.error().message();

  uint8_t buffer[64];
  // Right after accept nothing has been sent yet, so receive must come back at once with
  // would_block instead of waiting.
  auto nothing = server->receive(buffer);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().would_block) << nothing.error().message();
  // A zero limit checks readiness without waiting. Comparing the expected with false passes only
  // when it holds the value false, not an error.
  EXPECT_EQ(server->wait_readable(0), false);

  ASSERT_EQ(client->wait_writable(5000), true);
  // Five bytes fit easily in a fresh socket's send buffer, so one send takes them all.
  ASSERT_EQ(client->send(bytes("hello")), 5u);
  ASSERT_EQ(server->wait_readable(5000), true);
  auto got = server->receive(buffer);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *got), "hello");

  client->close();
  EXPECT_FALSE(client->is_open());
  // Closing the client makes the server side readable, and receive then returns 0 for the end of
  // the stream.
  ASSERT_EQ(server->wait_readable(5000), true);
  EXPECT_EQ(server->receive(buffer), 0u);
}

TEST(Socket, ShuttingDownSendingEndsOneDirection) {
  auto listener = listen_loopback_for_testing();
  ASSERT_TRUE(listener) << listener.error().message();
  auto client = Socket::connect(*SocketAddress::from_ip_literal("127.0.0.1", listener->port), 5000);
  ASSERT_TRUE(client) << client.error().message();
  auto server = accept_for_testing(listener->socket, 5000);
  ASSERT_TRUE(server) << server.error().message();

  ASSERT_EQ(client->wait_writable(5000), true);
  ASSERT_EQ(client->send(bytes("last")), 4u);
  ASSERT_TRUE(client->shut_down_sending());
  std::string got;
  uint8_t buffer[64];
  for (;;) {  // the bytes sent before, then the end
    // Receives may split "last" over several calls, so the loop gathers bytes until receive
    // returns 0.
    ASSERT_EQ(server->wait_readable(5000), true);
    auto n = server->receive(buffer);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buffer), *n);
  }
  EXPECT_EQ(got, "last");
  // The other direction still carries bytes.
  ASSERT_EQ(server->send(bytes("back")), 4u);
  ASSERT_EQ(client->wait_readable(5000), true);
  auto back = client->receive(buffer);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *back), "back");
}

TEST(Socket, RefusedConnectCarriesTheSystemsCode) {
  // The listener lives only inside the braces. Its port is kept but its socket closes, so the
  // connect below finds nobody listening there and is refused.
  uint16_t port = 0;
  {
    auto listener = listen_loopback_for_testing();
    ASSERT_TRUE(listener);
    port = listener->port;
  }
  auto refused = Socket::connect(*SocketAddress::from_ip_literal("127.0.0.1", port), 5000);
  ASSERT_FALSE(refused);
  // The refusal comes from SO_ERROR with a nonzero errno, so message() carries the " (os error N)"
  // suffix.
  EXPECT_NE(refused.error().code, 0);
  EXPECT_NE(refused.error().message().find(" (os error "), std::string::npos) << refused.error().message();
}

TEST(Socket, AcceptWithNoConnectionEndsAtItsLimit) {
  auto listener = listen_loopback_for_testing();
  ASSERT_TRUE(listener);
  // With nobody connecting, wait_readable reports false after 50 ms; that becomes this layer's own
  // text, with code 0.
  auto none = accept_for_testing(listener->socket, 50);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no connection arrived");
}

TEST(SocketAddress, LiteralsAndTheirDisplay) {
  struct Case {
    std::string_view host;
    std::string_view display;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:443", true},
      {"127.1.2.3", "127.1.2.3:443", true},
      {"10.0.0.1", "10.0.0.1:443", false},
      {"::1", "[::1]:443", true},
      {"::ffff:127.0.0.9", "[::ffff:127.0.0.9]:443", true},
      {"2001:db8::1", "[2001:db8::1]:443", false},
      {"fe80::1%7", "[fe80::1%7]:443", false},
  };
  for (const Case& c : cases) {
    auto address = SocketAddress::from_ip_literal(c.host, 443);
    ASSERT_TRUE(address) << c.host;
    EXPECT_EQ(address->display(), c.display);
    EXPECT_EQ(address->is_loopback(), c.loopback) << c.host;
    EXPECT_EQ(address->port(), 443);
  }
  // Each is rejected: an empty text, a host name, the short IPv4 form "1.2.3" that inet_pton
  // refuses, an empty zone, brackets (which only display() writes), and a ten-digit zone.
  for (std::string_view bad : {"", "localhost", "1.2.3", "::1%", "[::1]", "fe80::1%1234567890"})
    EXPECT_FALSE(SocketAddress::from_ip_literal(bad, 443)) << bad;
}

TEST(ResolveHost, LocalhostIsLoopback) {
  auto addresses = resolve_host("localhost", 8080);
  ASSERT_TRUE(addresses) << addresses.error().message();
  ASSERT_FALSE(addresses->empty());
  // Every address must be loopback and carry the requested port, whether the resolver gives IPv4,
  // IPv6 or both.
  for (const auto& address : *addresses) {
    EXPECT_TRUE(address.is_loopback()) << address.display();
    EXPECT_EQ(address.port(), 8080);
  }
}

}  // namespace
}  // namespace moltravine::sys
