#include "publish_command.hpp"

#include "base/decimal.hpp"
#include "commands.hpp"
#include "options.hpp"
#include "output.hpp"
#include "platform/client.hpp"
#include "publish/publish.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"

namespace moltravine::tools {
namespace {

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

CommandOutcome publish_command(const PublishOptions& o) {
  publish::PublishRequest request;
  request.game_id = o.game_id;
  request.upload = o.upload;
  request.bundle = o.bundle;
  request.display_name = o.game_display_name;
  request.description = o.description;
  request.remote_out = o.remote_out;
  request.out_dir = o.out_dir;
  request.wait = o.wait;
  request.new_game = o.new_game;
  request.merge = o.merge;
  request.socket = o.socket;
  return publish::run_publish(request, publish::PublishLines{print_line, print_error_line});
}

}  // namespace

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool is_bad_description(std::string_view text) {
  return is_blank(text) || text.find('\r') != std::string_view::npos || text.size() > 4000;
}

std::expected<PublishOptions, std::string> parse_publish_options(std::span<const std::string> args) {
  auto read = read_options(kPublishRules, args);
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto r = check_output_option(*read, "out-dir", "--out-dir"); !r) return std::unexpected(r.error());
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
