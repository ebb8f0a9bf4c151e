#include "release_fetcher.hpp"

#include "base/decimal.hpp"
#include "base/display.hpp"
#include "base/format.hpp"
#include "core/task.hpp"
#include "net/dev_http.hpp"
#include "net/http.hpp"
#include "net/https.hpp"
#include "sys/environment.hpp"
#include "sys/files.hpp"
#include "sys/socket.hpp"

namespace moltravine::tools {
namespace {

constexpr uint64_t kReleaseFileBudget = 4 * 1024 * 1024;
constexpr std::chrono::milliseconds kDevHttpTimeout{10000};

using FetchResult = std::expected<std::optional<std::vector<uint8_t>>, std::string>;

struct LoopbackOrigin {
  std::string authority;
  sys::SocketAddress address;
};

// The host and port of `authority` resolved, keeping the first loopback address.
std::expected<LoopbackOrigin, std::string> loopback_origin(std::string_view origin) {
  std::string_view rest = origin.substr(7);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return std::unexpected("expected scheme://host:port");
  // The port is required: a dev server has no default one.
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
  std::string_view host = rest.substr(0, colon);
  auto port = base::number_text_to_u64(rest.substr(colon + 1));
  if (!port || *port > 65535 || rest.substr(colon + 1).starts_with('+')) return std::unexpected("invalid socket address");
  std::vector<sys::SocketAddress> addresses;
  if (host.starts_with('[') && host.ends_with(']') && host.size() > 2) {
    auto literal = sys::SocketAddress::from_ip_literal(host.substr(1, host.size() - 2), static_cast<uint16_t>(*port));
    if (!literal || !literal->is_ipv6()) return std::unexpected("invalid socket address");
    addresses.push_back(*literal);
  } else if (host.empty() || host.find_first_of("[]:") != std::string_view::npos) {
    return std::unexpected("invalid socket address");
  } else if (auto v4 = sys::SocketAddress::from_ip_literal(host, static_cast<uint16_t>(*port))) {
    addresses.push_back(*v4);
  } else {
    auto resolved = sys::resolve_host(std::string(host), static_cast<uint16_t>(*port));
    if (!resolved) return std::unexpected("failed to lookup address information: " + resolved.error().message());
    addresses = std::move(*resolved);
  }
  for (const auto& a : addresses)
    if (a.is_loopback()) return LoopbackOrigin{std::string(rest), a};
  return std::unexpected("only loopback servers are allowed");
}

net::HttpRequest release_request(std::string path) {
  return net::HttpRequest{.path = std::move(path), .max_response_bytes = kReleaseFileBudget, .replayable = true};
}

std::expected<net::HttpResponse, net::TransportError> fetch_dev_http(std::string_view origin, std::string path) {
  auto target = loopback_origin(origin);
  if (!target)
    return std::unexpected(net::TransportError::unsupported(
        base::format("dev HTTP origin {}: {}", base::quote_text(origin), target.error())));
  auto future = net::spawn_dev_http_worker(std::move(target->authority), kDevHttpTimeout, target->address,
                                           release_request(std::move(path)), core::new_cancellation_token(), std::nullopt);
  return core::block_on(future);
}

// The roots of MOLTRAVINE_CA_FILE when it is set, else the system's.
std::expected<net::TrustStore, std::string> release_trust_store() {
  const auto ca_file = sys::environment_variable("MOLTRAVINE_CA_FILE");
  if (!ca_file) {
    auto system = net::load_system_roots();
    if (!system) return std::unexpected(net::to_display_text(system.error()));
    return std::move(*system);
  }
  auto file = sys::open_file_for_reading(*ca_file);
  // Read whole: a root certificate may come after any amount of other text.
  auto text = file ? file->read_to_end(UINT64_MAX, 1 << 16) : std::unexpected(file.error());
  if (!text) return std::unexpected(sys::to_display_text(text.error()));
  auto store = net::add_pem_roots(*text);
  if (!store) return std::unexpected(net::to_display_text(store.error()));
  return std::move(*store);
}

// The answer, or a message that needs no URL in front (trust store, origin).
std::expected<std::expected<net::HttpResponse, net::TransportError>, std::string> fetch_https(std::string_view origin,
                                                                                              std::string path) {
  auto trust = release_trust_store();
  if (!trust) return std::unexpected(trust.error());
  auto client = net::parse_https_origin(origin, std::move(*trust));
  if (!client) return std::unexpected(net::to_display_text(client.error()));
  auto future = net::spawn_https_worker(*client, release_request(std::move(path)), core::new_cancellation_token(), std::nullopt);
  return core::block_on(future);
}

FetchResult judge(const std::string& url, std::expected<net::HttpResponse, net::TransportError> answer) {
  if (!answer) return std::unexpected(base::format("{}: {}", url, net::to_display_text(answer.error())));
  switch (answer->status) {
    case 200: return std::move(answer->body);
    case 404: return std::nullopt;
    case 301: case 302: case 303: case 307: case 308: {
      std::string location = "another address";
      if (auto l = net::find_header(answer->headers, "location")) location = *l;
      return std::unexpected(base::format("{} redirects to {}, but releases are read where games load them", url, location));
    }
    default: return std::unexpected(base::format("{} answered HTTP {}", url, answer->status));
  }
}

}  // namespace

FetchResult fetch_release_file(const package::EngineBase& base, std::string_view relative) {
  std::string path = base::format("{}/{}", base.path, relative);
  std::string url = base.origin + path;
  if (base.origin.starts_with("https://")) {
    auto answer = fetch_https(base.origin, std::move(path));
    if (!answer) return std::unexpected(answer.error());
    return judge(url, std::move(*answer));
  }
  if (base.origin.starts_with("http://")) {
    auto answer = fetch_dev_http(base.origin, std::move(path));
    if (!answer && answer.error().kind == net::TransportError::Kind::Unsupported)
      return std::unexpected(net::to_display_text(answer.error()));
    return judge(url, std::move(answer));
  }
  return std::unexpected(base::format("transport unavailable: dev HTTP origin {}: only http:// is supported",
                                      base::quote_text(base.origin)));
}

}  // namespace moltravine::tools
