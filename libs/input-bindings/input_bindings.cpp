#include "input-bindings/input_bindings.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <type_traits>

#include "base/ascii.hpp"
#include "base/format.hpp"

namespace moltravine::input_bindings {
namespace {

constexpr std::array<std::string_view, kKeyCodeCount> kKeyNames = {
    "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Digit0", "Digit1", "Digit2", "Digit3",
    "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9", "Equal", "IntlBackslash", "IntlRo", "IntlYen",
    "KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI", "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN",
    "KeyO", "KeyP", "KeyQ", "KeyR", "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ", "Minus",
    "Period", "Quote", "Semicolon", "Slash", "AltLeft", "AltRight", "Backspace", "CapsLock", "ContextMenu",
    "ControlLeft", "ControlRight", "Enter", "MetaLeft", "MetaRight", "ShiftLeft", "ShiftRight", "Space", "Tab",
    "Convert", "KanaMode", "Lang1", "Lang2", "Lang3", "Lang4", "Lang5", "NonConvert", "Delete", "End", "Help",
    "Home", "Insert", "PageDown", "PageUp", "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "NumLock",
    "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9",
    "NumpadAdd", "NumpadBackspace", "NumpadClear", "NumpadClearEntry", "NumpadComma", "NumpadDecimal",
    "NumpadDivide", "NumpadEnter", "NumpadEqual", "NumpadHash", "NumpadMemoryAdd", "NumpadMemoryClear",
    "NumpadMemoryRecall", "NumpadMemoryStore", "NumpadMemorySubtract", "NumpadMultiply", "NumpadParenLeft",
    "NumpadParenRight", "NumpadStar", "NumpadSubtract", "Escape", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8",
    "F9", "F10", "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
    "F25", "F26", "F27", "F28", "F29", "F30", "F31", "F32", "F33", "F34", "F35", "Fn", "FnLock", "PrintScreen",
    "ScrollLock", "Pause", "BrowserBack", "BrowserFavorites", "BrowserForward", "BrowserHome", "BrowserRefresh",
    "BrowserSearch", "BrowserStop", "Eject", "LaunchApp1", "LaunchApp2", "LaunchMail", "MediaPlayPause",
    "MediaSelect", "MediaStop", "MediaTrackNext", "MediaTrackPrevious", "Power", "Sleep", "AudioVolumeDown",
    "AudioVolumeMute", "AudioVolumeUp", "WakeUp", "Hyper", "Super", "Turbo", "Abort", "Resume", "Suspend", "Again",
    "Copy", "Cut", "Find", "Open", "Paste", "Props", "Select", "Undo", "Hiragana", "Katakana",
};

constexpr std::array<std::string_view, kGamepadControlCount> kGamepadNames = {
    "South", "East", "West", "North", "LeftShoulder", "RightShoulder", "LeftTrigger", "RightTrigger", "Select",
    "Start", "LeftStickPress", "RightStickPress", "DpadUp", "DpadDown", "DpadLeft", "DpadRight", "Home",
    "LeftStickLeft", "LeftStickRight", "LeftStickUp", "LeftStickDown", "RightStickLeft", "RightStickRight",
    "RightStickUp", "RightStickDown",
};

constexpr std::array<std::string_view, kMotionControlCount> kMotionNames = {"TiltLeft", "TiltRight", "TiltForward",
                                                                            "TiltBack"};

constexpr std::array<std::string_view, kMouseInputCount> kMouseNames = {
    "MouseLeft", "MouseMiddle", "MouseRight", "MouseBack", "MouseForward",
    "WheelUp", "WheelDown", "WheelLeft", "WheelRight"};

template <typename Code, size_t N>
std::optional<Code> find_name(const std::array<std::string_view, N>& table, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i] == name) return static_cast<Code>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view keyboard_code_name(KeyCode code) {
  auto i = static_cast<size_t>(code);
  return i < kKeyNames.size() ? kKeyNames[i] : std::string_view();
}
std::string_view gamepad_control_name(GamepadControl control) {
  auto i = static_cast<size_t>(control);
  return i < kGamepadNames.size() ? kGamepadNames[i] : std::string_view();
}
std::string_view motion_control_name(MotionControl control) {
  auto i = static_cast<size_t>(control);
  return i < kMotionNames.size() ? kMotionNames[i] : std::string_view();
}
std::string_view mouse_input_name(MouseInput input) {
  auto i = static_cast<size_t>(input);
  return i < kMouseNames.size() ? kMouseNames[i] : std::string_view();
}

std::optional<KeyCode> find_key_code(std::string_view name) { return find_name<KeyCode>(kKeyNames, name); }
std::optional<GamepadControl> find_gamepad_control(std::string_view name) {
  return find_name<GamepadControl>(kGamepadNames, name);
}
std::optional<MotionControl> find_motion_control(std::string_view name) {
  return find_name<MotionControl>(kMotionNames, name);
}

}  // namespace moltravine::input_bindings

namespace moltravine::input_bindings {
namespace {

constexpr size_t kMaxActionIdBytes = 32;
constexpr size_t kMaxLabelBytes = 128;
constexpr size_t kMaxGroupBytes = 64;
constexpr size_t kMaxCodes = 4;

template <typename T>
bool distinct_at_most(const std::vector<T>& items, size_t max) {
  if (items.size() > max) return false;
  for (size_t i = 0; i < items.size(); ++i) {
    for (size_t j = i + 1; j < items.size(); ++j) {
      if (items[i] == items[j]) return false;
    }
  }
  return true;
}

template <typename T>
bool contains(const std::vector<T>& items, T item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

bool valid_action_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxActionIdBytes) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return base::is_ascii_lower(c) || base::is_ascii_digit(c) || c == '_'; });
}

// Label bytes: no `|`, no C0 or C1 control (C1 controls are the UTF-8 pairs C2 80..C2 9F).
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelBytes) return false;
  for (size_t i = 0; i < label.size(); ++i) {
    auto b = static_cast<unsigned char>(label[i]);
    if (b == '|' || b <= 0x1F || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < label.size()) {
      auto next = static_cast<unsigned char>(label[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

std::string shortest_float(float value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  return std::string(buf, end);
}

}  // namespace

std::string InputError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, InvalidAction>) return base::format("invalid input action '{}'", e.action);
        else if constexpr (std::is_same_v<T, DuplicateAction>) return base::format("duplicate input action '{}'", e.action);
        else if constexpr (std::is_same_v<T, UnknownAction>) return base::format("unknown input action '{}'", e.action);
        else if constexpr (std::is_same_v<T, UnknownKeyCode>) return base::format("unknown physical keyboard code '{}'", e.text);
        else if constexpr (std::is_same_v<T, KeyCount>) return base::format("action '{}' requires one to four distinct keyboard codes", e.action);
        else if constexpr (std::is_same_v<T, KeyBound>) return base::format("{} is already bound to '{}'", keyboard_code_name(e.key), e.other);
        else if constexpr (std::is_same_v<T, UnknownGamepadControl>) return base::format("unknown gamepad control '{}'", e.text);
        else if constexpr (std::is_same_v<T, GamepadCount>) return base::format("action '{}' takes up to four distinct gamepad controls", e.action);
        else if constexpr (std::is_same_v<T, GamepadBound>) return base::format("{} is already bound to '{}'", gamepad_control_name(e.control), e.other);
        else if constexpr (std::is_same_v<T, PlayerSlot>) return base::format("player slot {} is out of range", e.slot);
        else if constexpr (std::is_same_v<T, ReservedKey>) return base::format("{} is reserved by the browser; choose another binding", keyboard_code_name(e.key));
        else if constexpr (std::is_same_v<T, CapacityExceeded>) return "input action capacity exceeded";
        else if constexpr (std::is_same_v<T, RegistrationClosed>) return "actions must be registered before input collection or rebinding";
        else if constexpr (std::is_same_v<T, PlatformBindings>) return "platform bindings must include exactly the declared platform actions";
        else if constexpr (std::is_same_v<T, GroupHeading>) return base::format("the group heading at action '{}' takes 1 to {} characters, none of them control characters", e.action, kMaxGroupHeadingChars);
        else if constexpr (std::is_same_v<T, UnknownMouseInput>) return base::format("unknown mouse input '{}'", e.text);
        else if constexpr (std::is_same_v<T, MouseCount>) return base::format("action '{}' takes up to {} distinct mouse inputs", e.action, kMaxMouseInputs);
        else if constexpr (std::is_same_v<T, MouseBound>) return base::format("{} is already bound to '{}'", mouse_input_name(e.input), e.other);
        else if constexpr (std::is_same_v<T, Settings>) return e.message;
        else if constexpr (std::is_same_v<T, TiltRange>) return base::format("tilt takes a range of {} to {} degrees, a dead zone of 0 to {} and a smoothing of 0 to {}", shortest_float(kTiltMinRange), shortest_float(kTiltMaxRange), shortest_float(kTiltMaxDeadZone), shortest_float(kTiltMaxSmoothing));
        else if constexpr (std::is_same_v<T, UnknownMotionControl>) return base::format("unknown motion control '{}' (TiltLeft, TiltRight, TiltForward or TiltBack)", e.text);
        else if constexpr (std::is_same_v<T, MotionCount>) return base::format("action '{}' takes up to four distinct motion controls", e.action);
        else if constexpr (std::is_same_v<T, MotionBound>) return base::format("{} is already bound to '{}'", motion_control_name(e.control), e.other);
        else return base::format("game.toml: {}", e.message);
      },
      value);
}

std::string to_display_text(const InputError& error) { return error.message(); }

InputBindings new_input_bindings() { return InputBindings{}; }

bool find_action(const InputBindings& bindings, std::string_view id) {
  return std::any_of(bindings.actions.begin(), bindings.actions.end(), [&](const ActionRecord& a) { return a.name == id; });
}

bool check_distinct_codes(const std::vector<KeyCode>& keys, bool allow_keyless) {
  if (keys.empty()) return allow_keyless;
  return distinct_at_most(keys, kMaxCodes);
}

bool check_distinct_controls(const std::vector<GamepadControl>& controls) {
  return distinct_at_most(controls, kMaxCodes);
}

std::expected<void, InputError> register_action(InputBindings& bindings, const ControlAction& action) {
  using E = InputError;
  if (bindings.registration_closed) return std::unexpected(E{E::RegistrationClosed{}});
  if (!valid_action_id(action.name) || !valid_label(action.label) || action.group.empty() ||
      action.group.size() > kMaxGroupBytes) {
    return std::unexpected(E{E::InvalidAction{action.name}});
  }
  if (find_action(bindings, action.name)) return std::unexpected(E{E::DuplicateAction{action.name}});
  if (bindings.actions.size() >= bindings.capacity) return std::unexpected(E{E::CapacityExceeded{}});
  if (!check_distinct_codes(action.keys, bindings.allow_keyless_actions)) {
    return std::unexpected(E{E::KeyCount{action.name}});
  }
  if (!check_distinct_controls(action.gamepad)) return std::unexpected(E{E::GamepadCount{action.name}});
  for (const ActionRecord& other : bindings.actions) {
    if (!bindings.allow_shared_keys) {
      for (KeyCode key : action.keys) {
        if (contains(other.keys, key)) return std::unexpected(E{E::KeyBound{key, other.name}});
      }
    }
    for (GamepadControl control : action.gamepad) {
      if (contains(other.gamepad, control)) return std::unexpected(E{E::GamepadBound{control, other.name}});
    }
  }
  bindings.actions.push_back(ActionRecord{action.name, action.label, action.group, action.keys, action.gamepad,
                                          action.keys, action.gamepad, {}});
  return {};
}

std::expected<void, InputError> bind_motion_controls(InputBindings& bindings, std::string_view id,
                                                     const std::vector<MotionControl>& controls) {
  using E = InputError;
  if (bindings.registration_closed) return std::unexpected(E{E::RegistrationClosed{}});
  auto it = std::find_if(bindings.actions.begin(), bindings.actions.end(),
                         [&](const ActionRecord& a) { return a.name == id; });
  if (it == bindings.actions.end()) return std::unexpected(E{E::UnknownAction{std::string(id)}});
  if (!distinct_at_most(controls, kMaxCodes)) return std::unexpected(E{E::MotionCount{std::string(id)}});
  for (const ActionRecord& other : bindings.actions) {
    if (&other == &*it) continue;
    for (MotionControl control : controls) {
      if (contains(other.motion, control)) return std::unexpected(E{E::MotionBound{control, other.name}});
    }
  }
  it->motion = controls;
  return {};
}

std::expected<GamepadControl, InputError> parse_gamepad_control(std::string_view text) {
  if (auto c = find_gamepad_control(text)) return *c;
  return std::unexpected(InputError{InputError::UnknownGamepadControl{std::string(text)}});
}

std::expected<KeyCode, InputError> parse_keyboard_code(std::string_view text) {
  if (auto c = find_key_code(text)) return *c;
  return std::unexpected(InputError{InputError::UnknownKeyCode{std::string(text)}});
}

}  // namespace moltravine::input_bindings
