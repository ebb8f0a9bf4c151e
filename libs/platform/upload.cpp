/*
 * Talks to the platform's upload endpoints. It reads a game's upload caps, posts a publish bundle
 * in one request, turns refusals into sentences, and sends one remote object in ranged PUT parts.
 * Caps and bundle requests go through `retry_rate_limited`. Object parts go through
 * `send_api_request` with a cancellation token, and this file itself resumes them on 202 and 409.
 * Every answer body is read by `parse_answer_body`, which never fails, so a non-JSON body only
 * becomes a null value.
 */
#include "platform/upload.hpp"

#include <algorithm>

#include "base/bytes.hpp"
#include "base/decimal.hpp"
#include "base/utf8.hpp"
#include "base/display.hpp"
#include "base/format.hpp"

namespace moltravine::platform {

namespace {

// Response byte cap (16 MiB) for every request made here.
constexpr uint64_t kAnswerBudget = 16777216;
// Counts 409 resumes per object, not per part.
constexpr uint32_t kMaxConflicts = 3;
// Upper clamp on a reported "maxBytes" (512 MiB); the platform may report more, but callers never
// see more.
constexpr uint64_t kMaxCapBytes = 536870912;
constexpr uint64_t kMaxCapPaths = 65536;

constexpr std::string_view kRemoteAdvice =
    ": serve large files from the game's own hosts as remote files (engine.remote.files= in moltravine.txt), or ask "
    "the platform to raise the game's limit";

// Returns a number member's text as written, or null when the key is missing or not a number. The
// text lets callers range-check it with `number_text_to_u64` and print it unchanged in messages.
const std::string* number_member(const json::JsonValue& answer, std::string_view key) {
  const json::JsonValue* value = answer.get(key);
  return value ? value->if_number_text() : nullptr;
}

using base::as_text;

}  // namespace

std::optional<UploadCaps> fetch_upload_caps(PlatformClient& client, std::string_view game_id) {
  net::HttpRequest request;
  request.path = game_endpoint_path(game_id, "limits");
  request.max_response_bytes = kAnswerBudget;
  // Marked replayable, unlike both uploads below, which send a body and are not.
  request.replayable = true;
  auto answer = retry_rate_limited(client, with_header(std::move(request), "accept", "application/json"));
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  json::JsonValue body = parse_answer_body(answer->body);
  // A non-object answer, or an empty object, means the platform named no caps.
  if (!body.is_object() || body.as_object().empty()) return std::nullopt;
  // A value that `number_text_to_u64` rejects, or zero, counts as absent. For example, maxBytes
  // 1073741824 is kept and then clamped to 536870912.
  auto positive = [&](std::string_view key) -> std::optional<uint64_t> {
    const std::string* text = number_member(body, key);
    auto value = text ? base::number_text_to_u64(*text) : std::nullopt;
    return value && *value > 0 ? value : std::nullopt;
  };
  UploadCaps caps{positive("maxBytes"), positive("maxPaths")};
  // Caps are returned only when at least one of the two is present.
  if (!caps.max_bytes && !caps.max_paths) return std::nullopt;
  if (caps.max_bytes) caps.max_bytes = std::min(*caps.max_bytes, kMaxCapBytes);
  if (caps.max_paths) caps.max_paths = std::min(*caps.max_paths, kMaxCapPaths);
  return caps;
}

json::JsonValue parse_answer_body(std::span<const uint8_t> body) {
  // Invalid bytes are replaced before parsing, so a non-UTF-8 body fails only as JSON and never as
  // text.
  const std::string text = base::lossy_utf8(as_text(body));
  auto parsed = json::parse_json(text, json::default_json_limits());
  return parsed ? std::move(*parsed) : json::JsonValue();
}

// For example, Existing with game id "g1" and merge set gives
// "/api/v1/me/github-games/g1/bundle?mode=merge".
std::string bundle_upload_path(const UploadTarget& target, bool merge) {
  std::string path;
  if (auto* existing = std::get_if<UploadTarget::Existing>(&target.value)) {
    path = base::format("/api/v1/me/github-games/{}/bundle", percent_encode_segment(existing->game_id));
  } else if (auto& name = std::get<UploadTarget::New>(target.value).display_name) {
    path = base::format("/api/v1/me/github-games/upload?displayName={}", percent_encode_segment(*name));
  } else {
    path = "/api/v1/me/github-games/upload";
  }
  if (merge) path += "?mode=merge";
  return path;
}

std::expected<json::JsonValue, ApiFailure> upload_bundle_http(PlatformClient& client, const UploadTarget& target,
                                                              std::span<const uint8_t> bundle, bool merge) {
  // The span form copies the bytes once into a shared vector, which every attempt in
  // `retry_rate_limited` then reuses.
  return upload_bundle_http(client, target,
                            std::make_shared<const std::vector<uint8_t>>(bundle.begin(), bundle.end()), merge);
}

std::expected<json::JsonValue, ApiFailure> upload_bundle_http(PlatformClient& client, const UploadTarget& target,
                                                              std::shared_ptr<const std::vector<uint8_t>> bundle,
                                                              bool merge) {
  net::HttpRequest request;
  request.method = net::HttpMethod::Post;
  request.path = bundle_upload_path(target, merge);
  request = with_header(std::move(request), "content-type", "application/gzip");
  request = with_header(std::move(request), "accept", "application/json");
  request.body = net::RequestBody(std::move(bundle));
  request.max_response_bytes = kAnswerBudget;
  request.replayable = false;
  auto answer = retry_rate_limited(client, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The body is parsed before the status is checked, so a refusal can still read its "error",
  // "code" and number members.
  json::JsonValue json = parse_answer_body(answer->body);
  if (answer->status >= 200 && answer->status <= 299) return json;
  return std::unexpected(ApiFailure{upload_refusal_message(answer->status, json)});
}

// The checks run in a fixed order: the 403 terms case, then 413 with maxBytes, then with
// limitBytes, then 507, then the generic sentence. `error` is filled only from a string "error"
// member.
std::string upload_refusal_message(uint16_t status, const json::JsonValue& answer) {
  std::string error;
  if (auto* e = answer.get("error"); e && e->is_string()) error = e->as_string();
  if (status == 403) {
    if (auto* code = answer.get("code"); code && code->is_string() && code->as_string() == "terms_acceptance_required")
      return "the account must accept the current Moltravine terms interactively; then publish again";
  }
  if (status == 413) {
    if (auto* max = number_member(answer, "maxBytes"))
      return base::format("the bundle is over this game's upload limit of {} bytes{}", *max, kRemoteAdvice);
    if (auto* left = number_member(answer, "limitBytes"))
      return base::format("the bundle is over the hosting allowance ({} bytes left){}", *left, kRemoteAdvice);
    return "the CDN refused a body this large; publish with --socket";
  }
  if (status == 507) return "the platform has no room for uploads right now; try again later";
  // The platform's error text is escaped, so control characters reach the terminal only as
  // escapes.
  return base::format("upload refused (HTTP {}): {}", status, base::escape_hidden(error));
}

std::string socket_only_message(uint64_t bundle_size, ApiFailure error) {
  std::string text = to_display_text(error);
  // Up to and including 94371840 bytes, the failure's text stands alone; above that, the sentence
  // adds why HTTP cannot carry the bundle.
  if (bundle_size <= kSocketOnlyBytes) return text;
  return base::format(
      "{}. The bundle is {} bytes ({:.1} MB), past the about {} MB the platform's CDN takes in one HTTP request, so it "
      "goes only over the upload socket: publish again, or make the upload smaller by serving large files as remote "
      "objects (engine.remote.files= with engine.remote.urls=platform in moltravine.txt, packaged with --remote-out DIR "
      "and published with --remote-out DIR, which uploads them in parts of at most 64 MiB)",
      text, bundle_size, static_cast<double>(bundle_size) / 1000000.0, 100);
}

std::expected<void, SdkError> upload_remote_object(PlatformClient& client, std::string_view game_id,
                                                   const MissingObject& object, std::span<const uint8_t> bytes,
                                                   uint64_t part_size, const core::CancellationToken& cancel,
                                                   const std::function<void(uint64_t)>& on_acknowledged) {
  // Each part is at most 64 MiB, whatever the caller asks for.
  const uint64_t part = std::min(part_size, kMaxRemotePartBytes);
  const uint64_t total = bytes.size();
  const std::string name = remote_object_path(object.sha256, object.compressed);
  // The URL segment is the sha256, plus ".z" for a compressed object, percent-encoded.
  const std::string path = game_endpoint_path(
      game_id, "remote-objects/" + percent_encode_segment(object.compressed ? object.sha256 + ".z" : object.sha256));
  uint64_t offset = 0;
  uint32_t conflicts = 0;
  for (;;) {
    // For example, with a total of 157286400 and parts of 67108864, the parts cover bytes
    // 0-67108863, 67108864-134217727 and 134217728-157286399.
    const uint64_t end = std::min(offset + part, total);
    net::HttpRequest request;
    request.method = net::HttpMethod::Put;
    request.path = path;
    request = with_header(std::move(request), "content-type", "application/octet-stream");
    request = with_header(std::move(request), "accept", "application/json");
    // An object that fits in one part is sent with no content-range header.
    if (total > part)
      request = with_header(std::move(request), "content-range", base::format("bytes {}-{}/{}", offset, end - 1, total));
    if (object.compressed) request = with_header(std::move(request), "x-remote-file-size", std::to_string(object.size));
    request.body = std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(offset),
                                        bytes.begin() + static_cast<ptrdiff_t>(end));
    request.max_response_bytes = kAnswerBudget;
    request.replayable = false;

    // Sent once per part with no rate-limit retry here; a 429 falls through to
    // `error_from_response` below.
    auto answer = send_api_request(client, std::move(request), cancel);
    if (!answer) return std::unexpected(std::move(answer.error()));
    switch (answer->status) {
      case 200:
      case 201:
        // The object is stored whole, so every byte counts as acknowledged.
        on_acknowledged(total);
        return {};
      case 202:
        // A 202 means the part was taken but the object is not stored yet; the next part starts
        // where this one ended.
        offset = end;
        on_acknowledged(end);
        if (offset >= total)
          return std::unexpected(SdkError::plain(SdkErrorKind::Decode,
                                                 base::format("the platform took every part of {} without storing it", name)));
        continue;
      default: break;
    }
    // The client's clock lets a date-form retry-after become a delay in the returned error.
    SdkError error = error_from_response(*answer, client_unix_now(client));
    // A 409 whose details give a "receivedBytes" below the total restarts from that offset, up to
    // three times. For example, receivedBytes 1048576 makes the next part start at byte 1048576. A
    // value that is missing or not below the total returns the 409 as the error.
    if (answer->status == 409 && conflicts < kMaxConflicts && error.details) {
      const std::string* received = number_member(*error.details, "receivedBytes");
      if (auto value = received ? base::number_text_to_u64(*received) : std::nullopt; value && *value < total) {
        ++conflicts;
        offset = *value;
        continue;
      }
    }
    return std::unexpected(std::move(error));
  }
}

}  // namespace moltravine::platform
