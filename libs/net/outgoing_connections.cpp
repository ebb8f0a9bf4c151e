/*
 * Keeps one process-wide outgoing-connection policy: unrestricted, only one host and port, or none
 * at all. A mutex guards it, and `restrict_connections_for_testing` replaces it.
 * `check_outgoing_connection` works on a copy taken under the lock and returns a refusal that
 * names the target and, when one exists, the allowed target. `connection_refusal_message` turns
 * that refusal into text.
 */
#include "net/internal/outgoing_connections.hpp"

#include <mutex>

#include "base/ascii.hpp"

namespace moltravine::net {
namespace {

struct Policy {
  enum class State { Unrestricted, ApiBaseOnly, NoConnections } state = State::Unrestricted;
  std::string host;
  uint16_t port = 0;
};

std::mutex& policy_mutex() {
  static std::mutex m;
  return m;
}
Policy& policy() {
  static Policy p;
  return p;
}

}  // namespace

std::optional<ConnectionRefusal> check_outgoing_connection(std::string_view host, uint16_t port) {
  // Copying under the lock lets the check run without holding the mutex, and a concurrent policy
  // change cannot tear the host from the port.
  Policy copy;
  {
    std::lock_guard lock(policy_mutex());
    copy = policy();
  }
  if (copy.state == Policy::State::Unrestricted) return std::nullopt;
  // The host is lowercased and the stored host is lowercased when set, so "API.example" and
  // "api.EXAMPLE" match.
  ConnectionRefusal refusal{base::to_lower_ascii(host), port, std::nullopt, 0};
  if (copy.state == Policy::State::ApiBaseOnly) {
    if (port == copy.port && refusal.host == copy.host) return std::nullopt;
    refusal.allowed_host = copy.host;
    refusal.allowed_port = copy.port;
  }
  return refusal;
}

std::string display_host_port(std::string_view host, uint16_t port) {
  std::string out;
  // Any colon marks an IPv6 literal, which gets brackets: "::1" with 443 becomes "[::1]:443".
  if (host.find(':') != std::string_view::npos) {
    out.push_back('[');
    out.append(host);
    out.push_back(']');
  } else {
    out.append(host);
  }
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

std::string connection_refusal_message(const ConnectionRefusal& refusal) {
  std::string out = "outgoing connection to " + display_host_port(refusal.host, refusal.port);
  // A refusal without an allowed host comes only from the no-connections state.
  if (!refusal.allowed_host)
    return out + " refused: this container has no MOLTRAVINE_API_BASE and may open no outgoing connections";
  return out + " refused: this container may connect only to MOLTRAVINE_API_BASE (" +
         display_host_port(*refusal.allowed_host, refusal.allowed_port) + ")";
}

void restrict_connections_for_testing(std::optional<std::pair<std::string, uint16_t>> only, bool none) {
  std::lock_guard lock(policy_mutex());
  Policy& p = policy();
  // Each call starts from a fresh, unrestricted policy. When `none` is true it overrides `only`.
  p = Policy{};
  if (none) {
    p.state = Policy::State::NoConnections;
  } else if (only) {
    p.state = Policy::State::ApiBaseOnly;
    p.host = base::to_lower_ascii(only->first);
    p.port = only->second;
  }
}

}  // namespace moltravine::net
