/*
 * Resolves the platform's API origin and trusted roots from the environment, then opens a
 * signed-in client over them. `platform_origin` chains `platform_api_base` and `platform_https`.
 * `open_platform_session` takes that origin and the environment's credential, and signs in first
 * when the credential is a deployment key. The session it returns holds the origin text, the HTTPS
 * client, the session's own token cell and the client. Every failure comes back as display text,
 * not an error object.
 */
#include "platform/session.hpp"

#include "platform/account.hpp"
#include "net/trust_store.hpp"
#include "sys/environment.hpp"

namespace moltravine::platform {

std::expected<std::string, std::string> platform_api_base() {
  std::string base = sys::environment_text("MOLTRAVINE_API_BASE").value_or(std::string(kBuiltInApiBase));
  // Only the scheme is checked here; host and port are left to `parse_https_origin` in
  // `platform_https`.
  if (base.size() < 8 || !base.starts_with("https://"))
    return std::unexpected(std::string("MOLTRAVINE_API_BASE must be an https:// origin"));
  return base;
}

std::expected<std::pair<std::string, net::HttpsClient>, std::string> platform_https(std::string base,
                                                                                    std::chrono::milliseconds timeout) {
  const auto ca_file = sys::environment_variable("MOLTRAVINE_CA_FILE");
  // A set MOLTRAVINE_CA_FILE replaces the system roots instead of adding to them.
  std::expected<net::TrustStore, net::TransportError> trust =
      ca_file ? net::load_roots_from_bundle(*ca_file) : net::load_system_roots();
  if (!trust) return std::unexpected(net::to_display_text(trust.error()));
  auto https = net::parse_https_origin(base, std::move(*trust));
  if (!https) return std::unexpected(net::to_display_text(https.error()));
  https->timeout = timeout;
  return std::pair{std::move(base), std::move(*https)};
}

std::expected<std::pair<std::string, net::HttpsClient>, std::string> platform_origin(std::chrono::milliseconds timeout) {
  auto base = platform_api_base();
  if (!base) return std::unexpected(base.error());
  return platform_https(std::move(*base), timeout);
}

std::expected<PlatformSession, std::string> open_platform_session(
    std::pair<std::string, net::HttpsClient> origin, const std::function<void(std::string_view)>& announce) {
  auto credential = credential_from_env();
  if (!credential) return std::unexpected(credential.error());
  auto cell = std::make_shared<TokenCell>();
  // There are two cells with the same token. The client gets `cell` and may empty it; `kept` goes
  // to the session unchanged.
  auto kept = std::make_unique<TokenCell>();
  if (auto* access = std::get_if<AccessTokenCredential>(&*credential)) {
    cell->token = access->token;
    kept->token = access->token;
  } else {
    const auto& key = std::get<DeploymentKey>(*credential);
    // This throwaway client starts with an empty token and is used only for the key exchange.
    PlatformClient sign_in =
        new_platform_client(origin.second, std::make_shared<TokenCell>(std::string()), ClientSettings{});
    auto session = sign_in_with_key(sign_in, key, core::new_cancellation_token());
    if (!session) return std::unexpected(to_display_text(session.error()));
    // A sign-in that succeeds but returns no session is a rejected key, and gets its own message
    // instead of a transport or HTTP error.
    if (!*session) return std::unexpected(std::string(kUnknownKeyMessage));
    if (announce) announce("Signed in with the deployment key");
    cell->token = (*session)->access_token;
    kept->token = (*session)->access_token;
  }
  // The session's client is built only after the token is known, so its cell is never empty at
  // start.
  PlatformClient client = new_platform_client(origin.second, std::move(cell), ClientSettings{});
  return PlatformSession{std::move(origin.first), std::move(origin.second), std::move(kept), std::move(client)};
}

}  // namespace moltravine::platform
