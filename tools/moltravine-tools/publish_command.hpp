#pragma once
// The publish command: its options and their refusals; the run itself is `publish::run_publish`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace moltravine::tools {

struct PublishOptions {
  std::string manifest_path = "Forge.toml";
  std::string game_id;
  std::vector<std::string> features;
  std::optional<std::string> game_display_name;
  std::optional<std::string> description;
  std::optional<std::string> client;
  std::optional<std::string> bundle;
  std::optional<std::string> upload;
  std::optional<std::string> remote_out;
  std::optional<std::string> out_dir;
  std::chrono::seconds wait{600};
  bool new_game = false;
  bool target_web = false;
  bool server = false;
  bool merge = false;
  bool socket = false;
};

// Reads the words after "publish" and refuses what cannot be published (in this order): an
// unknown word, a value missing, "--mode is replace or merge", a --target other than web,
// "--wait-seconds takes a number"; then the game identity, --upload beside --target, --server or
// --bundle, nothing to publish, --new with --server, --new with merge, --features outside
// --target web, a display name that is not one line of 1 to 128 characters, a description that
// is not 1 to 4000 bytes of text without a carriage return.
std::expected<PublishOptions, std::string> parse_publish_options(std::span<const std::string> args);

bool has_line_break(std::string_view text);
bool is_bad_description(std::string_view text);

}  // namespace moltravine::tools
