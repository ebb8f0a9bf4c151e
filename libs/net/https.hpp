#pragma once
// The HTTPS client: one origin ("https://host[:port]"), one request per "moltravine-https"
// worker thread, connections reused through the process-wide pool.
//
// A worker fixes the request's deadline (start + `timeout`) and runs everything under it: the
// policy check, a pooled connection or a fresh `tls_connect`, the head and body, the response.
// A request that failed on a reused connection before any answer byte arrived is sent once more
// on a fresh connection when it is `replayable`, was not cancelled and the deadline has not
// passed; a failure on a fresh connection is final.
//
// `parse_https_origin` refuses with `Unsupported` "HTTPS origin {origin}: {reason}", the reason
// one of "only https:// is supported", "expected https://host[:port]" (a path, query, fragment,
// user part, backslash, space or non-ASCII byte), "invalid port", "invalid host", "invalid IPv6
// literal", "IPv6 literals need brackets".

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "net/http.hpp"
#include "net/trust_store.hpp"

namespace moltravine::net {

// The idle connections kept for reuse, whose workings are this library's own.
class ConnectionPool;

struct HttpsClient {
  std::string host;       // lower-cased; an IPv6 literal without brackets
  std::string authority;  // the host header: host, or "[literal]", with ":port" unless 443
  std::chrono::milliseconds timeout{30000};
  TrustStore trust;
  std::shared_ptr<ConnectionPool> pool;  // null: every connection is closed after its request
  uint16_t port = 443;
};

std::expected<HttpsClient, TransportError> parse_https_origin(std::string_view origin, TrustStore trust);

// Starts a worker for `request` and returns the future of its result.
ResponseFuture spawn_https_worker(const HttpsClient& client, HttpRequest request, core::CancellationToken cancel,
                                  std::optional<BodySink> sink);

// The client as the interface the platform API client owns.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual ResponseFuture https_send(HttpRequest request, core::CancellationToken cancel) = 0;
  virtual ResponseFuture https_send_streaming(HttpRequest request, core::CancellationToken cancel, BodySink sink) = 0;
};

class HttpsTransport final : public HttpTransport {
 public:
  explicit HttpsTransport(HttpsClient client) : client_(std::move(client)) {}
  ResponseFuture https_send(HttpRequest request, core::CancellationToken cancel) override {
    return spawn_https_worker(client_, std::move(request), std::move(cancel), std::nullopt);
  }
  ResponseFuture https_send_streaming(HttpRequest request, core::CancellationToken cancel, BodySink sink) override {
    return spawn_https_worker(client_, std::move(request), std::move(cancel), std::move(sink));
  }

 private:
  HttpsClient client_;
};

}  // namespace moltravine::net
