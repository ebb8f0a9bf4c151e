#pragma once
// The process-wide rule for outgoing connections, checked before every connection net opens.
//
// `check_outgoing_connection`: the program starts, and stays, unrestricted; the two other states
// and their refusal texts belong to the check all the same.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace moltravine::net {

struct ConnectionRefusal {
  std::string host;  // lower-cased
  uint16_t port = 0;
  std::optional<std::string> allowed_host;  // absent: no connection may be opened at all
  uint16_t allowed_port = 0;
};

// Nothing when a connection to `host`:`port` is allowed, else the refusal.
std::optional<ConnectionRefusal> check_outgoing_connection(std::string_view host, uint16_t port);

// "outgoing connection to {host:port} refused: …", naming what the policy allows.
std::string connection_refusal_message(const ConnectionRefusal& refusal);

// "host:port"; a host holding ':' (an IPv6 literal) is put in brackets first.
std::string display_host_port(std::string_view host, uint16_t port);

// Tests only: confine the process to one host and port, forbid every connection, or lift both.
void restrict_connections_for_testing(std::optional<std::pair<std::string, uint16_t>> only, bool none);

}  // namespace moltravine::net
