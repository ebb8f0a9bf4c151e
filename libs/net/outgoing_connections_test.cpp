/*
 * Drives the process-wide policy through its three states in turn and checks each refusal text. It
 * ends by setting the policy back to unrestricted, so other tests find the default.
 */
#include "net/internal/outgoing_connections.hpp"

#include <gtest/gtest.h>

namespace moltravine::net {
namespace {

TEST(ConnectionPolicy, RefusalTexts) {
  // Before any restriction, every target passes, even an empty host with port 0.
  EXPECT_FALSE(check_outgoing_connection("", 0));
  EXPECT_FALSE(check_outgoing_connection("Example.COM", 443));

  restrict_connections_for_testing(std::pair<std::string, uint16_t>{"API.example", 8443}, false);
  // Host matching ignores case on both sides.
  EXPECT_FALSE(check_outgoing_connection("api.EXAMPLE", 8443));
  auto other_port = check_outgoing_connection("api.example", 443);
  ASSERT_TRUE(other_port);
  EXPECT_EQ(connection_refusal_message(*other_port),
            "outgoing connection to api.example:443 refused: this container may connect only to MOLTRAVINE_API_BASE "
            "(api.example:8443)");
  auto v6 = check_outgoing_connection("::1", 443);
  ASSERT_TRUE(v6);
  // The first 32 characters cover the bracketed IPv6 target.
  EXPECT_EQ(connection_refusal_message(*v6).substr(0, 32), "outgoing connection to [::1]:443");

  restrict_connections_for_testing(std::nullopt, true);
  auto none = check_outgoing_connection("Host", 80);
  ASSERT_TRUE(none);
  EXPECT_EQ(connection_refusal_message(*none),
            "outgoing connection to host:80 refused: this container has no MOLTRAVINE_API_BASE and may open no outgoing "
            "connections");
  // Resets to unrestricted for tests run afterwards in this process.
  restrict_connections_for_testing(std::nullopt, false);
  EXPECT_FALSE(check_outgoing_connection("anything", 1));
}

TEST(ConnectionPolicy, DisplayHostPort) {
  EXPECT_EQ(display_host_port("::1", 443), "[::1]:443");
  EXPECT_EQ(display_host_port("localhost", 80), "localhost:80");
}

}  // namespace
}  // namespace moltravine::net
