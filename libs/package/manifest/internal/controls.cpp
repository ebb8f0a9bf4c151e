#include "package/manifest/internal/controls.hpp"

#include <algorithm>

#include "base/display.hpp"
#include "base/format.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "package/manifest/internal/split.hpp"

namespace moltravine::package {

using base::decode_utf8;
using base::display_name;

namespace {

using input_bindings::ControlAction;
using input_bindings::InputError;
using input_bindings::KeyCode;

constexpr size_t kMaxControlActions = 128;
constexpr size_t kControlsApiActions = 32;
constexpr uint32_t kMinorFreeControls = 44;
constexpr KeyCode kMenuKey = static_cast<KeyCode>(115);  // F1

ManifestError control_error(uint64_t line, std::string key, std::string_view rule, std::string reason) {
  return ManifestError{ManifestError::Control{line, std::move(key), rule, std::move(reason)}};
}

}  // namespace

std::expected<KeyCode, ManifestError> parse_key_code(std::string_view key, std::string_view action,
                                                     uint64_t line_index, std::string_view piece) {
  std::string_view name = base::trim_unicode_white_space(piece);
  if (name.empty()) {
    return std::unexpected(control_error(
        line_index + 1, std::string(key), "empty_code",
        base::format("action `{}` has an empty key name (a + with no key beside it)", display_name(action))));
  }
  if (auto code = input_bindings::find_key_code(name)) return *code;
  return std::unexpected(control_error(
      line_index + 1, std::string(key), "unknown_code",
      base::format("action `{}` names the key {}, which is not a KeyboardEvent.code name (such as KeyR, Space or "
                   "ArrowUp)",
                   display_name(action), display_name(name))));
}

std::expected<std::vector<input_bindings::GamepadControl>, InputError> parse_gamepad_controls(std::string_view value) {
  std::vector<input_bindings::GamepadControl> controls;
  for (std::string_view piece : split_all(value, '+')) {
    auto control = input_bindings::parse_gamepad_control(base::trim_unicode_white_space(piece));
    if (!control) return std::unexpected(std::move(control.error()));
    controls.push_back(*control);
  }
  return controls;
}

ManifestError input_error_reason(std::string_view key, const InputError& error) {
  return ManifestError{ManifestError::Invalid{std::string(key), error.message()}};
}

ManifestError input_error_to_manifest(std::string_view action, const InputError& error) {
  std::string key = base::format("engine.motion.{}", display_name(action));
  if (error.is<InputError::UnknownAction>()) {
    return ManifestError{ManifestError::Invalid{std::move(key), "names no control.* action"}};
  }
  return ManifestError{ManifestError::Invalid{std::move(key), error.message()}};
}

std::expected<ControlBindings, ManifestError> check_control_bindings(std::vector<ControlLine> lines,
                                                                     std::vector<GamepadLine> gamepads,
                                                                     std::vector<GroupLine> groups,
                                                                     bool allow_shared_keys,
                                                                     bool allow_keyless_actions) {
  if (lines.size() > kMaxControlActions) {
    return std::unexpected(ManifestError{ManifestError::Invalid{
        "control.*", base::format("declares {} actions; a game declares at most {} (the platform's controls API "
                                  "keeps the first {}, the runtime the rest)",
                                  lines.size(), kMaxControlActions, kControlsApiActions)}});
  }
  ControlBindings result;
  for (ControlLine& line : lines) {
    result.controls.push_back(ControlAction{line.action, std::move(line.label), "gameplay", line.keys, {}});
  }
  for (GamepadLine& gamepad : gamepads) {
    auto it = std::find_if(result.controls.begin(), result.controls.end(),
                           [&](const ControlAction& a) { return a.name == gamepad.action; });
    if (it == result.controls.end()) {
      return std::unexpected(ManifestError{ManifestError::Invalid{
          base::format("engine.gamepad.{}", display_name(gamepad.action)), "names no control.* action"}});
    }
    it->gamepad = std::move(gamepad.controls);
  }

  input_bindings::InputBindings bindings = input_bindings::new_input_bindings();
  bindings.allow_shared_keys = allow_shared_keys;
  bindings.allow_keyless_actions = allow_keyless_actions;
  for (size_t i = 0; i < result.controls.size(); ++i) {
    const ControlAction& action = result.controls[i];
    const uint64_t line = lines[i].line;
    const std::string shown = display_name(action.name);
    std::string key = base::format("control.{}", shown);
    if (std::find(action.keys.begin(), action.keys.end(), kMenuKey) != action.keys.end()) {
      return std::unexpected(control_error(
          line, std::move(key), "menu_key",
          base::format("action `{}` uses {}, which opens the runtime's Options menu and cannot be bound (on every "
                       "minor)",
                       shown, input_bindings::keyboard_code_name(kMenuKey))));
    }
    if (action.keys.empty() && !allow_keyless_actions) {
      return std::unexpected(control_error(
          line, std::move(key), "no_key",
          base::format("action `{}` has no key; an action takes one to four (an action without a default key, bound "
                       "in the Options menu only, needs host API 1.{}: declare engine.minor={1})",
                       shown, kMinorFreeControls)));
    }
    if (!action.keys.empty() && !allow_shared_keys) {
      for (KeyCode code : action.keys) {
        for (size_t j = 0; j < i; ++j) {
          const auto& earlier = result.controls[j].keys;
          if (std::find(earlier.begin(), earlier.end(), code) == earlier.end()) continue;
          return std::unexpected(control_error(
              line, std::move(key), "shared_key",
              base::format("action `{}` uses {}, which `{}` (line {}) already uses; a key serves one action (actions "
                           "sharing a key need host API 1.{}: declare engine.minor={4})",
                           shown, input_bindings::keyboard_code_name(code), display_name(result.controls[j].name),
                           lines[j].line, kMinorFreeControls)));
        }
      }
    }
    auto registered = input_bindings::register_action(bindings, action);
    if (!registered) {
      const InputError& e = registered.error();
      if (e.is<InputError::KeyCount>()) {
        return std::unexpected(control_error(
            line, std::move(key), "key_count",
            base::format("action `{}` takes one to four distinct keys (joined by +)", shown)));
      }
      std::string_view rule = e.is<InputError::GamepadCount>()   ? "gamepad_count"
                              : e.is<InputError::GamepadBound>() ? "gamepad_conflict"
                                                                 : "invalid_action";
      return std::unexpected(
          control_error(line, std::move(key), rule, base::format("action `{}`: {}", shown, e.message())));
    }
  }

  for (GroupLine& group : groups) {
    std::string key = base::format("engine.group.{}", display_name(group.action));
    if (!input_bindings::find_action(bindings, group.action)) {
      return std::unexpected(ManifestError{ManifestError::Invalid{std::move(key), "names no control.* action"}});
    }
    size_t chars = base::count_utf8_chars(group.heading);
    bool has_control = false;
    for (size_t pos = 0; pos < group.heading.size();) {
      char32_t c = decode_utf8(group.heading, pos);
      if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) has_control = true;
    }
    if (chars < 1 || chars > input_bindings::kMaxGroupHeadingChars || has_control) {
      InputError e{InputError::GroupHeading{group.action}};
      return std::unexpected(ManifestError{ManifestError::Invalid{std::move(key), e.message()}});
    }
    bindings.group_headings.insert_or_assign(group.action, std::move(group.heading));
  }
  for (const ControlAction& action : result.controls) {
    if (auto it = bindings.group_headings.find(action.name); it != bindings.group_headings.end()) {
      result.control_groups.emplace_back(action.name, it->second);
    }
  }
  return result;
}

}  // namespace moltravine::package
