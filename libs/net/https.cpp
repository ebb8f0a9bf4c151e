#include "net/https.hpp"

#include "base/decimal.hpp"
#include "x509/chain_verify.hpp"
#include "net/internal/http1.hpp"
#include "net/internal/pool.hpp"
#include "net/internal/response_future.hpp"
#include "net/internal/text.hpp"
#include "net/internal/tls_stream.hpp"
#include "net/internal/outgoing_connections.hpp"

#include "base/ascii.hpp"
namespace moltravine::net {

std::expected<HttpsClient, TransportError> parse_https_origin(std::string_view origin, TrustStore trust) {
  auto refuse = [&](std::string_view reason) {
    return std::unexpected(TransportError::unsupported("HTTPS origin " + std::string(origin) + ": " + std::string(reason)));
  };
  if (origin.size() < 8 || !origin.starts_with("https://")) return refuse("only https:// is supported");
  std::string_view rest = origin.substr(8);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return refuse("expected https://host[:port]");
  for (char ch : rest) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || std::string_view("/?#@\\ ").find(ch) != std::string_view::npos)
      return refuse("expected https://host[:port]");
  }
  uint16_t port = 443;
  std::string_view host_part = rest;
  if (size_t colon = rest.rfind(':');
      colon != std::string_view::npos && rest.substr(colon + 1).find(']') == std::string_view::npos) {
    auto value = base::number_text_to_u64(rest.substr(colon + 1));
    if (!value || *value == 0 || *value > 65535) return refuse("invalid port");
    port = static_cast<uint16_t>(*value);
    host_part = rest.substr(0, colon);
  }
  if (host_part.empty()) return refuse("invalid host");
  std::string_view host = host_part;
  bool ipv6 = false;
  if (host_part.starts_with('[')) {
    if (host_part.size() < 2 || !host_part.ends_with(']')) return refuse("invalid IPv6 literal");
    host = host_part.substr(1, host_part.size() - 2);
    auto octets = x509::parse_ip_literal(host);
    if (!octets || octets->size() != 16) return refuse("invalid IPv6 literal");
    ipv6 = true;
  } else if (host_part.find(':') != std::string_view::npos) {
    return refuse("IPv6 literals need brackets");
  }
  if (host.empty() || host.size() > 253) return refuse("invalid host");
  HttpsClient client;
  client.host = base::to_lower_ascii(host);
  client.authority = ipv6 ? "[" + std::string(host) + "]" : client.host;
  if (port != 443) client.authority += ":" + std::to_string(port);
  client.trust = std::move(trust);
  client.pool = shared_connection_pool();
  client.port = port;
  return client;
}

namespace {

// A failed exchange, and whether any byte of the answer had arrived: only a request that
// was never answered may go again on a fresh connection.
struct TlsExchangeFailure {
  TransportError error;
  bool answer_started = false;
};

// Writes `head` and the request's body over `stream`, then reads the response.
std::expected<ResponseRead, TlsExchangeFailure> exchange_over_tls(TlsStream& stream, std::string_view head,
                                                                  const HttpRequest& request, const BodySink* sink) {
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  if (auto w = stream.write_all(bytes); !w)
    return std::unexpected(TlsExchangeFailure{transport_error_from_failure(w.error()), false});
  // The body is sealed a slice at a time, so a large upload never holds a second, encrypted copy
  // of itself.
  constexpr size_t kBodySlice = 256 * 1024;
  std::span<const uint8_t> body = request.body ? request.body->bytes() : std::span<const uint8_t>();
  for (size_t at = 0; at < body.size(); at += kBodySlice)
    if (auto w = stream.write_all(body.subspan(at, std::min(kBodySlice, body.size() - at))); !w)
      return std::unexpected(TlsExchangeFailure{transport_error_from_failure(w.error()), false});
  TlsReader reader(stream);
  auto read = read_response(reader, request.max_response_bytes, sink);
  if (!read) return std::unexpected(TlsExchangeFailure{read.error(), reader.answer_started()});
  return std::move(*read);
}

struct HttpsJob {
  HttpsClient client;
  HttpRequest request;
  core::CancellationToken cancel;
  std::optional<BodySink> sink;
};

HttpResult finish(const HttpsJob& job, TlsStream stream, ResponseRead read) {
  if (job.client.pool)
    job.client.pool->checkin(job.client.host, job.client.port, job.client.trust.fingerprint, std::move(stream),
                             read.response, read.reusable);
  else
    stream.close();
  return std::move(read.response);
}

HttpResult https_exchange(HttpsJob& job) {
  if (job.cancel.is_cancelled()) return std::unexpected(TransportError::cancelled());
  auto head = write_request_head(job.request, job.client.authority, job.client.pool != nullptr);
  if (!head) return std::unexpected(head.error());
  Deadline deadline = Clock::now() + job.client.timeout;
  const BodySink* sink = job.sink ? &*job.sink : nullptr;
  const HttpsClient& c = job.client;
  if (c.pool) {
    if (auto refusal = check_outgoing_connection(c.host, c.port))
      return std::unexpected(TransportError::failed(connection_refusal_message(*refusal)));
    if (auto reused = c.pool->checkout(c.host, c.port, c.trust.fingerprint)) {
      reused->rebind(job.cancel, deadline);
      auto read = exchange_over_tls(*reused, *head, job.request, sink);
      if (read) return finish(job, std::move(*reused), std::move(*read));
      bool replay = !read.error().answer_started && job.request.replayable &&
                    read.error().error.kind != TransportError::Kind::Cancelled && Clock::now() < deadline;
      // The reused connection is dropped without close_notify either way.
      if (!replay) return std::unexpected(read.error().error);
    }
  }
  auto fresh = tls_connect(c.host, c.port, c.trust, job.cancel, deadline);
  if (!fresh) return std::unexpected(fresh.error());
  auto read = exchange_over_tls(*fresh, *head, job.request, sink);
  if (!read) return std::unexpected(read.error().error);
  return finish(job, std::move(*fresh), std::move(*read));
}

}  // namespace

ResponseFuture spawn_https_worker(const HttpsClient& client, HttpRequest request, core::CancellationToken cancel,
                                  std::optional<BodySink> sink) {
  return spawn_request_worker("moltravine-https", [job = HttpsJob{client, std::move(request), std::move(cancel),
                                                                  std::move(sink)}](
                                                      core::CompletionSender<HttpResult> completion) mutable {
    HttpResult result = https_exchange(job);
    (void)completion.send(std::move(result));
  });
}

}  // namespace moltravine::net
