#pragma once
// One plain-HTTP request to a server on this machine (a loopback origin), for engine releases
// served that way during development. No connection reuse, no TLS, no retry: each request opens
// one connection, sends "connection: close" and closes it, on its own "moltravine-dev-http"
// thread.
//
// Before any connection is tried, the request is refused for a bad path or header (the head
// writer's texts), for an authority that is not a host and port ("outgoing connection refused:
// {authority} is not a host and port": user information, an empty host, a bad port) and by the
// connection policy.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/oneshot.hpp"
#include "core/task.hpp"
#include "net/http.hpp"
#include "sys/socket.hpp"

namespace moltravine::net {

struct DevHttpJob {
  std::string authority;  // host and port as the origin wrote them: the host header
  std::chrono::milliseconds timeout{10000};
  sys::SocketAddress address;  // the loopback address to connect to
  HttpRequest request;
  core::CancellationToken token;
  std::optional<BodySink> sink;
  core::CompletionSender<HttpResult> completion;
};

// The host and port of an authority: "host:port", "[v6]:port", "[v6]" or a host alone (the port
// then comes from `default_port`). Nothing for text with '@', an empty host or a port that is
// not 0-65535 in digits (one leading '+' allowed).
std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view authority, uint16_t default_port);

// Performs the job's request and sends the response or the error through its completion.
void dev_http_exchange(DevHttpJob job);

// Starts a "moltravine-dev-http" thread for one request and returns the future of its result.
ResponseFuture spawn_dev_http_worker(std::string authority, std::chrono::milliseconds timeout,
                                     sys::SocketAddress address, HttpRequest request, core::CancellationToken token,
                                     std::optional<BodySink> sink);

}  // namespace moltravine::net
