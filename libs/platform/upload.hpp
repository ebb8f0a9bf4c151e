#pragma once
// Uploads to the platform: a game's upload caps, the publish bundle in one HTTPS request, the
// sentences that explain a refused upload, and one remote object in ranged parts.
//
// Caps: GET /api/v1/me/github-games/{game id}/limits with "accept: application/json", through
// `retry_rate_limited`; "maxBytes" (up to 512 MiB) and "maxPaths" (up to 65,536) count when they
// are plain positive integers. Any failure, or an answer naming neither, gives nothing.
//
// Bundle upload: POST with "content-type: application/gzip" and "accept: application/json" to
//   Existing:               /api/v1/me/github-games/{game id}/bundle
//   New with a name:        /api/v1/me/github-games/upload?displayName={name}
//   New without a name:     /api/v1/me/github-games/upload
// and "?mode=merge" appended for merge mode; game id and name are percent-encoded (a game id of
// the `--game-id` form is unchanged by that). Sent through `retry_rate_limited`; a status outside
// 200-299 fails with `upload_refusal_message`. The answer is parsed by `parse_answer_body`, so a
// 2xx body that is not JSON gives null, not an error.
//
// Remote-object part: PUT /api/v1/me/github-games/{game id}/remote-objects/{sha256}[.z] with
// "content-type: application/octet-stream", "accept: application/json", "content-range: bytes
// {first}-{last}/{total}" when the object needs more than one part, and "x-remote-file-size:
// {size}" for a compressed object. 200/201 store the object, 202 takes the part, 409 with a
// "receivedBytes" below the total resumes from there (at most three times per object); the rest
// are the answer's `SdkError`. A 202 to the last part fails with Decode "the platform took every
// part of {name} without storing it". Parts are at most 64 MiB and go one at a time.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/task.hpp"
#include "json/json.hpp"
#include "platform/client.hpp"
#include "platform/error.hpp"

namespace moltravine::platform {

struct UploadTarget {
  struct Existing {
    std::string game_id;
  };
  struct New {
    std::optional<std::string> display_name;
  };
  std::variant<Existing, New> value;
};

// The caps the platform names for a game; a cap it leaves out is absent.
struct UploadCaps {
  std::optional<uint64_t> max_bytes;
  std::optional<uint64_t> max_paths;
};

std::optional<UploadCaps> fetch_upload_caps(PlatformClient& client, std::string_view game_id);

// The body read as text (invalid UTF-8 replaced) and parsed under the default JSON limits (2 MiB,
// depth 64, 100,000 values, 1 MiB strings); null when it does not parse. Never fails.
json::JsonValue parse_answer_body(std::span<const uint8_t> body);

// The request path of the bundle upload.
std::string bundle_upload_path(const UploadTarget& target, bool merge);

// The platform's answer to a bundle accepted with a 2xx status, or the failure. The bytes are
// shared by every attempt, never copied; the span form copies them once.
std::expected<json::JsonValue, ApiFailure> upload_bundle_http(PlatformClient& client, const UploadTarget& target,
                                                              std::shared_ptr<const std::vector<uint8_t>> bundle,
                                                              bool merge);
std::expected<json::JsonValue, ApiFailure> upload_bundle_http(PlatformClient& client, const UploadTarget& target,
                                                              std::span<const uint8_t> bundle, bool merge);

// The sentence for a refused upload:
//   403 with code "terms_acceptance_required": "the account must accept the current Moltravine
//     terms interactively; then publish again"
//   413 with a number "maxBytes": "the bundle is over this game's upload limit of {n} bytes: …"
//   413 with a number "limitBytes": "the bundle is over the hosting allowance ({n} bytes left): …"
//   other 413: "the CDN refused a body this large; publish with --socket"
//   507: "the platform has no room for uploads right now; try again later"
//   else: "upload refused (HTTP {status}): {error}" with the answer's "error" string (escaped).
std::string upload_refusal_message(uint16_t status, const json::JsonValue& answer);

// The largest bundle the HTTPS upload carries: the platform's CDN refuses larger bodies, so larger
// bundles go over the upload socket.
inline constexpr uint64_t kSocketOnlyBytes = 94371840;

// What a failed socket upload says: for a bundle over `kSocketOnlyBytes` (90 MiB) the failure's
// text followed by why such a bundle cannot go over HTTP; otherwise the failure's text alone.
std::string socket_only_message(uint64_t bundle_size, ApiFailure error);

// One object the platform lacks, as its missing list names it.
struct MissingObject {
  std::string sha256;       // 64 hexadecimal digits
  uint64_t size = 0;        // uncompressed bytes
  uint64_t stored = 0;      // bytes of the object file (compressed length for a compressed object)
  bool compressed = false;  // the object file holds DEFLATE data and its name ends in ".z"
};

inline constexpr uint64_t kMaxRemotePartBytes = 64ull * 1024 * 1024;

// Uploads `bytes` (the object file, `stored` bytes) in parts of `part_size` (capped at 64 MiB);
// `on_acknowledged` hears the count of bytes the platform has taken after each accepted part.
std::expected<void, SdkError> upload_remote_object(PlatformClient& client, std::string_view game_id,
                                                   const MissingObject& object, std::span<const uint8_t> bytes,
                                                   uint64_t part_size, const core::CancellationToken& cancel,
                                                   const std::function<void(uint64_t)>& on_acknowledged);

}  // namespace moltravine::platform
