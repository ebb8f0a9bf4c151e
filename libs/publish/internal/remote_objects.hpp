#pragma once
// The game's remote objects on the platform: what it lacks, what it may release to make room, and
// the objects it lacks sent from the folder packaging wrote. Requests go through
// `send_api_request`, which does not wait out 429.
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

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "platform/client.hpp"
#include "platform/upload.hpp"
#include "publish/report.hpp"

namespace moltravine::publish {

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

}  // namespace moltravine::publish
