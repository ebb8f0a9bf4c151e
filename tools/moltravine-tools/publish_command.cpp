#include "publish_command.hpp"

#include "base/decimal.hpp"
#include "commands.hpp"
#include "json/json.hpp"
#include "options.hpp"
#include "output.hpp"
#include "base/display.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "platform/session.hpp"
#include "platform/account.hpp"
#include "publish/bundle.hpp"
#include "publish/steps.hpp"
#include "platform/upload.hpp"
#include "platform/upload_socket.hpp"
#include "sys/files.hpp"
#include "base/format.hpp"

namespace moltravine::tools {
namespace {

constexpr uint64_t kSocketThresholdBytes = 94371840;
constexpr std::chrono::milliseconds kPublishTimeout{1800000};

// The record of the words `read_options` accepted: their values passed the table's checks.
PublishOptions publish_options_of(const OptionValues& read) {
  PublishOptions o;
  o.manifest_path = read.value("manifest-path").value_or(o.manifest_path);
  o.game_id = read.value("game-id").value_or("");
  for (const std::string& list : read.values("features")) {
    size_t start = 0;
    for (size_t i = 0; i <= list.size(); ++i) {
      if (i == list.size() || list[i] == ',' || list[i] == ' ') {
        if (i > start) o.features.push_back(list.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  o.game_display_name = read.value("display-name");
  o.description = read.value("description");
  o.client = read.value("client");
  o.bundle = read.value("bundle");
  o.upload = read.value("upload");
  o.remote_out = read.value("remote-out");
  o.out_dir = read.value("out-dir");
  if (auto seconds = read.value("wait-seconds")) o.wait = std::chrono::seconds(*base::number_text_to_u64(*seconds));
  o.new_game = read.has("new");
  o.target_web = read.has("target");
  o.server = read.has("server");
  o.merge = read.value("mode") == "merge";
  o.socket = read.has("socket");
  return o;
}

bool is_blank(std::string_view text) { return base::trim_unicode_white_space(text).empty(); }

std::expected<void, std::string> check_options(const PublishOptions& o) {
  auto refuse = [](std::string_view message) { return std::unexpected(std::string(message)); };
  if (o.new_game && !o.game_id.empty())
    return refuse("--new adds a game and --game-id publishes to an existing one: pass one of them");
  if (!o.new_game && !platform::is_valid_game_id(o.game_id))
    return refuse("--game-id takes the uid Moltravine assigned the game, or --new adds a game");
  if (o.upload && (o.target_web || o.server || o.bundle))
    return refuse("--upload DIR is the whole web upload: pass it without --target, --server or --bundle");
  if (!o.bundle && !o.upload && o.target_web == o.server)
    return refuse("publish --target web, --server, --bundle FILE, or --upload DIR");
  if (o.new_game && o.server)
    return refuse(
        "the platform adds a game from its client files and attaches a server image to a game that exists: add it with "
        "--new --target web (or a client-only --bundle), then publish --server with the new --game-id");
  if (o.new_game && o.merge) return refuse("--mode merge patches a published game; a new game is a replace");
  if (!o.features.empty() && !(o.target_web && !o.bundle && !o.upload))
    return refuse("--features applies to the web build of --target web");
  if (o.game_display_name && (is_blank(*o.game_display_name) || base::count_utf8_chars(*o.game_display_name) > 128 ||
                              has_line_break(*o.game_display_name)))
    return refuse("--display-name takes one line of 1 to 128 characters");
  if (o.description && is_bad_description(*o.description)) return refuse("--description takes 1 to 4000 bytes of text");
  return {};
}

// ---- The run ---------------------------------------------------------------------------------

struct PreparedBundle {
  std::vector<uint8_t> bytes;
  std::string kind;        // "web" or "bundle"
  std::string report_dir;  // where publish-report.json goes
  // The (path, size) pairs the upload check counts: exactly the files the bundle carries.
  std::vector<std::pair<std::string, uint64_t>> counted;
};

std::string parent_directory(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::expected<PreparedBundle, std::string> prepare_bundle(const PublishOptions& o) {
  PreparedBundle prepared;
  if (o.upload) {
    prepared.kind = "web";
    prepared.report_dir = o.out_dir.value_or(*o.upload);
    auto entries = publish::collect_upload_files(*o.upload);
    if (!entries) return std::unexpected(entries.error());
    prepared.counted = publish::upload_entry_sizes(*entries);
    auto bytes = publish::bundle_upload_entries(std::move(*entries), o.game_display_name, o.description);
    if (!bytes) return std::unexpected(bytes.error());
    prepared.bytes = std::move(*bytes);
    return prepared;
  }
  prepared.kind = "bundle";
  prepared.report_dir = o.out_dir.value_or(parent_directory(*o.bundle));
  auto file = sys::open_file_for_reading(*o.bundle);
  if (!file) return std::unexpected(base::format("{}: {}", *o.bundle, sys::to_display_text(file.error())));
  auto text = file->read_to_end(UINT64_MAX, 1 << 20);
  if (!text) return std::unexpected(base::format("{}: {}", *o.bundle, sys::to_display_text(text.error())));
  prepared.bytes.assign(text->begin(), text->end());
  if (o.game_display_name || o.description) {
    auto edited = publish::edit_bundle_manifest(prepared.bytes, o.game_display_name, o.description);
    if (!edited) return std::unexpected(edited.error());
    prepared.bytes = std::move(*edited);
  }
  return prepared;
}

std::string describe_answer(const json::JsonValue& answer) {
  auto text = publish::json_text(answer);
  return base::format(
      "the platform answered the folder upload with {}, which names no game id; it may have added the game anyway, so "
      "check your games (GET /api/v1/me/github-games) and publish to its --game-id instead of adding it again",
      text ? publish::shown_platform_text(*text) : std::string("an unencodable answer"));
}

// What the run has gathered for the report.
struct PublishState {
  json::JsonValue remote_objects, result, hosting, deployment;
  std::string game_id;
  bool created = false;
  bool client_published = false;
  int exit_status = 0;
};

bool member_is_true(const json::JsonValue& value, std::string_view key) {
  const json::JsonValue* member = value.is_object() ? value.get(key) : nullptr;
  return member && member->is_bool() && member->as_bool();
}

std::string after_upload(std::string_view message) {
  return base::format("{} (the platform already holds the upload)", message);
}

std::expected<void, std::string> follow_deployment(platform::PlatformClient& client, PublishState& state,
                                                   std::chrono::seconds wait) {
  auto outcome = publish::wait_for_deployment(client, state.game_id, wait, print_line);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->status != "running") {
    print_error_line("moltravine: the server deployment is " + publish::shown_platform_text(outcome->status));
    if (const auto* logs = outcome->view.is_object() ? outcome->view.get("logs") : nullptr; logs && logs->is_string()) {
      print_error_line("--- server output ---");
      // Server output keeps its lines; within them nothing may steer the terminal.
      std::string shown;
      std::string_view rest = logs->as_string();
      for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1))
        shown += publish::shown_platform_text(rest.substr(0, nl)) + "\n";
      print_error_line(shown + publish::shown_platform_text(rest));
    }
    if (auto crash = publish::fetch_latest_crash(client, state.game_id)) {
      auto text = publish::json_text(*crash);
      if (!text) return std::unexpected(json::to_display_text(text.error()));
      print_error_line("--- latest crash record ---");
      print_error_line(publish::shown_platform_text(*text));
    }
    state.exit_status = 1;
  }
  state.deployment = publish::json_object_of_two({"status", json::JsonValue(outcome->status)}, {"view", std::move(outcome->view)});
  return {};
}

CommandOutcome publish_command(const PublishOptions& o) {
  auto base = platform::platform_api_base();
  if (!base) return std::unexpected(base.error());
  // A missing credential is the first thing to mend, so it is named before any trust-store or
  // bundle problem, and before any request.
  auto credential_check = platform::credential_from_env();
  if (!credential_check) return std::unexpected(credential_check.error());
  auto origin = platform::platform_https(std::move(*base), kPublishTimeout);
  if (!origin) return std::unexpected(origin.error());
  auto bundle = prepare_bundle(o);
  if (!bundle) return std::unexpected(bundle.error());
  auto session = platform::open_platform_session(std::move(*origin), print_line);
  if (!session) return std::unexpected(session.error());
  platform::PlatformClient& client = session->client;

  if (o.upload) {
    package::UploadLimits limits;
    if (!o.new_game)
      if (auto platform = publish::fetch_upload_limits(client, o.game_id)) limits = *platform;
    if (auto checked = publish::check_upload_entries(bundle->counted, limits); !checked)
      return std::unexpected(checked.error());
  }

  PublishState state;
  auto index = publish::check_bundle_remote_objects(bundle->bytes);
  if (!index) return std::unexpected(index.error());
  if (*index && !o.remote_out)
    return std::unexpected(std::string(
        "the bundle's moltravine.txt names the platform as a host of its remote files (engine.remote.urls=platform): "
        "pass --remote-out DIR with the objects packaging wrote (package --web --remote-out DIR)"));
  const publish::RemoteObjectSource source = o.remote_out ? publish::remote_folder_source(*o.remote_out) : nullptr;
  if (*index && !o.new_game) {
    auto synced = publish::sync_remote_objects(client, o.game_id, **index, source, print_line);
    if (!synced) return std::unexpected(synced.error());
    state.remote_objects = std::move(*synced);
  }

  const uint64_t size = bundle->bytes.size();
  const bool over_socket = o.socket || size > kSocketThresholdBytes;
  print_line(base::format("Uploading {} bytes over {}{}{}", size, over_socket ? "the upload socket" : "HTTP",
                         o.merge ? " (merge)" : "", o.new_game ? " as a new game" : ""));
  platform::UploadTarget target = o.new_game ? platform::UploadTarget{platform::UploadTarget::New{o.game_display_name}}
                                        : platform::UploadTarget{platform::UploadTarget::Existing{o.game_id}};
  std::expected<json::JsonValue, platform::ApiFailure> answer =
      over_socket ? platform::upload_bundle_socket(session->https, *session->access_token->token, target, bundle->bytes, o.merge)
                  : platform::upload_bundle_http(client, target, bundle->bytes, o.merge);
  if (!answer)
    return std::unexpected(over_socket ? platform::socket_only_message(size, std::move(answer.error()))
                                       : platform::to_display_text(answer.error()));
  state.result = std::move(*answer);

  auto published_text = publish::json_text(state.result);
  if (!published_text) return std::unexpected(after_upload(json::to_display_text(published_text.error())));
  print_line("Published: " + publish::shown_platform_text(*published_text));

  if (o.new_game) {
    const json::JsonValue* game = state.result.is_object() ? state.result.get("game") : nullptr;
    const json::JsonValue* id = game && game->is_object() ? game->get("id") : nullptr;
    // The id goes into request paths as it is, so it must have the form of a game id.
    if (!id || !id->is_string() || !platform::is_valid_game_id(id->as_string()))
      return std::unexpected(describe_answer(state.result));
    const json::JsonValue* name = game->get("displayName");
    state.game_id = id->as_string();
    print_line(base::format("Added game {}: {}", state.game_id,
                           name && name->is_string() ? base::display_name(name->as_string()) : std::string()));
    state.created = true;
    state.client_published = true;
    if (*index) {
      auto synced = publish::sync_remote_objects(client, state.game_id, **index, source, print_line);
      if (!synced) return std::unexpected(after_upload(synced.error()));
      state.remote_objects = std::move(*synced);
    }
  } else {
    state.game_id = o.game_id;
    state.client_published = member_is_true(state.result, "clientPublished");
  }

  if (member_is_true(state.result, "serverImageLoaded"))
    if (auto followed = follow_deployment(client, state, o.wait); !followed)
      return std::unexpected(after_upload(followed.error()));
  if (state.client_published) {
    auto hosting = publish::query_hosting(client, state.game_id, print_line);
    if (!hosting) return std::unexpected(after_upload(hosting.error()));
    state.hosting = std::move(*hosting);
  }

  json::JsonValue report = publish::build_publish_report({
      {"apiBase", json::JsonValue(session->api_base)},
      {"bundleBytes", json::JsonValue::from_u64(size)},
      {"bundleSha256", json::JsonValue(publish::bundle_sha256(bundle->bytes))},
      {"created", json::JsonValue(state.created)},
      {"deployment", std::move(state.deployment)},
      {"gameId", json::JsonValue(state.game_id)},
      {"hosting", std::move(state.hosting)},
      {"kind", json::JsonValue(bundle->kind)},
      {"mode", json::JsonValue(o.merge ? "merge" : "replace")},
      {"remoteObjects", std::move(state.remote_objects)},
      {"result", std::move(state.result)},
      {"schemaVersion", json::JsonValue::from_u64(1)},
      {"transport", json::JsonValue(over_socket ? "socket" : "http")},
  });
  if (auto written = publish::write_publish_report(bundle->report_dir, report); !written)
    return std::unexpected(after_upload(written.error()));
  return state.exit_status;
}

}  // namespace

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool is_bad_description(std::string_view text) {
  return is_blank(text) || text.find('\r') != std::string_view::npos || text.size() > 4000;
}

std::expected<PublishOptions, std::string> parse_publish_options(std::span<const std::string> args) {
  auto read = read_options(kPublishRules, args);
  if (!read) return std::unexpected(std::move(read.error()));
  PublishOptions options = publish_options_of(*read);
  if (auto checked = check_options(options); !checked) return std::unexpected(checked.error());
  return options;
}

CommandOutcome publish_command_line(std::span<const std::string> args) {
  auto options = parse_publish_options(args);
  if (!options) return std::unexpected(options.error());
  if (!options->upload && !options->bundle)
    return std::unexpected(std::string("moltravine-tools publish needs --upload DIR or --bundle FILE; package the game first"));
  if (options->target_web || options->server || options->client)
    return std::unexpected(std::string("moltravine-tools publishes prepared files; omit --target, --server and --client"));
  return publish_command(*options);
}

}  // namespace moltravine::tools
