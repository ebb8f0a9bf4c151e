#pragma once
// The platform steps of publishing around the bundle upload: the
// remote-object synchronisation, the server deployment wait with its crash record, the hosted
// address, and the publish report with the JSON helpers it needs.
//
// Requests go through `retry_rate_limited` (deployment, hosting) or `send_api_request`
// (remote objects, which do not wait out 429). Status lines go to the `LineSink` given, never
// straight to a stream, and text from the platform reaches them escaped.
//
// Remote objects: POST .../remote-objects/missing with the index bytes as the body learns what
// the platform lacks; a plan that does not fit is followed by one POST .../remote-objects/prune
// and a second plan; then each missing object is read by `RemoteObjectSource`, its length and
// SHA-256 checked against the plan, and uploaded in parts. Every failure is "uploading the
// remote objects: {message}", where the message is one of
//   "{n} of the game's remote objects were taken down and the platform will not host them
//    (first {sha256}: {reason}); publish a version without them"
//   "the game's remote objects would not fit on the platform: {needed} bytes more for a game
//    holding {used} of {max} bytes ({used objects} of {max objects} objects), whose account's
//    games hold {account used} of {account max} bytes; ask the platform to raise the game's
//    remote limits, or host the files yourself (engine.remote.urls)"
//   "a missing object without its sha256", "a missing object without its size"
//   "reading remote object {name}: {source's text}", "{name} is {n} bytes, and its index says {m}"
//   "{name} does not hold the content its SHA-256 names"
//   "response: {JSON error}", or the platform error's message.
//
// Deployment: GET .../container/logs?tail=200 until "deploymentStatus" is "running" or "failed"
// or the wait is used up, polling every 2 s for the first 30 s and every 5 s after; a refusal is
// "reading the deployment: HTTP {status}[ {code}][: {message}]", the message part only when the
// answer's "error" (else "message") is a text that is not empty.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "package/web/upload.hpp"
#include "platform/client.hpp"
#include "platform/upload.hpp"

namespace moltravine::publish {

using LineSink = std::function<void(std::string_view)>;

// ---- JSON helpers ----------------------------------------------------------------------------

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string bundle_sha256(std::span<const uint8_t> bytes);
// Compact JSON under the default limits.
std::expected<std::string, json::JsonError> json_text(const json::JsonValue& value);
// An object of `members`; a later member replaces an earlier one of the same name.
json::JsonValue json_object_of(std::vector<std::pair<std::string, json::JsonValue>> members);

// Writes the report's compact JSON as "publish-report.json" in `dir` (created with its parents):
// through a temporary file renamed over the report, so a reader never sees half a report.
std::expected<void, std::string> write_publish_report(const std::string& dir, const json::JsonValue& report);

// ---- Remote objects --------------------------------------------------------------------------

struct BlockedObject {
  std::string sha256, reason;
};

struct RemoteObjectPlan {
  std::vector<platform::MissingObject> missing;
  std::vector<BlockedObject> blocked;
  std::string base_url;
  uint64_t max_bytes = 0, max_objects = 0, used_bytes = 0, used_objects = 0;
  uint64_t account_max_bytes = 0, account_used_bytes = 0, max_part_bytes = 0, needed_bytes = 0;
  bool fits = true;
};

std::expected<json::JsonValue, platform::SdkError> post_remote_json(platform::PlatformClient& client, net::HttpRequest request,
                                                          const core::CancellationToken& cancel);
std::expected<RemoteObjectPlan, platform::SdkError> plan_remote_objects(platform::PlatformClient& client, std::string_view game_id,
                                                              std::span<const uint8_t> index_text,
                                                              const core::CancellationToken& cancel);
// (released, released bytes)
std::expected<std::pair<uint64_t, uint64_t>, platform::SdkError> prune_remote_objects(platform::PlatformClient& client,
                                                                            std::string_view game_id,
                                                                            std::span<const uint8_t> index_text,
                                                                            const core::CancellationToken& cancel);

// The distinct (sha256, compressed) objects the index lists; 0 for an index that does not parse.
uint64_t count_listed_objects(std::span<const uint8_t> index_text);

// Reads one object file; the error is a text for the message.
using RemoteObjectSource = std::function<std::expected<std::vector<uint8_t>, std::string>(const platform::MissingObject&)>;

// Reads objects from the folder `package --remote-out` wrote: "{first two}/{sha256 in lower
// case}[.z]" below `folder`, never through a link.
RemoteObjectSource remote_folder_source(std::string folder);

// The report member {"baseUrl","held","listed","pruned","sent","sentBytes"} or the failure's text.
std::expected<json::JsonValue, std::string> sync_remote_objects(platform::PlatformClient& client, std::string_view game_id,
                                                                std::span<const uint8_t> index_text,
                                                                const RemoteObjectSource& source, const LineSink& out);

// ---- Deployment and hosting ------------------------------------------------------------------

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
