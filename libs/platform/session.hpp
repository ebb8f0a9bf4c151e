#pragma once
// The signed-in platform client the commands that talk to the platform share: the API origin
// from MOLTRAVINE_API_BASE (else the built-in one), the trusted roots from MOLTRAVINE_CA_FILE
// (else the system's), and the developer credential from the environment, signing in first when
// it is a deployment key. The access token lives only in token cells, which wipe it, and never
// reaches a message.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/https.hpp"
#include "platform/client.hpp"

namespace moltravine::platform {

inline constexpr std::string_view kBuiltInApiBase = "https://api.moltravine.com";

struct PlatformSession {
  std::string api_base;  // the origin text as used, for the report
  net::HttpsClient https;
  // The access token of the environment or the sign-in, as it was: a 401 empties the client's
  // own cell, never this one.
  std::unique_ptr<const TokenCell> access_token;
  PlatformClient client;
};

// MOLTRAVINE_API_BASE (else the built-in origin); refuses a text that does not begin "https://".
std::expected<std::string, std::string> platform_api_base();
// The HTTPS client of `base` with `timeout`, trusting MOLTRAVINE_CA_FILE's roots (else the
// system's); fails with the trust store's or the origin's message.
std::expected<std::pair<std::string, net::HttpsClient>, std::string> platform_https(std::string base,
                                                                                    std::chrono::milliseconds timeout);
// `platform_api_base` and then `platform_https`.
std::expected<std::pair<std::string, net::HttpsClient>, std::string> platform_origin(std::chrono::milliseconds timeout);

// Signs in over `origin`; a sign-in with a deployment key is announced to `announce` as "Signed in
// with the deployment key" when it is given.
std::expected<PlatformSession, std::string> open_platform_session(
    std::pair<std::string, net::HttpsClient> origin, const std::function<void(std::string_view)>& announce = nullptr);

}  // namespace moltravine::platform
