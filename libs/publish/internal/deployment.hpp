#pragma once
// A server deployment after the upload: the wait for it to run, its latest crash record, and the
// hosted address. Requests go through `retry_rate_limited`.
//
// Deployment: GET .../container/logs?tail=200 until "deploymentStatus" is "running" or "failed"
// or the wait is used up, polling every 2 s for the first 30 s and every 5 s after; a refusal is
// "reading the deployment: HTTP {status}[ {code}][: {message}]", the message part only when the
// answer's "error" (else "message") is a text that is not empty.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "platform/client.hpp"
#include "publish/report.hpp"

namespace moltravine::publish {

struct DeploymentTiming {
  std::chrono::milliseconds early_interval{2000};
  std::chrono::milliseconds late_interval{5000};
  std::chrono::milliseconds early_span{30000};
};

struct DeploymentOutcome {
  std::string status;
  json::JsonValue view;
};

std::expected<DeploymentOutcome, std::string> wait_for_deployment(platform::PlatformClient& client, std::string_view game_id,
                                                                  std::chrono::seconds longest_wait,
                                                                  const LineSink& out,
                                                                  const DeploymentTiming& timing = {});

std::optional<json::JsonValue> fetch_latest_crash(platform::PlatformClient& client, std::string_view game_id);

// The hosted-address query: the 2xx answer (or null); prints "Hosted at {url}" when it names one.
// Fails only when the request got no answer.
std::expected<json::JsonValue, std::string> query_hosting(platform::PlatformClient& client, std::string_view game_id,
                                                          const LineSink& out);

}  // namespace moltravine::publish
