/*
 * Turns a manifest's parsed control, gamepad and group lines into checked control bindings.
 * check_control_bindings caps the action count, pairs each gamepad line with its action, then
 * registers the actions in line order with an input_bindings::InputBindings, each only after the
 * manifest's own checks for the menu key, a missing key and a key an earlier action already uses.
 * Group headings are attached last, once every action is registered. Errors name the manifest key;
 * errors for control lines also carry a one-based line and a problem code. The exported helpers
 * parse one key name or a +-joined gamepad list and turn library InputErrors into manifest errors.
 */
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
// The host API minor named in the no_key and shared_key messages; the checks themselves go by the
// allow flags the caller passes.
constexpr uint32_t kMinorFreeControls = 44;
constexpr KeyCode kMenuKey = static_cast<KeyCode>(115);  // F1

ManifestError control_error(uint64_t line, std::string key, std::string_view rule, std::string reason) {
  return ManifestError{ManifestError::Control{line, std::move(key), rule, std::move(reason)}};
}

}  // namespace

std::expected<KeyCode, ManifestError> parse_key_code(std::string_view key, std::string_view action,
                                                     uint64_t line_index, std::string_view piece) {
  std::string_view name = base::trim_unicode_white_space(piece);
  // A piece left empty after trimming comes from a + with nothing beside it, as in "KeyA+" or
  // "KeyA++KeyB".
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
  // Each +-separated piece is trimmed and parsed in order; the first piece that fails ends the
  // parse with that piece's library error.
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

// Motion lines report under engine.motion.<action>; an unknown action gets the same wording as
// gamepad and group lines, and any other error keeps the library's message.
ManifestError input_error_to_manifest(std::string_view action, const InputError& error) {
  std::string key = base::format("engine.motion.{}", display_name(action));
  if (error.is<InputError::UnknownAction>()) {
    return ManifestError{ManifestError::Invalid{std::move(key), "names no control.* action"}};
  }
  return ManifestError{ManifestError::Invalid{std::move(key), error.message()}};
}

namespace {

std::string control_key(const ControlAction& action) { return base::format("control.{}", display_name(action.name)); }

// The platform's controls API keeps the first 32 actions and the runtime the rest.
std::expected<void, ManifestError> refuse_too_many_actions(size_t count) {
  // Up to 128 actions pass; 129 gives "declares 129 actions; a game declares at most 128 ...".
  if (count <= kMaxControlActions) return {};
  return std::unexpected(ManifestError{ManifestError::Invalid{
      "control.*", base::format("declares {} actions; a game declares at most {} (the platform's controls API "
                                "keeps the first {}, the runtime the rest)",
                                count, kMaxControlActions, kControlsApiActions)}});
}

// The actions in line order, each with the controls of its gamepad line.
std::expected<std::vector<ControlAction>, ManifestError> actions_with_gamepads(std::vector<ControlLine>& lines,
                                                                               std::vector<GamepadLine>& gamepads) {
  // Actions keep line order, so actions[i] belongs to lines[i]; later steps look up lines[i].line
  // by that shared index. Labels are moved out of `lines`, while keys are copied.
  std::vector<ControlAction> actions;
  for (ControlLine& line : lines) {
    actions.push_back(ControlAction{line.action, std::move(line.label), "gameplay", line.keys, {}});
  }
  for (GamepadLine& gamepad : gamepads) {
    // A gamepad line attaches to the action of the same name; a second gamepad line for that
    // action replaces the controls of the first.
    auto it = std::find_if(actions.begin(), actions.end(),
                           [&](const ControlAction& a) { return a.name == gamepad.action; });
    if (it == actions.end()) {
      return std::unexpected(ManifestError{ManifestError::Invalid{
          base::format("engine.gamepad.{}", display_name(gamepad.action)), "names no control.* action"}});
    }
    it->gamepad = std::move(gamepad.controls);
  }
  return actions;
}

// F1 opens the runtime's Options menu on every minor.
std::expected<void, ManifestError> refuse_menu_key(const ControlAction& action, uint64_t line) {
  if (std::find(action.keys.begin(), action.keys.end(), kMenuKey) == action.keys.end()) return {};
  return std::unexpected(control_error(
      line, control_key(action), "menu_key",
      base::format("action `{}` uses {}, which opens the runtime's Options menu and cannot be bound (on every "
                   "minor)",
                   display_name(action.name), input_bindings::keyboard_code_name(kMenuKey))));
}

std::expected<void, ManifestError> refuse_missing_key(const ControlAction& action, uint64_t line,
                                                      bool allow_keyless_actions) {
  // A keyless action passes only when the bindings allow keyless actions; an action that has keys
  // always passes this check.
  if (!action.keys.empty() || allow_keyless_actions) return {};
  return std::unexpected(control_error(
      line, control_key(action), "no_key",
      base::format("action `{}` has no key; an action takes one to four (an action without a default key, bound "
                   "in the Options menu only, needs host API 1.{}: declare engine.minor={1})",
                   display_name(action.name), kMinorFreeControls)));
}

// A key of action `index` that an earlier action already uses, named with that action's line.
std::expected<void, ManifestError> refuse_shared_key(const std::vector<ControlAction>& actions,
                                                     const std::vector<ControlLine>& lines, size_t index,
                                                     bool allow_shared_keys) {
  const ControlAction& action = actions[index];
  if (action.keys.empty() || allow_shared_keys) return {};
  // Each key of this action is compared against the keys of every earlier action; the first match,
  // in this action's key order, is reported. For example, if action 2 uses Space and action 0
  // already does, the error names action 0 with lines[0].line.
  for (KeyCode code : action.keys) {
    for (size_t j = 0; j < index; ++j) {
      const auto& earlier = actions[j].keys;
      if (std::find(earlier.begin(), earlier.end(), code) == earlier.end()) continue;
      return std::unexpected(control_error(
          lines[index].line, control_key(action), "shared_key",
          base::format("action `{}` uses {}, which `{}` (line {}) already uses; a key serves one action (actions "
                       "sharing a key need host API 1.{}: declare engine.minor={4})",
                       display_name(action.name), input_bindings::keyboard_code_name(code),
                       display_name(actions[j].name), lines[j].line, kMinorFreeControls)));
    }
  }
  return {};
}

// What the library's registration refused, as a control error with its problem code.
ManifestError registration_error(const ControlAction& action, uint64_t line, const InputError& e) {
  const std::string shown = display_name(action.name);
  // A wrong key count gets its own message because the library's wording does not mention the +
  // joining syntax; gamepad count and gamepad conflict errors get their own codes, and any other
  // error becomes invalid_action.
  if (e.is<InputError::KeyCount>()) {
    return control_error(line, control_key(action), "key_count",
                         base::format("action `{}` takes one to four distinct keys (joined by +)", shown));
  }
  std::string_view rule = e.is<InputError::GamepadCount>()   ? "gamepad_count"
                          : e.is<InputError::GamepadBound>() ? "gamepad_conflict"
                                                             : "invalid_action";
  return control_error(line, control_key(action), rule, base::format("action `{}`: {}", shown, e.message()));
}

// Checks action `index` against the manifest's own rules, then registers it with the library.
std::expected<void, ManifestError> register_control(input_bindings::InputBindings& bindings,
                                                    const std::vector<ControlAction>& actions,
                                                    const std::vector<ControlLine>& lines, size_t index) {
  const ControlAction& action = actions[index];
  const uint64_t line = lines[index].line;
  // The manifest's checks run before library registration, so a menu key, a missing key or a
  // shared key is reported with the manifest's wording and code rather than the library's.
  if (auto ok = refuse_menu_key(action, line); !ok) return ok;
  if (auto ok = refuse_missing_key(action, line, bindings.allow_keyless_actions); !ok) return ok;
  if (auto ok = refuse_shared_key(actions, lines, index, bindings.allow_shared_keys); !ok) return ok;
  auto registered = input_bindings::register_action(bindings, action);
  if (!registered) return std::unexpected(registration_error(action, line, registered.error()));
  return {};
}

bool has_control_character(std::string_view text) {
  bool found = false;
  for (size_t pos = 0; pos < text.size();) {
    // Each code point is decoded, and C0 controls (U+0000 to U+001F), DEL and C1 controls (U+007F
    // to U+009F) mark the text.
    char32_t c = decode_utf8(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) found = true;
  }
  return found;
}

// A group line names a registered action and gives it a heading of one to `kMaxGroupHeadingChars`
// characters, none of them a control character.
std::expected<void, ManifestError> add_group_heading(input_bindings::InputBindings& bindings, GroupLine& group) {
  std::string key = base::format("engine.group.{}", display_name(group.action));
  // Headings can only name actions that have already been registered, which is why groups are
  // handled after every control line.
  if (!input_bindings::find_action(bindings, group.action)) {
    return std::unexpected(ManifestError{ManifestError::Invalid{std::move(key), "names no control.* action"}});
  }
  size_t chars = base::count_utf8_chars(group.heading);
  if (chars < 1 || chars > input_bindings::kMaxGroupHeadingChars || has_control_character(group.heading)) {
    InputError e{InputError::GroupHeading{group.action}};
    return std::unexpected(ManifestError{ManifestError::Invalid{std::move(key), e.message()}});
  }
  // A second group line for the same action replaces the earlier heading.
  bindings.group_headings.insert_or_assign(group.action, std::move(group.heading));
  return {};
}

}  // namespace

std::expected<ControlBindings, ManifestError> check_control_bindings(std::vector<ControlLine> lines,
                                                                     std::vector<GamepadLine> gamepads,
                                                                     std::vector<GroupLine> groups,
                                                                     bool allow_shared_keys,
                                                                     bool allow_keyless_actions) {
  // The count is checked before any action is built or registered.
  if (auto ok = refuse_too_many_actions(lines.size()); !ok) return std::unexpected(std::move(ok.error()));
  ControlBindings result;
  auto actions = actions_with_gamepads(lines, gamepads);
  if (!actions) return std::unexpected(std::move(actions.error()));
  result.controls = std::move(*actions);

  input_bindings::InputBindings bindings = input_bindings::new_input_bindings();
  bindings.allow_shared_keys = allow_shared_keys;
  bindings.allow_keyless_actions = allow_keyless_actions;
  // Registration follows line order, so the shared-key check at index i sees exactly the actions
  // of earlier lines.
  for (size_t i = 0; i < result.controls.size(); ++i) {
    if (auto ok = register_control(bindings, result.controls, lines, i); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  for (GroupLine& group : groups) {
    if (auto ok = add_group_heading(bindings, group); !ok) return std::unexpected(std::move(ok.error()));
  }
  // control_groups follows the order of control lines, not the order of group lines, and lists
  // only actions that have a heading.
  for (const ControlAction& action : result.controls) {
    if (auto it = bindings.group_headings.find(action.name); it != bindings.group_headings.end()) {
      result.control_groups.emplace_back(action.name, it->second);
    }
  }
  return result;
}

}  // namespace moltravine::package
