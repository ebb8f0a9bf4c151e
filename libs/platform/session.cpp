#include "platform_session.hpp"

#include <cstdlib>

#include "base/utf8.hpp"
#include "output.hpp"
#include "sdk/account.hpp"
#include "sdk/trust_store.hpp"

namespace moltravine::tools {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view text(value);
  if (base::valid_utf8_prefix(text) != text.size()) return std::nullopt;
  return std::string(text);
}

std::expected<std::string, std::string> platform_api_base() {
  std::string base = env_text("MOLTRAVINE_API_BASE").value_or(std::string(kBuiltInApiBase));
  if (base.size() < 8 || !base.starts_with("https://"))
    return std::unexpected(std::string("MOLTRAVINE_API_BASE must be an https:// origin"));
  return base;
}

std::expected<std::pair<std::string, sdk::HttpsClient>, std::string> platform_https(std::string base,
                                                                                    std::chrono::milliseconds timeout) {
  std::expected<sdk::TrustStore, sdk::TransportError> trust =
      std::getenv("MOLTRAVINE_CA_FILE") ? sdk::load_roots_from_bundle(std::getenv("MOLTRAVINE_CA_FILE"))
                                        : sdk::load_system_roots();
  if (!trust) return std::unexpected(sdk::to_display_text(trust.error()));
  auto https = sdk::parse_https_origin(base, std::move(*trust));
  if (!https) return std::unexpected(sdk::to_display_text(https.error()));
  https->timeout = timeout;
  return std::pair{std::move(base), std::move(*https)};
}

std::expected<std::pair<std::string, sdk::HttpsClient>, std::string> platform_origin(std::chrono::milliseconds timeout) {
  auto base = platform_api_base();
  if (!base) return std::unexpected(base.error());
  return platform_https(std::move(*base), timeout);
}

std::expected<PlatformSession, std::string> open_platform_session(std::pair<std::string, sdk::HttpsClient> origin,
                                                                  bool announce_sign_in) {
  auto credential = sdk::credential_from_env();
  if (!credential) return std::unexpected(credential.error());
  auto cell = std::make_shared<sdk::TokenCell>();
  auto kept = std::make_unique<sdk::TokenCell>();
  if (auto* access = std::get_if<sdk::AccessTokenCredential>(&*credential)) {
    cell->token = access->token;
    kept->token = access->token;
  } else {
    const auto& key = std::get<sdk::DeploymentKey>(*credential);
    sdk::PlatformClient sign_in =
        sdk::new_platform_client(origin.second, std::make_shared<sdk::TokenCell>(std::string()), sdk::ClientSettings{});
    auto session = sdk::sign_in_with_key(sign_in, key, core::new_cancellation_token());
    if (!session) return std::unexpected(sdk::to_display_text(session.error()));
    if (!*session) return std::unexpected(std::string(sdk::kUnknownKeyMessage));
    if (announce_sign_in) print_line("Signed in with the deployment key");
    cell->token = (*session)->access_token;
    kept->token = (*session)->access_token;
  }
  sdk::PlatformClient client = sdk::new_platform_client(origin.second, std::move(cell), sdk::ClientSettings{});
  return PlatformSession{std::move(origin.first), std::move(origin.second), std::move(kept), std::move(client)};
}

}  // namespace moltravine::tools
