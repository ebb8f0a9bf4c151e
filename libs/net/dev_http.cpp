#include "net/dev_http.hpp"

#include "base/decimal.hpp"
#include "net/internal/http1.hpp"
#include "net/internal/response_future.hpp"
#include "net/internal/text.hpp"
#include "net/internal/outgoing_connections.hpp"

namespace moltravine::net {

std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view authority, uint16_t default_port) {
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else if (size_t colon = authority.find(':');
             colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  uint16_t port = default_port;
  if (port_text) {
    auto value = base::number_text_to_u64(*port_text);
    if (!value || *value > 65535) return std::nullopt;
    port = static_cast<uint16_t>(*value);
  }
  return std::pair<std::string, uint16_t>(std::string(host), port);
}

namespace {

HttpResult run_exchange(DevHttpJob& job) {
  if (job.token.is_cancelled()) return std::unexpected(TransportError::cancelled());
  // Built once only to check the path and the headers before anything is opened.
  if (auto head = write_request_head(job.request, job.authority, false); !head) return std::unexpected(head.error());
  auto host_port = split_host_port(job.authority, job.address.port());
  if (!host_port)
    return std::unexpected(
        TransportError::failed("outgoing connection refused: " + job.authority + " is not a host and port"));
  if (auto refusal = check_outgoing_connection(host_port->first, host_port->second))
    return std::unexpected(TransportError::failed(connection_refusal_message(*refusal)));
  Deadline deadline = Clock::now() + job.timeout;
  auto socket = connect_with_timeout(std::span(&job.address, 1), job.token, deadline);
  if (!socket) return std::unexpected(socket.error());
  const BodySink* sink = job.sink ? &*job.sink : nullptr;
  return exchange_over_tcp(std::move(*socket), job.authority, job.request, sink);
}

}  // namespace

void dev_http_exchange(DevHttpJob job) {
  HttpResult result = run_exchange(job);
  // A future that is already gone hands the result back; it is dropped here.
  (void)job.completion.send(std::move(result));
}

ResponseFuture spawn_dev_http_worker(std::string authority, std::chrono::milliseconds timeout,
                                     sys::SocketAddress address, HttpRequest request, core::CancellationToken token,
                                     std::optional<BodySink> sink) {
  return spawn_request_worker(
      "moltravine-dev-http",
      [authority = std::move(authority), timeout, address, request = std::move(request), token = std::move(token),
       sink = std::move(sink)](core::CompletionSender<HttpResult> completion) mutable {
        dev_http_exchange(DevHttpJob{std::move(authority), timeout, address, std::move(request), std::move(token),
                                     std::move(sink), std::move(completion)});
      });
}

}  // namespace moltravine::net
