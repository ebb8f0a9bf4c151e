#pragma once
// The controls of moltravine.txt: `control.<action>=KEYS | LABEL`, `engine.gamepad.<action>`,
// `engine.group.<action>`, `engine.movement` and `engine.motion.<action>`, checked against the
// input-bindings library. Every problem ends the parse; errors about one action are `Control`
// errors with the action's line and a problem code.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "input-bindings/input_bindings.hpp"
#include "package/files/errors.hpp"

namespace moltravine::package {

struct ControlLine {
  std::string action;
  std::vector<input_bindings::KeyCode> keys;
  std::string label;
  uint64_t line = 0;  // 1-based
};

struct GamepadLine {
  std::string action;
  std::vector<input_bindings::GamepadControl> controls;
};

struct GroupLine {
  std::string action;
  std::string heading;
};

struct MotionBinding;

// One `+`-separated piece of a control line's keys (trimmed here): `empty_code` or `unknown_code`.
std::expected<input_bindings::KeyCode, ManifestError> parse_key_code(std::string_view key, std::string_view action,
                                                                     uint64_t line_index, std::string_view piece);

// The `+`-separated gamepad controls of an `engine.gamepad.<action>` value.
std::expected<std::vector<input_bindings::GamepadControl>, input_bindings::InputError> parse_gamepad_controls(
    std::string_view value);

// `Invalid` for `key` with the input error's message.
ManifestError input_error_reason(std::string_view key, const input_bindings::InputError& error);

// `Invalid` for engine.motion.<action>: "names no control.* action" for an unknown action, else
// the input error's message.
ManifestError input_error_to_manifest(std::string_view action, const input_bindings::InputError& error);

struct ControlBindings {
  std::vector<input_bindings::ControlAction> controls;
  std::vector<std::pair<std::string, std::string>> control_groups;  // (action id, heading), in action order
};

// Checks the whole set of controls: at most 128 actions, gamepad and group lines that name an
// action, F1 never bound, keys present and unshared unless the flags allow it, and everything the
// library's registration checks.
std::expected<ControlBindings, ManifestError> check_control_bindings(std::vector<ControlLine> controls,
                                                                     std::vector<GamepadLine> gamepads,
                                                                     std::vector<GroupLine> groups,
                                                                     bool allow_shared_keys,
                                                                     bool allow_keyless_actions);

// The motion controls of an `engine.motion.<action>` value.
std::expected<std::vector<input_bindings::MotionControl>, input_bindings::InputError> check_tilt_bindings(
    std::string_view value);

// Adds the control, gamepad and group lines of the `engine.movement` preset named by `value`.
std::expected<void, ManifestError> movement_presets(uint64_t line, std::string_view value,
                                                    std::vector<ControlLine>& controls,
                                                    std::vector<GamepadLine>& gamepads,
                                                    std::vector<GroupLine>& groups);

}  // namespace moltravine::package
