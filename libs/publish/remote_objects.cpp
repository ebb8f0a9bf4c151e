/*
 * Brings the platform's copy of a game's remote objects in line with a remote-object index. The
 * index is posted to learn which objects are missing. When the plan does not fit, objects no
 * version needs are pruned and the plan is asked for again. Each missing object is then read from
 * a source, checked against its size and digest, and uploaded in parts. post_remote_json is the
 * shared request path that turns a signed-in POST into a JSON value or an SdkError, and read_plan
 * turns the answer about missing objects into a RemoteObjectPlan. sync_steps drives the sequence
 * with throttled progress lines and returns the summary the publish report stores.
 */
#include "publish/internal/remote_objects.hpp"

#include <set>

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/display.hpp"
#include "base/format.hpp"
#include "package/web/remote_index.hpp"
#include "package/web/remote_objects.hpp"
#include "publish/internal/answers.hpp"
#include "sys/confined.hpp"
#include "sys/time.hpp"

namespace moltravine::publish {
namespace {

using internal::kAnswerBudget;
using internal::string_member;

// Yields a value only when the member is a JSON number whose text number_text_to_u64 accepts. A
// missing member, a string or an unconvertible number gives nullopt.
std::optional<uint64_t> u64_member(const json::JsonValue& value, std::string_view key) {
  const json::JsonValue* member = value.get(key);
  const std::string* text = member ? member->if_number_text() : nullptr;
  return text ? base::number_text_to_u64(*text) : std::nullopt;
}

// Converts bytes to MiB for the progress lines: divided by 1048576 and formatted with precision 1.
std::string mib(uint64_t bytes) { return base::format("{:.1}", static_cast<double>(bytes) / 1048576.0); }

}  // namespace

// Adds an accept header, and refuses before sending when no token is held. Statuses 2xx and 304
// count as success: a 204 or an empty body becomes a default JSON value, and any other body must
// parse within the API limits or it becomes a decode error. Every other status becomes the error
// that error_from_response builds, given the client's clock.
std::expected<json::JsonValue, platform::SdkError> post_remote_json(platform::PlatformClient& client, net::HttpRequest request,
                                                          const core::CancellationToken& cancel) {
  request = platform::with_header(std::move(request), "accept", "application/json");
  if (!client.token_holder || !client.token_holder->current_token()) return std::unexpected(platform::signed_out_error());
  auto answer = platform::send_api_request(client, std::move(request), cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if ((answer->status >= 200 && answer->status <= 299) || answer->status == 304) {
    if (answer->status == 204 || answer->body.empty()) return json::JsonValue();
    auto parsed = json::parse_json_bytes(answer->body, platform::api_json_limits());
    if (!parsed)
      return std::unexpected(platform::SdkError::plain(platform::SdkErrorKind::Decode, "response: " + json::to_display_text(parsed.error())));
    return std::move(*parsed);
  }
  return std::unexpected(platform::error_from_response(*answer, platform::client_unix_now(client)));
}

namespace {

// Builds the signed-in POST for one remote-objects endpoint. The index text is the JSON body,
// copied in, and the answer is bounded by kAnswerBudget.
net::HttpRequest remote_post(std::string_view game_id, std::string_view tail, std::span<const uint8_t> index_text) {
  net::HttpRequest request;
  request.method = net::HttpMethod::Post;
  request.path = platform::game_endpoint_path(game_id, tail);
  request = platform::with_header(std::move(request), "content-type", "application/json");
  request = platform::with_header(std::move(request), "accept", "application/json");
  request.body = std::vector<uint8_t>(index_text.begin(), index_text.end());
  request.max_response_bytes = kAnswerBudget;
  request.replayable = false;
  return request;
}

// A non-object answer gives an empty plan. Every missing entry must carry a sha256 that parses as
// a hex digest once lower-cased, and a numeric size; otherwise the whole answer is a decode error.
// Blocked entries and the remote limits are read leniently, with absent numbers taken as 0.
std::expected<RemoteObjectPlan, platform::SdkError> read_plan(const json::JsonValue& answer) {
  RemoteObjectPlan plan;
  if (!answer.is_object()) return plan;
  if (const auto* missing = answer.get("missing"); missing && missing->is_array()) {
    for (const auto& element : missing->as_array()) {
      const json::JsonValue* sha = element.is_object() ? element.get("sha256") : nullptr;
      // The digest is lower-cased only for the check. The plan keeps the platform's spelling,
      // which is why remote_folder_source lower-cases it again.
      if (!sha || !sha->is_string() || !package::parse_sha256_hex(base::to_lower_ascii(sha->as_string())))
        return std::unexpected(platform::SdkError::plain(platform::SdkErrorKind::Decode, "a missing object without its sha256"));
      auto size = u64_member(element, "size");
      if (!size) return std::unexpected(platform::SdkError::plain(platform::SdkErrorKind::Decode, "a missing object without its size"));
      platform::MissingObject object;
      object.sha256 = sha->as_string();
      object.size = *size;
      const json::JsonValue* compressed = element.get("compressed");
      object.compressed = compressed && compressed->is_bool() && compressed->as_bool();
      // Without stored, an object counts its size toward needed_bytes: size 1000 adds 1000, while
      // an entry with stored 400 adds 400.
      object.stored = u64_member(element, "stored").value_or(*size);
      plan.needed_bytes += object.stored;
      plan.missing.push_back(std::move(object));
    }
  }
  if (const auto* blocked = answer.get("blocked"); blocked && blocked->is_array())
    for (const auto& element : blocked->as_array())
      plan.blocked.push_back({string_member(element, "sha256"), string_member(element, "reason")});
  if (const auto* fits = answer.get("fits"); fits && fits->is_bool()) plan.fits = fits->as_bool();
  if (const auto* remote = answer.get("remote"); remote && remote->is_object()) {
    plan.max_bytes = u64_member(*remote, "maxBytes").value_or(0);
    plan.max_objects = u64_member(*remote, "maxObjects").value_or(0);
    plan.used_bytes = u64_member(*remote, "usedBytes").value_or(0);
    plan.used_objects = u64_member(*remote, "usedObjects").value_or(0);
    plan.max_part_bytes = u64_member(*remote, "maxPartBytes").value_or(0);
    plan.base_url = string_member(*remote, "baseUrl");
    if (const auto* account = remote->get("account"); account && account->is_object()) {
      plan.account_max_bytes = u64_member(*account, "maxBytes").value_or(0);
      plan.account_used_bytes = u64_member(*account, "usedBytes").value_or(0);
    }
  }
  return plan;
}

}  // namespace

// Posts the index to remote-objects/missing and reads the answer as a plan.
std::expected<RemoteObjectPlan, platform::SdkError> plan_remote_objects(platform::PlatformClient& client, std::string_view game_id,
                                                              std::span<const uint8_t> index_text,
                                                              const core::CancellationToken& cancel) {
  auto answer = post_remote_json(client, remote_post(game_id, "remote-objects/missing", index_text), cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_plan(*answer);
}

// Returns the released count and the released bytes, in that order. A non-object answer or an
// absent number reads as 0.
std::expected<std::pair<uint64_t, uint64_t>, platform::SdkError> prune_remote_objects(platform::PlatformClient& client,
                                                                            std::string_view game_id,
                                                                            std::span<const uint8_t> index_text,
                                                                            const core::CancellationToken& cancel) {
  auto answer = post_remote_json(client, remote_post(game_id, "remote-objects/prune", index_text), cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!answer->is_object()) return std::pair<uint64_t, uint64_t>{0, 0};
  return std::pair<uint64_t, uint64_t>{u64_member(*answer, "released").value_or(0),
                                       u64_member(*answer, "releasedBytes").value_or(0)};
}

// Counts the distinct objects an index names, keyed by sha256 and by whether the entry has a
// stored member. For example, three paths with digests A, A and B, none with stored, count 2. An
// index that does not parse, or that lacks a files object, counts 0.
uint64_t count_listed_objects(std::span<const uint8_t> index_text) {
  auto parsed = json::parse_json_bytes(index_text, platform::api_json_limits());
  if (!parsed || !parsed->is_object()) return 0;
  const json::JsonValue* files = parsed->get("files");
  if (!files || !files->is_object()) return 0;
  std::set<std::pair<std::string, bool>> distinct;
  for (const auto& [path, entry] : files->as_object())
    distinct.emplace(string_member(entry, "sha256"), entry.is_object() && entry.get("stored") != nullptr);
  return distinct.size();
}

// The folder is opened afresh through a confined root for each object, and the file is named from
// the digest and the compression flag. Every failure names that file and the folder, and gives the
// package command that writes it.
RemoteObjectSource remote_folder_source(std::string folder) {
  return [folder = std::move(folder)](const platform::MissingObject& object) -> std::expected<std::vector<uint8_t>, std::string> {
    // The folder names objects by their lower-case digest; the platform may write either case.
    const std::string name = platform::remote_object_path(base::to_lower_ascii(object.sha256), object.compressed);
    auto fail = [&](const std::string& why) {
      return std::unexpected(base::format("{} in {}: {} (package with --remote-out {} to write it)", name, folder, why, folder));
    };
    auto root = sys::open_confined_root(folder);
    if (!root) return fail(sys::to_display_text(root.error()));
    auto file = sys::open_confined(*root, name);
    if (!file) return fail(sys::to_display_text(file.error()));
    auto bytes = file->read_to_end(package::kMaxRemoteFileBytes + 1, 1 << 20);
    if (!bytes) return fail(sys::to_display_text(bytes.error()));
    return std::vector<uint8_t>(bytes->begin(), bytes->end());
  };
}

namespace {

// Prints progress at most once a second, and always for the first call and the last object.
class ProgressLines {
 public:
  // last_ns_ starts two seconds in the past, so the first call always prints.
  explicit ProgressLines(const LineSink& out) : out_(out), last_ns_(sys::monotonic_ns() - 2000000000) {}
  void show(uint64_t objects_done, uint64_t objects_total, uint64_t bytes_done, uint64_t bytes_total) {
    const int64_t now = sys::monotonic_ns();
    // For example, after a print, calls at 0.3 s and 0.8 s are skipped and a call at 1.2 s prints.
    // A clock reading earlier than last_ns_ is also skipped unless the objects are all done.
    if (objects_done != objects_total && (now < last_ns_ || now - last_ns_ < 1000000000)) return;
    last_ns_ = now;
    out_(base::format("Remote objects: {}/{} sent ({} of {} MiB)", objects_done, objects_total, mib(bytes_done),
                     mib(bytes_total)));
  }

 private:
  // Held by reference, so the sink must outlive this object, as sync_steps' out parameter does.
  const LineSink& out_;
  int64_t last_ns_;
};

// One cancellation token spans every request of the sync. The listed count is taken before
// planning, so the summary can say how many objects the platform already held.
std::expected<json::JsonValue, platform::SdkError> sync_steps(platform::PlatformClient& client, std::string_view game_id,
                                                    std::span<const uint8_t> index_text,
                                                    const RemoteObjectSource& source, const LineSink& out) {
  const core::CancellationToken cancel = core::new_cancellation_token();
  ProgressLines progress(out);
  const uint64_t listed = count_listed_objects(index_text);
  auto plan = plan_remote_objects(client, game_id, index_text, cancel);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // Any blocked object ends the sync as Forbidden; only the first is named, with its reason
  // escaped.
  if (!plan->blocked.empty())
    return std::unexpected(platform::SdkError::plain(
        platform::SdkErrorKind::Forbidden,
        base::format("{} of the game's remote objects were taken down and the platform will not host them (first {}: {}); "
                    "publish a version without them",
                    plan->blocked.size(), base::escape_hidden(plan->blocked[0].sha256),
                    base::escape_hidden(plan->blocked[0].reason))));
  uint64_t released = 0, released_bytes = 0;
  // Pruning happens at most once. A plan that still does not fit ends the sync, reporting the
  // game's usage and the account's.
  if (!plan->fits) {
    auto pruned = prune_remote_objects(client, game_id, index_text, cancel);
    if (!pruned) return std::unexpected(std::move(pruned.error()));
    std::tie(released, released_bytes) = *pruned;
    plan = plan_remote_objects(client, game_id, index_text, cancel);
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (!plan->fits)
      return std::unexpected(platform::SdkError::plain(
          platform::SdkErrorKind::TooLarge,
          base::format("the game's remote objects would not fit on the platform: {} bytes more for a game holding {} of {} "
                      "bytes ({} of {} objects), whose account's games hold {} of {} bytes; ask the platform to raise the "
                      "game's remote limits, or host the files yourself (engine.remote.urls)",
                      plan->needed_bytes, plan->used_bytes, plan->max_bytes, plan->used_objects, plan->max_objects,
                      plan->account_used_bytes, plan->account_max_bytes)));
  }
  // For example, 10 listed and 3 missing gives 7 held. The guard keeps held at 0 if the platform
  // reports more missing than listed.
  const uint64_t held = listed > plan->missing.size() ? listed - plan->missing.size() : 0;
  // An absent or zero maxPartBytes falls back to kMaxRemotePartBytes.
  const uint64_t part_size = plan->max_part_bytes ? plan->max_part_bytes : platform::kMaxRemotePartBytes;
  const uint64_t total = plan->missing.size();
  uint64_t done = 0, bytes_done = 0, sent_bytes = 0;
  // Prints the opening 0-of-total line; with nothing missing this is also the last line, since
  // done equals total.
  progress.show(done, total, bytes_done, plan->needed_bytes);
  for (const platform::MissingObject& object : plan->missing) {
    const std::string name = platform::remote_object_path(object.sha256, object.compressed);
    auto bytes = source(object);
    if (!bytes)
      return std::unexpected(platform::SdkError::plain(platform::SdkErrorKind::Invalid, base::format("reading remote object {}: {}", name, bytes.error())));
    // The file holds the stored form of the object, so it is compared with stored, not with size.
    if (bytes->size() != object.stored)
      return std::unexpected(platform::SdkError::plain(
          platform::SdkErrorKind::Invalid, base::format("{} is {} bytes, and its index says {}", name, bytes->size(), object.stored)));
    // The platform stores what it is sent under the name it gave; a stale or damaged file in the
    // folder must not go up as that object.
    auto digest = package::parse_sha256_hex(base::to_lower_ascii(object.sha256));
    if (!digest || !package::object_content_matches(*bytes, *digest, object.compressed, object.size))
      return std::unexpected(
          platform::SdkError::plain(platform::SdkErrorKind::Invalid, base::format("{} does not hold the content its SHA-256 names", name)));
    // The callback adds acknowledged bytes to the bytes of the objects already finished. For
    // example, 1000 done and 250 acknowledged shows 1250.
    const uint64_t base = bytes_done;
    auto uploaded = platform::upload_remote_object(client, game_id, object, *bytes, part_size, cancel, [&](uint64_t acknowledged) {
      bytes_done = base + acknowledged;
      progress.show(done, total, bytes_done, plan->needed_bytes);
    });
    if (!uploaded) return std::unexpected(std::move(uploaded.error()));
    ++done;
    // Set from stored rather than from the last acknowledgement, so the running total stays exact
    // per object.
    bytes_done = base + object.stored;
    sent_bytes += object.stored;
    progress.show(done, total, bytes_done, plan->needed_bytes);
  }
  // Printed only when pruning freed something.
  if (released > 0)
    out(base::format("Released {} remote objects ({} MiB) no version needed, to make room", released, mib(released_bytes)));
  out(base::format("Remote objects: {} listed, {} already on the platform, {} sent ({} MiB){}", listed, held, done,
                  mib(sent_bytes), plan->base_url.empty() ? "" : "; served at " + base::escape_hidden(plan->base_url)));
  // The summary stored as remoteObjects in the publish report: pruned is the released count, and
  // sent equals the objects uploaded.
  json::JsonObject member;
  member.insert_or_assign("baseUrl", json::JsonValue(plan->base_url));
  member.insert_or_assign("held", json::JsonValue::from_u64(held));
  member.insert_or_assign("listed", json::JsonValue::from_u64(listed));
  member.insert_or_assign("pruned", json::JsonValue::from_u64(released));
  member.insert_or_assign("sent", json::JsonValue::from_u64(done));
  member.insert_or_assign("sentBytes", json::JsonValue::from_u64(sent_bytes));
  return member;
}

}  // namespace

// Turns sync_steps' SdkError into text, prefixed and with its hidden characters escaped, for the
// publish steps that return strings.
std::expected<json::JsonValue, std::string> sync_remote_objects(platform::PlatformClient& client, std::string_view game_id,
                                                                std::span<const uint8_t> index_text,
                                                                const RemoteObjectSource& source, const LineSink& out) {
  auto result = sync_steps(client, game_id, index_text, source, out);
  if (!result) return std::unexpected("uploading the remote objects: " + base::escape_hidden(result.error().message));
  return std::move(*result);
}

}  // namespace moltravine::publish
