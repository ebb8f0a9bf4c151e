/*
 * Carries out one publish run as a chain of steps over a shared Run record. open_run gathers the
 * signed-in session and the prepared bundle, then run_publish calls before_upload, upload,
 * identify_game, after_publish and write_report in that fixed order and stops at the first error.
 * Each step reads what earlier steps stored in Run (the bundle bytes, the remote-object index and
 * source, the platform's answer, the game id) and adds its own results, which write_report gathers
 * into one JSON object. Steps that run after the upload wrap their failures with after_upload, so
 * the message says the platform already holds the bundle.
 */
#include "publish/publish.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "base/display.hpp"
#include "base/format.hpp"
#include "crypto/hash.hpp"
#include "json/json.hpp"
#include "platform/account.hpp"
#include "platform/session.hpp"
#include "platform/upload.hpp"
#include "platform/upload_socket.hpp"
#include "publish/internal/bundle.hpp"
#include "publish/internal/deployment.hpp"
#include "publish/internal/remote_objects.hpp"
#include "sys/files.hpp"
#include "sys/path_text.hpp"

namespace moltravine::publish {
namespace {

// An upload of a large bundle takes long over a slow line; every request of the run gets this.
constexpr std::chrono::milliseconds kPublishTimeout{1800000};

// What prepare_bundle yields for either input. For a bundle file only bytes, kind and report_dir
// are set, so counted stays empty and remote_files stays unset, which sends before_upload's
// remote-object check down the bundle-bytes path.
struct PreparedBundle {
  // Shared with the HTTPS upload's attempts, which never copy it.
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  std::string kind;        // "web" or "bundle"
  std::string report_dir;  // where publish-report.json goes
  // The (path, size) pairs the upload check counts: exactly the files the bundle carries.
  std::vector<std::pair<std::string, uint64_t>> counted;
  // What the remote-object check reads of a bundle made here; a bundle file is read again for it.
  std::optional<RemoteObjectFiles> remote_files;
};

// An upload folder is bundled in memory, and its counted list and remote files are carried along.
// Otherwise the bundle file is read whole, and its manifest is edited only when a name or a
// description was given. The report directory defaults to the upload folder itself, or to the
// folder that holds the bundle file.
std::expected<PreparedBundle, std::string> prepare_bundle(const PublishRequest& r) {
  PreparedBundle prepared;
  if (r.upload) {
    prepared.kind = "web";
    prepared.report_dir = r.out_dir.value_or(*r.upload);
    auto bundle = upload_bundle(*r.upload, r.display_name, r.description);
    if (!bundle) return std::unexpected(bundle.error());
    prepared.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bundle->bytes));
    prepared.counted = std::move(bundle->counted);
    prepared.remote_files = std::move(bundle->remote_files);
    return prepared;
  }
  prepared.kind = "bundle";
  prepared.report_dir = r.out_dir.value_or(sys::parent_directory(*r.bundle));
  auto file = sys::open_file_for_reading(*r.bundle);
  // Read failures carry the bundle path first, in the form "path: reason".
  if (!file) return std::unexpected(base::format("{}: {}", *r.bundle, sys::to_display_text(file.error())));
  auto text = file->read_to_end(UINT64_MAX, 1 << 20);
  if (!text) return std::unexpected(base::format("{}: {}", *r.bundle, sys::to_display_text(text.error())));
  std::vector<uint8_t> bytes(text->begin(), text->end());
  // Without a name or a description, the file's bytes go up exactly as read.
  if (r.display_name || r.description) {
    auto edited = edit_bundle_manifest(bytes, r.display_name, r.description);
    if (!edited) return std::unexpected(edited.error());
    bytes = std::move(*edited);
  }
  prepared.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  return prepared;
}

// Builds the message for a new-game answer that carries no usable id. The whole answer is quoted
// with hidden characters escaped, or called unencodable when json_text fails, and the user is told
// the game may exist already.
std::string describe_answer(const json::JsonValue& answer) {
  auto text = json_text(answer);
  return base::format(
      "the platform answered the folder upload with {}, which names no game id; it may have added the game anyway, so "
      "check your games (GET /api/v1/me/github-games) and publish to its --game-id instead of adding it again",
      text ? base::escape_hidden(*text) : std::string("an unencodable answer"));
}

// True only for an object whose member is a JSON boolean true. A missing member, a non-object
// value and a string "true" all count as false.
bool member_is_true(const json::JsonValue& value, std::string_view key) {
  const json::JsonValue* member = value.is_object() ? value.get(key) : nullptr;
  return member && member->is_bool() && member->as_bool();
}

// Tags the message of a step that runs after the upload; for example "timed out" becomes "timed
// out (the platform already holds the upload)".
std::string after_upload(std::string_view message) {
  return base::format("{} (the platform already holds the upload)", message);
}

// One run: what it was given, what it opened, and what it gathered for the report.
struct Run {
  // The request and the lines are borrowed, so a Run must not outlive the run_publish call that
  // holds them.
  const PublishRequest& request;
  const PublishLines& lines;
  platform::PlatformSession session;
  PreparedBundle bundle;
  // Left empty when the remote-object check finds no index. When set, it makes remote_out
  // mandatory and decides where the sync happens: in before_upload for an existing game, in
  // identify_game for a new one.
  std::optional<std::vector<uint8_t>> index{};  // the remote-object index the platform hosts
  // Left as nullptr unless remote_out was given.
  RemoteObjectSource source{};
  // Report members. Each stays a default JSON value when its step does not run: no index, no
  // server image, or no client publish.
  json::JsonValue remote_objects{}, result{}, hosting{}, deployment{};
  std::string game_id{};
  // Recorded for the report's transport member.
  bool over_socket = false;
  bool created = false;
  bool client_published = false;
  // Becomes 1 only in follow_deployment; the run still goes on to the hosting query and the
  // report.
  int exit_status = 0;
};

// Steps 1 to 5: the origin, the credential, the HTTPS client, the bundle, the sign-in.
std::expected<std::pair<platform::PlatformSession, PreparedBundle>, std::string> open_run(const PublishRequest& r,
                                                                                          const PublishLines& lines) {
  // The checks run in the order the step list gives. The credential is checked before the HTTPS
  // client and the bundle, so that its error wins.
  auto base = platform::platform_api_base();
  if (!base) return std::unexpected(base.error());
  auto credential_check = platform::credential_from_env();
  if (!credential_check) return std::unexpected(credential_check.error());
  // Every request made through this origin gets kPublishTimeout, which is 30 minutes.
  auto origin = platform::platform_https(std::move(*base), kPublishTimeout);
  if (!origin) return std::unexpected(origin.error());
  // The bundle is prepared before sign-in, so a bad folder or bundle file fails without sending a
  // sign-in request.
  auto bundle = prepare_bundle(r);
  if (!bundle) return std::unexpected(bundle.error());
  auto session = platform::open_platform_session(std::move(*origin), lines.progress);
  if (!session) return std::unexpected(session.error());
  return std::pair{std::move(*session), std::move(*bundle)};
}

// Steps 6 and 7: the upload check, the remote-object index, an existing game's objects.
std::expected<void, std::string> before_upload(Run& run) {
  const PublishRequest& r = run.request;
  platform::PlatformClient& client = run.session.client;
  if (r.upload) {
    package::UploadLimits limits;
    if (!r.new_game)
      if (auto caps = platform::fetch_upload_caps(client, r.game_id))
        limits = package::platform_upload_limits(caps->max_bytes, caps->max_paths);
    if (auto checked = check_upload_entries(run.bundle.counted, limits); !checked)
      return std::unexpected(checked.error());
  }
  // A bundle made from a folder has its remote files checked directly; a bundle file has its index
  // looked for inside its bytes.
  auto index = run.bundle.remote_files ? check_remote_object_files(*run.bundle.remote_files)
                                      : check_bundle_remote_objects(*run.bundle.bytes);
  if (!index) return std::unexpected(index.error());
  run.index = std::move(*index);
  // An index means the platform hosts the remote files, so the folder of objects is required
  // before anything is sent.
  if (run.index && !r.remote_out)
    return std::unexpected(std::string(
        "the bundle's moltravine.txt names the platform as a host of its remote files (engine.remote.urls=platform): "
        "pass --remote-out DIR with the objects packaging wrote (package --web --remote-out DIR)"));
  run.source = r.remote_out ? remote_folder_source(*r.remote_out) : nullptr;
  // A new game has no id until the upload's answer arrives, so its sync waits for identify_game.
  if (run.index && !r.new_game) {
    auto synced = sync_remote_objects(client, r.game_id, *run.index, run.source, run.lines.progress);
    if (!synced) return std::unexpected(synced.error());
    run.remote_objects = std::move(*synced);
  }
  return {};
}

// Step 8: the bundle over the upload socket or HTTPS, and the platform's answer.
std::expected<void, std::string> upload(Run& run) {
  const PublishRequest& r = run.request;
  const uint64_t size = run.bundle.bytes->size();
  // For example, a bundle one byte over kSocketOnlyBytes goes over the socket even without
  // --socket.
  run.over_socket = r.socket || size > platform::kSocketOnlyBytes;
  run.lines.progress(base::format("Uploading {} bytes over {}{}{}", size, run.over_socket ? "the upload socket" : "HTTP",
                                  r.merge ? " (merge)" : "", r.new_game ? " as a new game" : ""));
  // A new game is named by the requested display name; an existing game is named by its id.
  platform::UploadTarget target = r.new_game ? platform::UploadTarget{platform::UploadTarget::New{r.display_name}}
                                             : platform::UploadTarget{platform::UploadTarget::Existing{r.game_id}};
  // The socket path takes the session's access token and borrows the bytes. The HTTPS path takes
  // the shared pointer, so its attempts share one buffer.
  std::expected<json::JsonValue, platform::ApiFailure> answer =
      run.over_socket ? platform::upload_bundle_socket(run.session.https, *run.session.access_token->token, target,
                                                       *run.bundle.bytes, r.merge)
                      : platform::upload_bundle_http(run.session.client, target, run.bundle.bytes, r.merge);
  if (!answer)
    return std::unexpected(run.over_socket ? platform::socket_only_message(size, std::move(answer.error()))
                                           : platform::to_display_text(answer.error()));
  // The answer is stored before it is rendered, so that a rendering failure is reported as
  // happening after the upload.
  run.result = std::move(*answer);
  auto published_text = json_text(run.result);
  if (!published_text) return std::unexpected(after_upload(json::to_display_text(published_text.error())));
  run.lines.progress("Published: " + base::escape_hidden(*published_text));
  return {};
}

// Step 9 (and a new game's remote objects): which game the upload went to.
std::expected<void, std::string> identify_game(Run& run) {
  // For an existing game, the client files count as published only when the answer's
  // clientPublished member is true.
  if (!run.request.new_game) {
    run.game_id = run.request.game_id;
    run.client_published = member_is_true(run.result, "clientPublished");
    return {};
  }
  // Each lookup guards against a non-object, so any answer without a game.id string ends in
  // describe_answer's message.
  const json::JsonValue* game = run.result.is_object() ? run.result.get("game") : nullptr;
  const json::JsonValue* id = game && game->is_object() ? game->get("id") : nullptr;
  // The id goes into request paths as it is, so it must have the form of a game id.
  if (!id || !id->is_string() || !platform::is_valid_game_id(id->as_string()))
    return std::unexpected(describe_answer(run.result));
  // A missing or non-string displayName prints an empty name.
  const json::JsonValue* name = game->get("displayName");
  run.game_id = id->as_string();
  run.lines.progress(base::format("Added game {}: {}", run.game_id,
                                  name && name->is_string() ? base::display_name(name->as_string()) : std::string()));
  run.created = true;
  // A new game's client files are taken as published, so after_publish always queries its hosted
  // address.
  run.client_published = true;
  if (run.index) {
    auto synced = sync_remote_objects(run.session.client, run.game_id, *run.index, run.source, run.lines.progress);
    // The objects go up only after the game already holds the bundle, hence the after_upload tag.
    if (!synced) return std::unexpected(after_upload(synced.error()));
    run.remote_objects = std::move(*synced);
  }
  return {};
}

// Step 10: the deployment's outcome, with the account of one that did not reach running.
std::expected<void, std::string> follow_deployment(Run& run) {
  platform::PlatformClient& client = run.session.client;
  // The wait is bounded by the request's wait, which defaults to 600 seconds.
  auto outcome = wait_for_deployment(client, run.game_id, run.request.wait, run.lines.progress);
  if (!outcome) return std::unexpected(outcome.error());
  const LineSink& problem = run.lines.problem;
  // Only a deployment that is not running gets the account on the problem lines. The deployment
  // member is written whichever status it ends in.
  if (outcome->status != "running") {
    problem("moltravine: the server deployment is " + base::escape_hidden(outcome->status));
    if (const auto* logs = outcome->view.is_object() ? outcome->view.get("logs") : nullptr; logs && logs->is_string()) {
      problem("--- server output ---");
      // Server output keeps its lines; within them nothing may steer the terminal.
      std::string shown;
      std::string_view rest = logs->as_string();
      // Each line is escaped on its own, so newlines survive while other control bytes do not. For
      // example, "a\nb" becomes escaped "a", a newline, then escaped "b".
      for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
        shown += base::escape_hidden(rest.substr(0, nl)) + "\n";
      problem(shown + base::escape_hidden(rest));
    }
    // When no crash record comes back, it is left out. A record that comes back but cannot be
    // rendered ends the step.
    if (auto crash = fetch_latest_crash(client, run.game_id)) {
      auto text = json_text(*crash);
      if (!text) return std::unexpected(json::to_display_text(text.error()));
      problem("--- latest crash record ---");
      problem(base::escape_hidden(*text));
    }
    run.exit_status = 1;
  }
  // The view is moved here, so this must come after every read of outcome->view.
  run.deployment = json_object_of({{"status", json::JsonValue(outcome->status)}, {"view", std::move(outcome->view)}});
  return {};
}

// Steps 10 and 11: the server deployment and the hosted address, as the answer calls for them.
std::expected<void, std::string> after_publish(Run& run) {
  // The deployment is followed only when serverImageLoaded is true. Any of its failures, including
  // a failed wait, is tagged as after the upload.
  if (member_is_true(run.result, "serverImageLoaded"))
    if (auto followed = follow_deployment(run); !followed) return std::unexpected(after_upload(followed.error()));
  if (run.client_published) {
    auto hosting = query_hosting(run.session.client, run.game_id, run.lines.progress);
    if (!hosting) return std::unexpected(after_upload(hosting.error()));
    run.hosting = std::move(*hosting);
  }
  return {};
}

// Step 12.
std::expected<void, std::string> write_report(Run& run) {
  // Members skipped by earlier steps appear as default JSON values; mode and transport record how
  // the bundle was sent.
  json::JsonValue report = json_object_of({
      {"apiBase", json::JsonValue(run.session.api_base)},
      {"bundleBytes", json::JsonValue::from_u64(run.bundle.bytes->size())},
      {"bundleSha256", json::JsonValue(*crypto::sha256_hex(*run.bundle.bytes))},
      {"created", json::JsonValue(run.created)},
      {"deployment", std::move(run.deployment)},
      {"gameId", json::JsonValue(run.game_id)},
      {"hosting", std::move(run.hosting)},
      {"kind", json::JsonValue(run.bundle.kind)},
      {"mode", json::JsonValue(run.request.merge ? "merge" : "replace")},
      {"remoteObjects", std::move(run.remote_objects)},
      {"result", std::move(run.result)},
      {"schemaVersion", json::JsonValue::from_u64(1)},
      {"transport", json::JsonValue(run.over_socket ? "socket" : "http")},
  });
  // The report lands in report_dir, which is out_dir when given, else the upload folder or the
  // bundle file's folder.
  if (auto written = write_publish_report(run.bundle.report_dir, report); !written)
    return std::unexpected(after_upload(written.error()));
  return {};
}

}  // namespace

// The pair from open_run is moved into Run, and the exit status is 0 unless follow_deployment set
// it to 1.
std::expected<int, std::string> run_publish(const PublishRequest& request, const PublishLines& lines) {
  auto opened = open_run(request, lines);
  if (!opened) return std::unexpected(opened.error());
  Run run{request, lines, std::move(opened->first), std::move(opened->second)};
  // The order matters because each step reads what the earlier ones stored; for example,
  // identify_game needs the run.result that upload stored.
  for (auto step : {before_upload, upload, identify_game, after_publish, write_report})
    if (auto done = step(run); !done) return std::unexpected(done.error());
  return run.exit_status;
}

}  // namespace moltravine::publish
