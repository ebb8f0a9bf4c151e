#pragma once
// The WebSocket client of net/websocket.hpp over plain TCP instead of TLS, with the same framing,
// bounds and session: a local peer without TLS (a test's server, a fuzz target's script) can then
// drive every step after the handshake. Nothing else speaks WebSocket without TLS.

#include <chrono>
#include <string>

#include "net/websocket.hpp"
#include "sys/socket.hpp"

namespace moltravine::net {

// The client connected to `address` over TCP, with `authority` as the host header.
WebSocketConnect connect_websocket_plain_for_testing(std::string authority, sys::SocketAddress address,
                                                     SocketRequest request, std::chrono::milliseconds timeout);

}  // namespace moltravine::net
