// engine.movement presets and the motion (tilt) controls of engine.motion.<action>.
#include <algorithm>
#include <array>

#include "base/display.hpp"
#include "base/format.hpp"
#include "base/unicode_tables.hpp"
#include "package/manifest/internal/controls.hpp"
#include "package/manifest/internal/split.hpp"

namespace moltravine::package {

using base::display_name;

namespace {

using input_bindings::GamepadControl;
using input_bindings::InputError;
using input_bindings::KeyCode;

struct Preset {
  std::string_view id;
  std::string_view label;
  std::array<std::string_view, 3> keys;  // empty names end the list
  std::string_view gamepad;
  bool walk;
};

constexpr std::array<Preset, 7> kPresets = {{
    {"move_forward", "Move forward", {"KeyW", "ArrowUp", ""}, "LeftStickUp", true},
    {"move_back", "Move back", {"KeyS", "ArrowDown", ""}, "LeftStickDown", true},
    {"move_left", "Move left", {"KeyA", "ArrowLeft", ""}, "LeftStickLeft", true},
    {"move_right", "Move right", {"KeyD", "ArrowRight", ""}, "LeftStickRight", true},
    {"move_up", "Move up", {"Space", "KeyE", ""}, "RightTrigger", false},
    {"move_down", "Move down", {"KeyC", "KeyQ", "ControlLeft"}, "LeftTrigger", false},
    {"move_fast", "Move fast", {"ShiftLeft", "ShiftRight", ""}, "LeftStickPress", true},
}};

constexpr std::string_view kMovementHeading = "Movement";

ManifestError movement_error(std::string reason) {
  return ManifestError{ManifestError::Invalid{"engine.movement", std::move(reason)}};
}

}  // namespace

std::expected<void, ManifestError> movement_presets(uint64_t line, std::string_view value,
                                                    std::vector<ControlLine>& controls,
                                                    std::vector<GamepadLine>& gamepads,
                                                    std::vector<GroupLine>& groups) {
  std::string_view text = base::trim_unicode_white_space(value);
  if (text.empty()) return std::unexpected(movement_error("takes walk, fly or movement action names"));
  std::array<bool, kPresets.size()> selected{};
  for (std::string_view raw : split_all(text, ',')) {
    std::string_view piece = base::trim_unicode_white_space(raw);
    bool known = false;
    for (size_t i = 0; i < kPresets.size(); ++i) {
      if (piece == "fly" || (piece == "walk" && kPresets[i].walk) || piece == kPresets[i].id) {
        selected[i] = true;
        known = true;
      }
    }
    if (!known) {
      std::string ids;
      for (const Preset& p : kPresets) {
        if (!ids.empty()) ids.append(", ");
        ids.append(p.id);
      }
      return std::unexpected(movement_error(base::format("{} is not walk, fly or one of {}", display_name(piece), ids)));
    }
  }

  std::optional<std::string_view> first_added;
  for (size_t i = 0; i < kPresets.size(); ++i) {
    if (!selected[i]) continue;
    const Preset& p = kPresets[i];
    if (std::any_of(controls.begin(), controls.end(), [&](const ControlLine& c) { return c.action == p.id; })) {
      continue;
    }
    ControlLine control{std::string(p.id), {}, std::string(p.label), line};
    for (std::string_view key : p.keys) {
      if (!key.empty()) control.keys.push_back(*input_bindings::find_key_code(key));
    }
    controls.push_back(std::move(control));
    if (std::none_of(gamepads.begin(), gamepads.end(), [&](const GamepadLine& g) { return g.action == p.id; })) {
      GamepadControl pad = *input_bindings::find_gamepad_control(p.gamepad);
      bool taken = std::any_of(gamepads.begin(), gamepads.end(), [&](const GamepadLine& g) {
        return std::find(g.controls.begin(), g.controls.end(), pad) != g.controls.end();
      });
      if (!taken) gamepads.push_back(GamepadLine{std::string(p.id), {pad}});
    }
    if (!first_added) first_added = p.id;
  }
  if (first_added &&
      std::none_of(groups.begin(), groups.end(), [&](const GroupLine& g) { return g.action == *first_added; })) {
    groups.push_back(GroupLine{std::string(*first_added), std::string(kMovementHeading)});
  }
  return {};
}

std::expected<std::vector<input_bindings::MotionControl>, InputError> check_tilt_bindings(std::string_view value) {
  std::vector<input_bindings::MotionControl> controls;
  for (std::string_view raw : split_all(value, '+')) {
    std::string_view piece = base::trim_unicode_white_space(raw);
    auto control = input_bindings::find_motion_control(piece);
    if (!control) return std::unexpected(InputError{InputError::UnknownMotionControl{std::string(piece)}});
    controls.push_back(*control);
  }
  return controls;
}

}  // namespace moltravine::package
