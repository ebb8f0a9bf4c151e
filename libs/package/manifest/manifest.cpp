// The reader of moltravine.txt: size and encoding, line syntax, the scan that classifies and
// dispatches every tracked key, and the fixed sequence of checks after the scan. The order of
// those checks is what decides which problem a game with several is told about first, and the
// order of its warnings, so it is kept exactly as the steps below list it.
#include "base/ascii.hpp"
#include "package/manifest/manifest.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/display.hpp"
#include "base/format.hpp"
#include "base/unicode_tables.hpp"
#include "base/utf8.hpp"
#include "package/files/paths.hpp"
#include "package/manifest/internal/controls.hpp"
#include "package/manifest/internal/link.hpp"
#include "package/manifest/internal/split.hpp"

namespace moltravine::package {

using base::decode_utf8;
using base::display_name;
using base::is_utf8;
using base::is_white_space;

namespace {

using input_bindings::ControlAction;

// It is stripped from the front in parse_manifest only after the whole input, mark included, has
// passed the UTF-8 check, so the mark never reaches the line scan.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// read_name counts this in UTF-8 characters, not bytes, so a 128-character name may take more than
// 128 bytes.
constexpr size_t kMaxNameChars = 128;
constexpr size_t kMaxLinks = 256;
// This many links are allowed below kMinorManyLinks. The link that would be the 17th is recorded
// during the scan and refused later, only if engine.minor is under 33.
constexpr size_t kLinksBeforeGate = 16;
// is_id_text compares size() in bytes, but its character rule admits only ASCII, so for any
// accepted id the byte count equals the character count.
constexpr size_t kMaxLinkIdChars = 32;
constexpr size_t kMaxParams = 8;
constexpr size_t kMaxParamKeyChars = 32;
constexpr size_t kMaxStringsFiles = 8;
// This is the upper bound of engine.agents.max in read_agents, which stores the parsed number as
// uint8_t.
constexpr uint8_t kMaxAgents = 3;

// Host-API minors that introduced the gated features.
constexpr uint32_t kMinorRemote = 7;
// Several gates share a number (14, 33, 42, 43, 51). Each constant is still tested on its own
// through minor_at_least, so one of them can change without affecting the others.
constexpr uint32_t kMinorRemotePlatform = 8;
constexpr uint32_t kMinorMeshLimits = 14;
constexpr uint32_t kMinorHeapPast256 = 14;
constexpr uint32_t kMinorAudioClips = 18;
constexpr uint32_t kMinorImages = 21;
constexpr uint32_t kMinorLinks = 24;
constexpr uint32_t kMinorWasmMemory = 25;
constexpr uint32_t kMinorManyLinks = 33;
constexpr uint32_t kMinorZandles = 33;
constexpr uint32_t kMinorParams = 33;
constexpr uint32_t kMinorHeapPast1024 = 34;
constexpr uint32_t kMinorImageMemory = 35;
constexpr uint32_t kMinorTextures = 40;
constexpr uint32_t kMinorMotion = 42;
constexpr uint32_t kMinorRayTracing = 42;
constexpr uint32_t kMinorBc5 = 43;
constexpr uint32_t kMinorWasmEntry = 43;
constexpr uint32_t kMinorFreeControls = 44;
constexpr uint32_t kMinorPipelines = 46;
constexpr uint32_t kMinorOptions = 49;
constexpr uint32_t kMinorStrings = 51;
constexpr uint32_t kMinorMovement = 51;
constexpr uint32_t kMinorDropIn = 51;
constexpr uint32_t kMinorMessageKeys = 51;
constexpr uint32_t kMinorAgents = 52;
constexpr uint32_t kMinorEffectMemory = 56;

// The order must match the flags array in parse_capabilities, which pairs names and flags by
// index. The list also forms the "is not one of" text of the error.
constexpr std::array<std::string_view, 6> kCapabilityNames = {"platform", "voice",   "clipboard",
                                                              "storage",  "zandles", "motion"};

// The key given here is the one the error is reported under. It is not always the line that
// failed: read_textures reports every texture gate under engine.textures.compress.
ManifestError invalid(std::string key, std::string reason) {
  return ManifestError{ManifestError::Invalid{std::move(key), std::move(reason)}};
}

// This is used for keys nothing reads and, provisionally, for keys whose handling depends on
// engine.minor. Later steps withdraw those warnings by position or by this exact text, so the
// format must stay the same for both uses.
std::string unknown_key_warning(std::string_view key) {
  return base::format("unknown key {} ignored", display_name(key));
}

// Digits only, no sign, fits in 32 bits.
std::optional<uint32_t> parse_u32_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The 64-bit accumulator cannot overflow, because it is at most UINT32_MAX before each multiply.
  // For example, with "4294967296" the tenth digit makes 4294967296, which is past UINT32_MAX, so
  // nothing is returned. Leading zeros pass here ("007" gives 7); parse_version refuses them
  // itself.
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// The loop reads decoded code points, relying on decode_utf8 to advance pos. It refuses C0
// controls (tab included), DEL and the C1 range, so a C1 control's two UTF-8 bytes are caught as
// one character.
bool has_value_control_char(std::string_view value) {
  for (size_t pos = 0; pos < value.size();) {
    char32_t c = decode_utf8(value, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// A key may not hold a space, any control or any Unicode White_Space character. Values, by
// contrast, may hold spaces inside, since only their ends are trimmed.
bool is_key_char_refused(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0x9F) || is_white_space(c);
}

// The check works byte by byte. Every byte of a multi-byte UTF-8 character fails the lowercase and
// digit tests, so only ASCII ids pass; both shown callers pass allow_underscore as false.
bool is_id_text(std::string_view id, size_t max, bool allow_underscore) {
  if (id.empty() || id.size() > max) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) {
    return base::is_ascii_lower(c) || base::is_ascii_digit(c) || c == '-' || (allow_underscore && c == '_');
  });
}

// Splits at every `sep`, empty pieces included.
std::string gate_text(std::string_view before, uint32_t minor, std::string_view after) {
  // For example, gate_text("engine.link.* needs host API ", 24, " so ...") gives "engine.link.*
  // needs host API 1.24: declare engine.minor=24 so ...". The major is always written as 1.
  return base::format("{}1.{}: declare engine.minor={}{}", before, minor, minor, after);
}

// --- Limits -----------------------------------------------------------------------------------

struct LimitSpec {
  std::string_view name;
  // The unit turns the declared number into the stored value. For example, heap_mib=512 is stored
  // as 512 × 1048576 bytes, while counts keep unit 1.
  uint64_t unit;      // 1, 1024 or 1048576
  uint64_t fallback;  // default, in bytes for memory limits
  uint64_t ceiling;   // in bytes; 0 when the default is the ceiling
};

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kKiB = 1024;

// Two traces through parse_limit. heap_mib=512 becomes 536870912 bytes, within its 4096 MiB
// ceiling, and is stored. voices=300 has ceiling 0, so it is compared with its fallback of 256 and
// refused. effect_mib's fallback of 0 is never compared, because its ceiling is nonzero.
constexpr std::array<LimitSpec, 16> kLimits = {{
    {"meshes", 1, 1008, 4096},
    {"instanced_meshes", 1, 1024, 4096},
    {"images", 1, 120, 1024},
    {"audio_clips", 1, 128, 1024},
    {"voices", 1, 256, 0},
    {"call_frames", 1, 1024, 0},
    {"fuel_ms", 1, 32, 0},
    {"heap_mib", kMiB, 256 * kMiB, 4096 * kMiB},
    {"wasm_mib", kMiB, 256 * kMiB, 1024 * kMiB},
    {"mesh_mib", kMiB, 124 * kMiB, 1536 * kMiB},
    {"image_mib", kMiB, 56 * kMiB, 512 * kMiB},
    {"audio_mib", kMiB, 128 * kMiB, 0},
    {"gpu_mib", kMiB, 2048 * kMiB, 0},
    {"storage_mib", kMiB, 64 * kMiB, 0},
    {"effect_mib", kMiB, 0, 8192 * kMiB},
    {"storage_key_kib", kKiB, 1024 * kKiB, 0},
}};

// parse_limit has already matched the name against kLimits, so one branch applies. Memory limits
// are stored in bytes, not in the unit their key is named after.
void store_limit(ManifestLimits& limits, std::string_view name, uint64_t value) {
  auto count = static_cast<uint32_t>(value);  // counts passed a range check of at most 4096
  if (name == "meshes") limits.meshes = count;
  else if (name == "instanced_meshes") limits.instanced_meshes = count;
  else if (name == "images") limits.images = count;
  else if (name == "audio_clips") limits.audio_clips = count;
  else if (name == "voices") limits.voices = count;
  else if (name == "call_frames") limits.call_frames = count;
  else if (name == "fuel_ms") limits.fuel_ms = count;
  else if (name == "heap_mib") limits.heap_mib = value;
  else if (name == "wasm_mib") limits.wasm_mib = value;
  else if (name == "mesh_mib") limits.mesh_mib = value;
  else if (name == "image_mib") limits.image_mib = value;
  else if (name == "audio_mib") limits.audio_mib = value;
  else if (name == "gpu_mib") limits.gpu_mib = value;
  else if (name == "storage_mib") limits.storage_mib = value;
  else if (name == "effect_mib") limits.effect_mib = value;
  else if (name == "storage_key_kib") limits.storage_key_kib = value;
}

// One `engine.limits.<name>` line. Returns false when the name is no limit.
std::expected<bool, ManifestError> parse_limit(ManifestLimits& limits, std::string_view key, std::string_view name,
                                               std::string_view value) {
  // This is a linear search of 16 names. The names in kLimits are distinct, so keeping the last
  // match is the same as keeping the first.
  const LimitSpec* spec = nullptr;
  for (const auto& s : kLimits) {
    if (s.name == name) spec = &s;
  }
  // An unknown name returns false rather than an error, so dispatch can push a warning and carry
  // on.
  if (spec == nullptr) return false;
  uint64_t number = 0;
  bool ok = !value.empty();
  for (char c : value) {
    // The check runs before multiplying: number×10+d overflows exactly when number >
    // (UINT64_MAX−d)/10. A sign, an inner space or any other non-digit also fails.
    if (c < '0' || c > '9' || number > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
      ok = false;
      break;
    }
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!ok || number == 0) return std::unexpected(invalid(std::string(key), "takes a positive whole number"));
  // This guards number × unit. For MiB limits, any number above UINT64_MAX/1048576 is refused as
  // too large before the ceiling test.
  if (number > UINT64_MAX / spec->unit) return std::unexpected(invalid(std::string(key), "is too large"));
  uint64_t bytes = number * spec->unit;
  // A limit with a ceiling may rise up to that ceiling, subject to the gates in gate_limits. A
  // limit without one may not rise past its fallback.
  if (spec->ceiling != 0) {
    if (bytes > spec->ceiling) {
      // The ceiling is reported in the key's own unit, so heap_mib over 4096 MiB says "is at most
      // 4096".
      return std::unexpected(invalid(std::string(key), base::format("is at most {}", spec->ceiling / spec->unit)));
    }
  } else if (bytes > spec->fallback) {
    return std::unexpected(
        invalid(std::string(key), "a package may lower the runtime's limits but not raise them"));
  }
  store_limit(limits, name, bytes);
  return true;
}

// --- Engine switches ----------------------------------------------------------------------------

std::optional<AllyMode> parse_allies_or_none(std::string_view value) {
  // The match is exact and case-sensitive; scan_lines has already trimmed the value.
  if (value == "allies") return AllyMode::Allies;
  if (value == "none") return AllyMode::None;
  return std::nullopt;
}

std::expected<Capabilities, ManifestError> parse_capabilities(std::string_view value) {
  Capabilities caps;
  // Pieces are trimmed and empty pieces skipped, so "platform, ,voice," declares two capabilities.
  // Repeating a name just sets its flag again.
  for (std::string_view raw : split_all(value, ',')) {
    std::string_view piece = base::trim_unicode_white_space(raw);
    if (piece.empty()) continue;
    // Index i of this array must name the same capability as kCapabilityNames[i].
    bool* flags[] = {&caps.platform, &caps.voice, &caps.clipboard, &caps.storage, &caps.zandles, &caps.motion};
    bool found = false;
    for (size_t i = 0; i < kCapabilityNames.size(); ++i) {
      if (piece == kCapabilityNames[i]) {
        *flags[i] = true;
        found = true;
      }
    }
    // The first unknown name refuses the whole value, and the flags already set in caps are
    // discarded with it.
    if (!found) {
      // This joins kCapabilityNames with ", " to list the accepted names in the reason.
      std::string names;
      for (auto name : kCapabilityNames) {
        if (!names.empty()) names.append(", ");
        names.append(name);
      }
      return std::unexpected(invalid(
          "engine.capabilities",
          base::format("{} is not one of {} (a newer runtime may offer it)", display_name(piece), names)));
    }
  }
  return caps;
}

// --- The state of one parse ----------------------------------------------------------------------

// The value of an exact key, or absent when the key is not declared.
using Slot = std::optional<std::string>;

// Every tracked line is collected before any check runs, because the gates depend on engine.minor,
// which may sit on any line. The steps in kSteps then read this record and move parts of it out.
struct Scan {
  // The transparent comparator lets the duplicate test and declared() look up string_view keys
  // without building a string.
  std::set<std::string, std::less<>> seen_keys;
  // These slots hold the raw trimmed text of each exact key. Parsing waits for the step that needs
  // the value.
  Slot name, launch, server, api, minor, version, entry, capabilities, strings, drop_in, movement, agents,
      agents_max;
  Slot remote_urls, remote_files, remote_redirects;
  Slot tex_compress, tex_files, tex_normals, tex_cutouts, tex_alpha_test, tex_exact;
  std::optional<Pipelines> pipelines;
  std::optional<RayTracing> ray_tracing;

  // Where the scan's unknown-key warnings of the keys that a newer minor knows were pushed.
  std::optional<size_t> strings_warning, drop_in_warning, movement_warning;
  // This is the 1-based line of engine.movement, passed on to movement_presets.
  uint64_t movement_line = 0;
  // These warnings are kept as text rather than as a position. read_agents removes them with
  // remove_warning_text, so remove_warning_at never has to shift them.
  std::optional<std::string> agents_warning, agents_max_warning;

  std::vector<ControlLine> control_lines;
  std::vector<GamepadLine> gamepad_lines;
  std::vector<MotionBinding> motion_lines;
  std::vector<GroupLine> group_lines;
  std::vector<ManifestLink> links;
  std::vector<std::string> params;
  std::vector<std::pair<std::string, std::string>> option_lines;
  ManifestLimits limits;
  // link_17th_key is the key of the link stored when 16 were already held. link_past_max_key is
  // the first link line that arrives once 256 are held. Both are only recorded here;
  // check_link_gates refuses with them.
  std::optional<std::string> link_17th_key, link_past_max_key;

  // Warnings appear in the order pushed: the scan's follow file order, then the steps' follow
  // kSteps order.
  std::vector<std::string> warnings;

  // Removes the warning at `pos` and moves every recorded position behind it one place forward.
  void remove_warning_at(std::optional<size_t>& slot) {
    // The slot must hold a value; each caller first checks that its key was declared, which set
    // the slot in dispatch. For example, with strings at 0 and movement at 2, removing 0 shifts
    // movement to 1, so its own later removal still hits the right entry.
    size_t pos = *slot;
    warnings.erase(warnings.begin() + static_cast<std::ptrdiff_t>(pos));
    slot.reset();
    for (auto* other : {&strings_warning, &drop_in_warning, &movement_warning}) {
      if (*other && **other > pos) --**other;
    }
  }
  void remove_warning_text(const std::string& text) {
    // Only the first equal text is erased; a missing text leaves the list unchanged.
    auto it = std::find(warnings.begin(), warnings.end(), text);
    if (it != warnings.end()) warnings.erase(it);
  }
};

// This maps each exact key to its Scan member through a pointer-to-member. A listed key skips
// every other branch of dispatch; any other key returns null, and dispatch tries the remaining
// forms.
Slot* exact_slot(Scan& s, std::string_view key) {
  struct Entry {
    std::string_view key;
    Slot Scan::*slot;
  };
  static constexpr Entry kSlots[] = {
      {"name", &Scan::name},
      {"launch", &Scan::launch},
      {"server", &Scan::server},
      {"engine.api", &Scan::api},
      {"engine.minor", &Scan::minor},
      {"engine.version", &Scan::version},
      {"engine.entry", &Scan::entry},
      {"engine.capabilities", &Scan::capabilities},
      {"engine.remote.urls", &Scan::remote_urls},
      {"engine.remote.files", &Scan::remote_files},
      {"engine.remote.redirects", &Scan::remote_redirects},
      {"engine.textures.compress", &Scan::tex_compress},
      {"engine.textures.files", &Scan::tex_files},
      {"engine.textures.normals", &Scan::tex_normals},
      {"engine.textures.cutouts", &Scan::tex_cutouts},
      {"engine.textures.alpha_test", &Scan::tex_alpha_test},
      {"engine.textures.exact", &Scan::tex_exact},
  };
  for (const auto& e : kSlots) {
    // The slot returned belongs to this scan `s`.
    if (e.key == key) return &(s.*(e.slot));
  }
  return nullptr;
}

// The parsers get views into the slot's string, which stays alive inside Scan while they run.
std::optional<std::string_view> view(const Slot& slot) {
  if (!slot) return std::nullopt;
  return std::string_view(*slot);
}

// For example, after_prefix("engine.link.docs", "engine.link.") gives "docs". A key equal to the
// prefix gives an empty rest, which each caller handles itself.
std::optional<std::string_view> after_prefix(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return std::nullopt;
  return key.substr(prefix.size());
}

// The control line `control.<action>=KEYS | LABEL`.
std::expected<void, ManifestError> scan_control_line(Scan& s, std::string_view key, std::string_view action,
                                                     std::string_view value, uint64_t line_index) {
  // Without a '|', the whole value is the key list and the label is the action's own name. For
  // example, "Space | Jump up" gives keys "Space" and label "Jump up", while "Space" alone is
  // labelled after the action.
  std::string_view keys_text = value;
  std::string label(action);
  if (size_t bar = value.find('|'); bar != std::string_view::npos) {
    keys_text = base::trim_unicode_white_space(value.substr(0, bar));
    label = std::string(base::trim_unicode_white_space(value.substr(bar + 1)));
  }
  // The line number is stored 1-based, and the keys are filled in below.
  ControlLine line{std::string(action), {}, std::move(label), line_index + 1};
  // An empty key list, as in "control.jump= | Jump", leaves an action with no keys.
  // check_control_bindings decides later whether that is allowed, depending on kMinorFreeControls.
  if (!keys_text.empty()) {
    // "Ctrl+S" yields two pieces, each passed to parse_key_code in order.
    for (std::string_view piece : split_all(keys_text, '+')) {
      auto code = parse_key_code(key, action, line_index, piece);
      // The first bad key refuses the whole line, and the line is not pushed.
      if (!code) return std::unexpected(std::move(code.error()));
      line.keys.push_back(*code);
    }
  }
  s.control_lines.push_back(std::move(line));
  return {};
}

std::expected<void, ManifestError> scan_link_line(Scan& s, std::string_view key, std::string_view id,
                                                  std::string_view value) {
  // The id is checked even past the 256th link, so a malformed id refuses at once.
  if (!is_id_text(id, kMaxLinkIdChars, false)) {
    return std::unexpected(
        invalid(std::string(key), base::format("a link's id is 1 to {} of a-z, 0-9 and -", kMaxLinkIdChars)));
  }
  // Past 256, a link is neither checked further nor stored. Only the first such key is kept, and
  // check_link_gates refuses with it after the earlier steps have run.
  if (s.links.size() >= kMaxLinks) {
    if (!s.link_past_max_key) s.link_past_max_key = std::string(key);
    return {};
  }
  // This is recorded as the 17th link is about to be stored. Its URL is still checked and the link
  // is stored, because minor 33 lifts the 16-link cap.
  if (s.links.size() >= kLinksBeforeGate && !s.link_17th_key) s.link_17th_key = std::string(key);
  auto url = check_link_url(value);
  if (!url) return std::unexpected(link_error(key, url.error()));
  s.links.push_back(ManifestLink{std::string(id), std::move(*url)});
  return {};
}

std::expected<void, ManifestError> scan_param(Scan& s, std::string_view key, std::string_view param,
                                              std::string_view value) {
  // For example, "engine.param.seed=" is accepted. "engine.param.Seed=" refuses on the uppercase
  // letter, and "engine.param.seed=1" refuses on its value.
  if (!is_id_text(param, kMaxParamKeyChars, false)) {
    return std::unexpected(invalid(
        std::string(key), base::format("a launch parameter's key is 1 to {} of a-z, 0-9 and -", kMaxParamKeyChars)));
  }
  if (!value.empty()) {
    return std::unexpected(invalid(
        std::string(key), "takes no value yet: declare the key as engine.param.<key>= (the value is reserved)"));
  }
  // The count is checked after the key and the value, so a well-formed ninth parameter still
  // refuses. Keys cannot repeat, because the scan refuses a repeated line key.
  if (s.params.size() >= kMaxParams) {
    return std::unexpected(
        invalid(std::string(key), base::format("a game declares at most {} launch parameters", kMaxParams)));
  }
  // Only the key is kept; order_params sorts the list later.
  s.params.emplace_back(param);
  return {};
}

std::expected<void, ManifestError> dispatch(Scan& s, std::string_view key, std::string_view value,
                                            uint64_t line_index) {
  // The value is stored as text. A later line cannot overwrite it, because scan_lines refuses a
  // repeated key before dispatch.
  if (Slot* slot = exact_slot(s, key)) {
    *slot = std::string(value);
    return {};
  }
  // The value is parsed during the scan, so a bad value refuses even when engine.minor is too low;
  // the gate waits for read_rendering_switches.
  if (key == "engine.pipelines") {
    if (value == "sync") s.pipelines = Pipelines::Sync;
    else if (value == "async") s.pipelines = Pipelines::Async;
    else return std::unexpected(invalid("engine.pipelines", "takes async or sync"));
    return {};
  }
  if (key == "engine.ray_tracing") {
    if (value == "auto") s.ray_tracing = RayTracing::Auto;
    else if (value == "off") s.ray_tracing = RayTracing::Off;
    else if (value == "preferred") s.ray_tracing = RayTracing::Preferred;
    else return std::unexpected(invalid("engine.ray_tracing", "takes auto, off or preferred"));
    return {};
  }
  // These keys are warned about as unknown, at the list's current end, because engine.minor may
  // not be read yet. Their steps erase the warning by this position once the minor supports the
  // key.
  if (key == "engine.strings" || key == "engine.drop_in" || key == "engine.movement") {
    size_t position = s.warnings.size();
    if (key == "engine.strings") {
      s.strings = std::string(value);
      s.strings_warning = position;
    } else if (key == "engine.drop_in") {
      s.drop_in = std::string(value);
      s.drop_in_warning = position;
    } else {
      s.movement = std::string(value);
      s.movement_warning = position;
      // The line number is 1-based, like the control lines'.
      s.movement_line = line_index + 1;
    }
    s.warnings.push_back(unknown_key_warning(key));
    return {};
  }
  // These keys are also warned about provisionally, but tracked by warning text. read_agents
  // removes the texts once engine.minor reaches kMinorAgents.
  if (key == "engine.agents" || key == "engine.agents.max") {
    std::string warning = unknown_key_warning(key);
    if (key == "engine.agents") {
      s.agents = std::string(value);
      s.agents_warning = warning;
    } else {
      s.agents_max = std::string(value);
      s.agents_max_warning = warning;
    }
    s.warnings.push_back(std::move(warning));
    return {};
  }
  // Prefix branches come after every exact key, so "engine.agents.max" never reaches one. Each
  // prefix passes the rest of the key on as an action, id, name or option.
  if (auto action = after_prefix(key, "control.")) return scan_control_line(s, key, *action, value, line_index);
  // Gamepad and motion values are parsed here, so their errors refuse at scan time. Only the
  // motion lines' minor gate waits for check_feature_gates.
  if (auto action = after_prefix(key, "engine.gamepad.")) {
    auto controls = parse_gamepad_controls(value);
    // input_error_reason attaches the full key to the parse error.
    if (!controls) return std::unexpected(input_error_reason(key, std::move(controls.error())));
    s.gamepad_lines.push_back(GamepadLine{std::string(*action), std::move(*controls)});
    return {};
  }
  if (auto action = after_prefix(key, "engine.motion.")) {
    auto controls = check_tilt_bindings(value);
    if (!controls) return std::unexpected(input_error_reason(key, std::move(controls.error())));
    s.motion_lines.push_back(MotionBinding{std::string(*action), std::move(*controls)});
    return {};
  }
  if (auto action = after_prefix(key, "engine.group.")) {
    // Group values are kept raw, and check_control_bindings reads them.
    s.group_lines.push_back(GroupLine{std::string(*action), std::string(value)});
    return {};
  }
  if (auto id = after_prefix(key, "engine.link.")) return scan_link_line(s, key, *id, value);
  if (auto param = after_prefix(key, "engine.param.")) return scan_param(s, key, *param, value);
  // Pairs are kept in file order for parse_option_declarations. That function runs only from
  // kMinorOptions and only with the storage capability.
  if (auto rest = after_prefix(key, "engine.option.")) {
    s.option_lines.emplace_back(std::string(*rest), std::string(value));
    return {};
  }
  // A known limit with a bad value refuses. An unknown limit name only warns, with a text distinct
  // from unknown_key_warning's.
  if (auto name = after_prefix(key, "engine.limits.")) {
    auto known = parse_limit(s.limits, key, *name, value);
    if (!known) return std::unexpected(std::move(known.error()));
    if (!*known) s.warnings.push_back(base::format("unknown limit {} ignored", display_name(key)));
    return {};
  }
  // Any other engine.* key warns and is otherwise ignored.
  s.warnings.push_back(unknown_key_warning(key));
  return {};
}

// Only these keys go through the duplicate test, the control-character test and dispatch. Every
// other well-formed line, such as description, is skipped as it is.
bool is_tracked(std::string_view key) {
  return key == "name" || key == "launch" || key == "server" || key.starts_with("control.") ||
         key.starts_with("engine.");
}

std::expected<void, ManifestError> scan_lines(Scan& s, std::string_view text) {
  // Every line is counted, blank and comment lines included, so Syntax errors carry the file's own
  // 1-based line number.
  uint64_t line_index = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a line feed. A text ending in '\n' yields no extra empty line,
    // because the loop stops at the end.
    std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    uint64_t index = line_index++;

    // Trimming White_Space also strips a carriage return before the line feed, so CRLF files parse
    // like LF files.
    std::string_view line = base::trim_unicode_white_space(raw);
    // '#' starts a comment only as the first non-blank character, so "key=a#b" keeps "#b" in its
    // value.
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    // A non-blank, non-comment line without '=' is a syntax error here, whatever its text.
    if (eq == std::string_view::npos) return std::unexpected(ManifestError{ManifestError::Syntax{index + 1}});
    // The split is at the first '=', so "k=a=b" gives key "k" and value "a=b".
    std::string_view key = base::trim_unicode_white_space(line.substr(0, eq));
    std::string_view value = base::trim_unicode_white_space(line.substr(eq + 1));
    bool bad_key = key.empty();
    // Keys are checked before is_tracked, so a bad key refuses even on lines that are otherwise
    // skipped. For example, "my key=1" fails on its space.
    for (size_t pos = 0; pos < key.size() && !bad_key;) {
      bad_key = is_key_char_refused(decode_utf8(key, pos));
    }
    if (bad_key) return std::unexpected(ManifestError{ManifestError::Syntax{index + 1}});
    if (!is_tracked(key)) continue;

    // Keys are compared exactly after trimming. A repeat of any tracked key refuses, including
    // keys that would only warn as unknown.
    if (!s.seen_keys.emplace(key).second) {
      return std::unexpected(ManifestError{ManifestError::Duplicate{display_name(key)}});
    }
    // This runs after the duplicate test, so a repeated key whose value holds a control character
    // reports Duplicate.
    if (has_value_control_char(value)) {
      return std::unexpected(invalid(std::string(key), "control characters are not allowed"));
    }
    // The first failing line stops the scan, and no later line is read.
    if (auto r = dispatch(s, key, value, index); !r) return r;
  }
  return {};
}

// An undeclared engine.minor fails every gate.
bool minor_at_least(const std::optional<uint32_t>& minor, uint32_t n) { return minor && *minor >= n; }

// resolve_reference's error is wrapped as a Path error under the given key.
std::expected<std::string, ManifestError> resolve_value_path(std::string_view key, std::string_view value) {
  auto path = resolve_reference({}, value, value);
  if (!path) return std::unexpected(ManifestError{ManifestError::Path{std::string(key), std::move(path.error())}});
  return std::move(*path);
}

// This is true for any tracked key written in the file, whatever its value. gate_limits uses it to
// tell a declared limit from one left at its default.
bool declared(const Scan& s, std::string_view key) { return s.seen_keys.contains(key); }

// Step 10: the host-API gates of the runtime limits.
std::expected<void, ManifestError> gate_limits(Scan& s, const std::optional<uint32_t>& minor) {
  // These three only warn below kMinorMeshLimits, and their values stay as declared.
  for (std::string_view key : {"engine.limits.meshes", "engine.limits.mesh_mib", "engine.limits.instanced_meshes"}) {
    if (declared(s, key) && !minor_at_least(minor, kMinorMeshLimits)) {
      s.warnings.push_back(base::format("{} needs host API 1.{}: declare engine.minor={} so older runtimes refuse "
                                        "the game rather than keep the standing mesh budget",
                                        key, kMinorMeshLimits, kMinorMeshLimits));
    }
  }
  // effect_mib is the one limit withdrawn below its gate: it is reset, so the manifest carries no
  // effect limit.
  if (declared(s, "engine.limits.effect_mib") && !minor_at_least(minor, kMinorEffectMemory)) {
    s.warnings.push_back(gate_text("engine.limits.effect_mib needs host API ", kMinorEffectMemory,
                                   "; until then the game keeps the standing 512 MiB effect budget"));
    s.limits.effect_mib.reset();
  }
  // An undeclared image_mib gets 256 MiB instead of the table's 56 MiB fallback once engine.minor
  // reaches kMinorImageMemory.
  if (!declared(s, "engine.limits.image_mib") && minor_at_least(minor, kMinorImageMemory)) {
    s.limits.image_mib = 256 * kMiB;
  }
  // This runs before the past-256 warning, and values are compared in bytes. For example,
  // heap_mib=2048 at minor 20 refuses, heap_mib=512 at minor 10 only warns, and heap_mib=512 at
  // minor 20 passes silently.
  if (s.limits.heap_mib > 1024 * kMiB && !minor_at_least(minor, kMinorHeapPast1024)) {
    return std::unexpected(invalid(
        "engine.limits.heap_mib",
        gate_text("past 1024 needs host API ", kMinorHeapPast1024,
                  " so older runtimes refuse the game as needing a newer runtime rather than as raising a limit "
                  "past their ceiling")));
  }
  if (s.limits.heap_mib > 256 * kMiB && !minor_at_least(minor, kMinorHeapPast256)) {
    s.warnings.push_back(gate_text("engine.limits.heap_mib past 256 needs host API ", kMinorHeapPast256,
                                   " so older runtimes refuse the game as needing a newer runtime rather than as "
                                   "raising a limit"));
  }
  if (s.limits.wasm_mib > 256 * kMiB && !minor_at_least(minor, kMinorWasmMemory)) {
    s.warnings.push_back(gate_text("engine.limits.wasm_mib past 256 needs host API ", kMinorWasmMemory,
                                   " (WebAssembly itself needs it)"));
  }
  // audio_clips and images are counts, so they are compared unscaled.
  if (s.limits.audio_clips > 128 && !minor_at_least(minor, kMinorAudioClips)) {
    s.warnings.push_back(gate_text("engine.limits.audio_clips past 128 needs host API ", kMinorAudioClips,
                                   " so older runtimes refuse the game as needing a newer runtime rather than hold "
                                   "only 128 clips"));
  }
  if (s.limits.images > 120 && !minor_at_least(minor, kMinorImages)) {
    s.warnings.push_back(gate_text("engine.limits.images past 120 needs host API ", kMinorImages,
                                   " so older runtimes refuse the game as needing a newer runtime rather than "
                                   "ignore the limit and hold only 120 images"));
  }
  return {};
}

using StepResult = std::expected<void, ManifestError>;
using Step = StepResult (*)(Scan&, Manifest&);

// The game's name: 1 to 128 characters.
StepResult read_name(Scan& s, Manifest& m) {
  // A declared but empty name counts zero characters and refuses with the range reason, not
  // Missing.
  if (!s.name) return std::unexpected(ManifestError{ManifestError::Missing{"name"}});
  if (size_t chars = base::count_utf8_chars(*s.name); chars < 1 || chars > kMaxNameChars) {
    return std::unexpected(invalid("name", base::format("takes 1 to {} characters", kMaxNameChars)));
  }
  m.name = *s.name;
  return {};
}

// The host API the game is built for: engine.api, engine.minor and engine.version.
StepResult read_host_api(Scan& s, Manifest& m) {
  if (!s.api) return std::unexpected(ManifestError{ManifestError::Missing{"engine.api"}});
  auto api = parse_u32_digits(*s.api);
  // Leading zeros pass parse_u32_digits, so "01" reads as 1, while 0 and non-digits refuse.
  if (!api || *api == 0) {
    return std::unexpected(invalid("engine.api", "takes the host-API major version, such as 1"));
  }
  // This runs before engine.minor and engine.version are read, so a newer major is what gets
  // reported.
  if (*api > kHostApiMajor) return std::unexpected(ManifestError{ManifestError::NewerApi{*api}});
  m.api = *api;
  // An absent engine.minor leaves m.minor empty, and every later gate treats that as too low.
  if (s.minor) {
    auto minor = parse_engine_minor(*s.minor);
    if (!minor) return std::unexpected(std::move(minor.error()));
    m.minor = *minor;
  }
  if (s.version) {
    // This needs m.api, set just above, to compare the release's major.
    auto version = parse_engine_version(*s.version, m.api);
    if (!version) return std::unexpected(std::move(version.error()));
    m.version = *version;
  }
  return {};
}

// The entry module and the server module, as package paths.
StepResult read_entry_and_server(Scan& s, Manifest& m) {
  // engine.entry is required, while server is optional.
  if (!s.entry) return std::unexpected(ManifestError{ManifestError::Missing{"engine.entry"}});
  auto entry = resolve_value_path("engine.entry", *s.entry);
  if (!entry) return std::unexpected(std::move(entry.error()));
  m.entry = std::move(*entry);
  if (s.server) {
    auto server = resolve_value_path("server", *s.server);
    if (!server) return std::unexpected(std::move(server.error()));
    m.server = std::move(*server);
  }
  return {};
}

// engine.capabilities.
StepResult read_capabilities(Scan& s, Manifest& m) {
  if (s.capabilities) {
    auto caps = parse_capabilities(*s.capabilities);
    if (!caps) return std::unexpected(std::move(caps.error()));
    m.capabilities = *caps;
  }
  return {};
}

// Movement presets become the control lines they stand for, from the host API that has them.
StepResult read_movement_presets(Scan& s, Manifest& m) {
  // This must run before read_controls, which moves out the control, gamepad and group lines
  // handed to movement_presets here. Below kMinorMovement, the unknown-key warning stays and the
  // preset is ignored.
  const std::optional<uint32_t> minor = m.minor;
  if (s.movement && minor_at_least(minor, kMinorMovement)) {
    // The warning is withdrawn once the key is supported, before its value is checked.
    s.remove_warning_at(s.movement_warning);
    auto r = movement_presets(s.movement_line, *s.movement, s.control_lines, s.gamepad_lines, s.group_lines);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

// The controls and their groups.
StepResult read_controls(Scan& s, Manifest& m) {
  const std::optional<uint32_t> minor = m.minor;
  // One flag both allows shared keys and allows key-less actions, matching bind_motion_lines.
  const bool free_controls = minor_at_least(minor, kMinorFreeControls);
  // The lines are moved out here, so no later step may read s.control_lines, s.gamepad_lines or
  // s.group_lines.
  auto controls = check_control_bindings(std::move(s.control_lines), std::move(s.gamepad_lines),
                                         std::move(s.group_lines), free_controls, free_controls);
  if (!controls) return std::unexpected(std::move(controls.error()));
  m.controls = std::move(controls->controls);
  m.control_groups = std::move(controls->control_groups);
  return {};
}

// The motion lines bind to the registered actions, with the same freedoms as the controls check,
// so that every checked action is registered and a motion line for a key-less or key-sharing
// action finds it.
StepResult bind_motion_lines(Scan& s, Manifest& m) {
  const bool free_controls = minor_at_least(m.minor, kMinorFreeControls);
  input_bindings::InputBindings bindings = input_bindings::new_input_bindings();
  // The flags are set before registering, so registration works under the same freedoms
  // check_control_bindings used.
  bindings.allow_shared_keys = free_controls;
  bindings.allow_keyless_actions = free_controls;
  // Each checked action is registered so that motion lines can find it by name.
  for (const ControlAction& action : m.controls) (void)input_bindings::register_action(bindings, action);
  for (const MotionBinding& motion : s.motion_lines) {
    auto bound = input_bindings::bind_motion_controls(bindings, motion.action, motion.controls);
    if (!bound) return std::unexpected(input_error_to_manifest(motion.action, bound.error()));
  }
  return {};
}

// engine.remote.*.
StepResult read_remote_files(Scan& s, Manifest& m) {
  // Undeclared slots pass as empty optionals. Parsing happens whatever the minor;
  // warn_remote_gates later turns a too-low minor into warnings.
  auto remote = parse_remote_keys(view(s.remote_files), view(s.remote_urls), view(s.remote_redirects));
  if (!remote) return std::unexpected(invalid(std::move(remote.error().key), std::move(remote.error().reason)));
  m.remote = std::move(*remote);
  return {};
}

// The limit keys, each from the host API that has it.
StepResult gate_limit_keys(Scan& s, Manifest& m) {
  const std::optional<uint32_t> minor = m.minor;
  // This needs m.minor from read_host_api. gate_limits may reset effect_mib or raise image_mib
  // before s.limits is copied.
  if (auto r = gate_limits(s, minor); !r) return std::unexpected(std::move(r.error()));
  m.limits = s.limits;
  return {};
}

// engine.textures.*, from the host API that has them.
StepResult read_textures(Scan& s, Manifest& m) {
  const std::optional<uint32_t> minor = m.minor;
  // The values are parsed before the gate, so a bad texture value refuses with its own reason even
  // below kMinorTextures.
  auto textures = parse_texture_keys(view(s.tex_compress), view(s.tex_files), view(s.tex_normals),
                                     view(s.tex_cutouts), view(s.tex_alpha_test), view(s.tex_exact));
  if (!textures) return std::unexpected(invalid(std::move(textures.error().key), std::move(textures.error().reason)));
  m.textures = std::move(*textures);
  // Every texture gate refusal is reported under engine.textures.compress, whichever texture key
  // was declared.
  if (m.textures) {
    if (!minor_at_least(minor, kMinorTextures)) {
      return std::unexpected(invalid(
          "engine.textures.compress",
          gate_text("engine.textures.* needs host API ", kMinorTextures,
                    " so older runtimes refuse the game rather than ignore its compressed images")));
    }
    // For example, minor 41 keeps its textures with bc5_allowed false, and minor 43 sets it true.
    m.textures->bc5_allowed = minor_at_least(minor, kMinorBc5);
  }
  return {};
}

// engine.link.*: from the host API that has them, and at most as many as it takes.
StepResult check_link_gates(Scan& s, Manifest& m) {
  const std::optional<uint32_t> minor = m.minor;
  // For example, 20 links at minor 30 pass this check but refuse on the next one, under the 17th
  // link's key; at minor 33 they pass both.
  if (!s.links.empty() && !minor_at_least(minor, kMinorLinks)) {
    return std::unexpected(invalid("engine.link", gate_text("engine.link.* needs host API ", kMinorLinks,
                                                            " so older runtimes refuse the game rather than drop "
                                                            "its links")));
  }
  if (s.link_17th_key && !minor_at_least(minor, kMinorManyLinks)) {
    return std::unexpected(
        invalid(*s.link_17th_key, base::format("a game declares at most {} links", kLinksBeforeGate)));
  }
  // No engine.minor lifts this cap.
  if (s.link_past_max_key) {
    return std::unexpected(invalid(*s.link_past_max_key, base::format("a game declares at most {} links", kMaxLinks)));
  }
  return {};
}

// A WebAssembly entry, motion, zandles and launch parameters, each from the host API that has it.
StepResult check_feature_gates(Scan& s, Manifest& m) {
  const std::optional<uint32_t> minor = m.minor;
  // The extension test runs on the resolved entry path.
  if (lowercase_extension(m.entry) == "wasm" && !minor_at_least(minor, kMinorWasmEntry)) {
    return std::unexpected(invalid(
        "engine.entry", base::format("a WebAssembly entry ({}) needs host API 1.{}: declare engine.minor={} (older "
                                     "games' entries are script modules)",
                                     display_name(m.entry), kMinorWasmEntry, kMinorWasmEntry)));
  }
  if (m.capabilities.motion && !minor_at_least(minor, kMinorMotion)) {
    return std::unexpected(invalid("engine.capabilities",
                                   gate_text("motion needs host API ", kMinorMotion,
                                             " so older runtimes refuse the game rather than leave it without "
                                             "motion")));
  }
  // The refusal is reported under the first motion line's key, in file order.
  if (!s.motion_lines.empty() && !minor_at_least(minor, kMinorMotion)) {
    return std::unexpected(invalid(base::format("engine.motion.{}", display_name(s.motion_lines.front().action)),
                                   gate_text("engine.motion.* needs host API ", kMinorMotion,
                                             " so older runtimes refuse the game rather than drop its tilt "
                                             "bindings")));
  }
  if (m.capabilities.zandles) {
    if (!minor_at_least(minor, kMinorZandles)) {
      return std::unexpected(invalid("engine.capabilities",
                                     gate_text("zandles needs host API ", kMinorZandles,
                                               " so older runtimes refuse the game rather than drop its Zandle "
                                               "orders")));
    }
    // zandles needs both its minor and the platform capability, and the minor is checked first.
    if (!m.capabilities.platform) {
      return std::unexpected(invalid(
          "engine.capabilities",
          "zandles is the Moltravine platform's: declare engine.capabilities=platform,zandles"));
    }
  }
  if (!s.params.empty() && !minor_at_least(minor, kMinorParams)) {
    return std::unexpected(invalid("engine.param", gate_text("engine.param.* needs host API ", kMinorParams,
                                                             " so older runtimes refuse the game rather than drop "
                                                             "its launch parameters")));
  }
  return {};
}

// Launch parameters in byte order.
StepResult order_params(Scan& s, Manifest& m) {
  // std::string compares characters as unsigned bytes, so the result is byte order.
  std::sort(s.params.begin(), s.params.end());
  m.params = std::move(s.params);
  return {};
}

// engine.ray_tracing and engine.pipelines.
StepResult read_rendering_switches(Scan& s, Manifest& m) {
  const std::optional<uint32_t> minor = m.minor;
  // Both values were parsed during the scan, so only the gates remain here.
  if (s.ray_tracing && !minor_at_least(minor, kMinorRayTracing)) {
    return std::unexpected(invalid("engine.ray_tracing",
                                   gate_text("engine.ray_tracing needs host API ", kMinorRayTracing,
                                             " (older games are never offered the ray-traced tier)")));
  }
  if (s.pipelines && !minor_at_least(minor, kMinorPipelines)) {
    return std::unexpected(
        invalid("engine.pipelines", gate_text("engine.pipelines needs host API ", kMinorPipelines, "")));
  }
  // Undeclared switches default to Auto and Sync.
  m.ray_tracing = s.ray_tracing.value_or(RayTracing::Auto);
  m.pipelines = s.pipelines.value_or(Pipelines::Sync);
  return {};
}

// engine.drop_in, from the host API that has it.
StepResult read_drop_in(Scan& s, Manifest& m) {
  const std::optional<uint32_t> minor = m.minor;
  // Below kMinorDropIn the key keeps its unknown-key warning and m.drop_in is left alone.
  // read_agents reads m.drop_in later.
  if (s.drop_in && minor_at_least(minor, kMinorDropIn)) {
    s.remove_warning_at(s.drop_in_warning);
    auto mode = parse_allies_or_none(*s.drop_in);
    if (!mode) return std::unexpected(invalid("engine.drop_in", "takes allies or none"));
    // This relies on read_capabilities having run earlier.
    if (*mode == AllyMode::Allies && !m.capabilities.platform) {
      return std::unexpected(invalid("engine.drop_in",
                                     "allies drop into the game's rooms, which are the Moltravine platform's: "
                                     "declare engine.capabilities=platform"));
    }
    m.drop_in = *mode;
  }
  return {};
}

// Links in byte order; they open outside development only for platform games.
StepResult order_links(Scan& s, Manifest& m) {
  // This is only a warning, and the links still reach the manifest.
  if (!s.links.empty() && !m.capabilities.platform) {
    s.warnings.push_back(
        "engine.link.* opens a link once the Moltravine platform approved it, which needs "
        "engine.capabilities=platform: without it links open only in development");
  }
  // Each link id comes from a distinct key, so no two links share an id.
  std::sort(s.links.begin(), s.links.end());
  m.links = std::move(s.links);
  return {};
}

// Remote files before the host API that fetches them cost warnings, not refusals.
StepResult warn_remote_gates(Scan& s, Manifest& m) {
  const std::optional<uint32_t> minor = m.minor;
  if (m.remote) {
    // The two warnings exclude each other. For example, at minor 7 with an entry of empty origin,
    // the second one is pushed; at minor 8, neither is.
    if (!minor_at_least(minor, kMinorRemote)) {
      s.warnings.push_back(gate_text("engine.remote.* needs host API ", kMinorRemote,
                                     " so older runtimes refuse the game rather than miss its remote files"));
    } else if (!minor_at_least(minor, kMinorRemotePlatform) &&
               std::any_of(m.remote->urls.begin(), m.remote->urls.end(),
                           [](const RemoteUrl& u) { return u.origin.empty(); })) {
      s.warnings.push_back(gate_text("engine.remote.urls=platform needs host API ", kMinorRemotePlatform,
                                     " so older runtimes refuse the game rather than miss its remote files"));
    }
  }
  return {};
}

// engine.strings: the string-table files, from the host API that reads them.
StepResult read_string_files(Scan& s, Manifest& m) {
  const std::optional<uint32_t> minor = m.minor;
  if (s.strings && minor_at_least(minor, kMinorStrings)) {
    s.remove_warning_at(s.strings_warning);
    // For example, "a.txt, b.txt" gives two trimmed pieces, each resolved as a package path.
    for (std::string_view raw : split_all(*s.strings, ',')) {
      auto path = resolve_value_path("engine.strings", base::trim_unicode_white_space(raw));
      if (!path) return std::unexpected(std::move(path.error()));
      // Duplicates are compared after resolution and refused before the count check.
      if (std::find(m.strings.begin(), m.strings.end(), *path) != m.strings.end()) {
        return std::unexpected(invalid("engine.strings", base::format("names {} twice", display_name(*path))));
      }
      // The count is checked before adding, so the ninth file refuses.
      if (m.strings.size() >= kMaxStringsFiles) {
        return std::unexpected(invalid("engine.strings", base::format("names at most {} files", kMaxStringsFiles)));
      }
      m.strings.push_back(std::move(*path));
    }
  }
  return {};
}

// engine.option.*: Options-menu entries of games that store settings.
StepResult read_option_entries(Scan& s, Manifest& m) {
  const std::optional<uint32_t> minor = m.minor;
  // This must follow read_capabilities, for storage, and read_string_files, since m.strings
  // chooses the message-key mode.
  if (!s.option_lines.empty()) {
    if (!minor_at_least(minor, kMinorOptions)) {
      s.warnings.push_back(gate_text("engine.option.* needs host API ", kMinorOptions,
                                     " (ignored: older games add nothing to the Options menu)"));
    } else {
      if (!m.capabilities.storage) {
        return std::unexpected(
            invalid("engine.option", "the options' values are the game's settings: declare engine.capabilities=storage"));
      }
      // For example, minor 49 or 50 gives Unavailable. From 51, no string files gives NoTables and
      // any files give Tables. String files are only read from minor 51, so Tables implies that
      // minor.
      MessageKeys message_keys = !minor_at_least(minor, kMinorMessageKeys) ? MessageKeys::Unavailable
                                 : m.strings.empty()                         ? MessageKeys::NoTables
                                                                             : MessageKeys::Tables;
      // This call may push its own warnings onto s.warnings, after those already there.
      auto options = parse_option_declarations(std::move(s.option_lines), message_keys, s.warnings);
      if (!options) return std::unexpected(std::move(options.error()));
      m.options = std::move(*options);
    }
  }
  return {};
}

// engine.agents and engine.agents.max: AI crew, from the host API that has them.
StepResult read_agents(Scan& s, Manifest& m) {
  const std::optional<uint32_t> minor = m.minor;
  // Below kMinorAgents both keys keep their unknown-key warnings and m.agents is not set here.
  if (minor_at_least(minor, kMinorAgents)) {
    // These warnings are removed by text because they were never given a position.
    if (s.agents_warning) s.remove_warning_text(*s.agents_warning);
    if (s.agents_max_warning) s.remove_warning_text(*s.agents_max_warning);
    if (s.agents) {
      auto mode = parse_allies_or_none(*s.agents);
      if (!mode) return std::unexpected(invalid("engine.agents", "takes allies or none"));
      m.agents = *mode;
    }
    // This needs read_drop_in to have run. Below kMinorDropIn, m.drop_in is not set by it, so
    // engine.agents=allies refuses here unless drop-in allies came from elsewhere.
    if (m.agents == AllyMode::Allies && m.drop_in != AllyMode::Allies) {
      return std::unexpected(
          invalid("engine.agents", "AI crew join their owner's rooms as allies: declare engine.drop_in=allies"));
    }
    // engine.agents.max alone, or alongside agents=none, refuses.
    if (s.agents_max && m.agents != AllyMode::Allies) {
      return std::unexpected(invalid("engine.agents.max", "needs engine.agents=allies"));
    }
    if (m.agents == AllyMode::Allies) {
      // The default is one crew member. For example, a declared "3" gives 3, while "0" or "4"
      // refuses.
      m.agents_max = 1;
      if (s.agents_max) {
        auto n = parse_u32_digits(*s.agents_max);
        if (!n || *n < 1 || *n > kMaxAgents) {
          return std::unexpected(
              invalid("engine.agents.max", base::format("takes the most crew a player brings, 1 to {}", kMaxAgents)));
        }
        m.agents_max = static_cast<uint8_t>(*n);
      }
    }
  }
  return {};
}

// The checks in the order their refusals are reported.
constexpr Step kSteps[] = {
    read_name,
    read_host_api,
    read_entry_and_server,
    read_capabilities,
    read_movement_presets,
    read_controls,
    bind_motion_lines,
    read_remote_files,
    gate_limit_keys,
    read_textures,
    check_link_gates,
    check_feature_gates,
    order_params,
    read_rendering_switches,
    read_drop_in,
    order_links,
    warn_remote_gates,
    read_string_files,
    read_option_entries,
    read_agents,
};

}  // namespace

std::expected<Manifest, ManifestError> parse_manifest(std::string_view bytes) {
  // Size is checked first, so an oversized file that is also not UTF-8 reports TooLarge.
  if (bytes.size() > kManifestMaxBytes) return std::unexpected(ManifestError{ManifestError::TooLarge{}});
  if (!is_utf8(bytes)) return std::unexpected(ManifestError{ManifestError::NotUtf8{}});
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());

  Scan s;
  // A scan failure returns before any step runs.
  if (auto r = scan_lines(s, bytes); !r) return std::unexpected(std::move(r.error()));

  Manifest m;
  // The steps share s and m in kSteps order, and later steps read fields that earlier ones set.
  // The first refusal ends the parse, and the warnings gathered so far are dropped with it.
  for (const Step step : kSteps) {
    if (auto r = step(s, m); !r) return std::unexpected(std::move(r.error()));
  }

  // The record.
  m.motion_bindings = std::move(s.motion_lines);
  // launch is copied as written, with no check of its own.
  if (s.launch) m.launch = std::move(*s.launch);
  // The scan's warnings come first in file order, then the steps' warnings in step order.
  m.warnings = std::move(s.warnings);
  return m;
}

// --- Host API -------------------------------------------------------------------------------------

std::string to_display_text(const ReleaseVersion& v) { return base::format("{}.{}.{}", v.major, v.minor, v.patch); }

std::optional<ReleaseVersion> parse_version(std::string_view text) {
  auto parts = split_all(text, '.');
  if (parts.size() != 3) return std::nullopt;
  uint32_t numbers[3];
  for (size_t i = 0; i < 3; ++i) {
    // "0" alone passes but "01" refuses, unlike engine.api and engine.minor.
    if (parts[i].size() > 1 && parts[i].front() == '0') return std::nullopt;
    auto n = parse_u32_digits(parts[i]);
    if (!n) return std::nullopt;
    numbers[i] = *n;
  }
  return ReleaseVersion{numbers[0], numbers[1], numbers[2]};
}

std::expected<uint32_t, ManifestError> parse_engine_minor(std::string_view value) {
  auto minor = parse_u32_digits(value);
  if (!minor) return std::unexpected(invalid("engine.minor", "takes the host-API minor version, such as 4"));
  // A minor above the runtime's own kHostApiMinor reports NewerMinor rather than Invalid.
  if (*minor > kHostApiMinor) return std::unexpected(ManifestError{ManifestError::NewerMinor{*minor}});
  return *minor;
}

std::expected<ReleaseVersion, ManifestError> parse_engine_version(std::string_view value, uint32_t api) {
  auto version = parse_version(value);
  if (!version) {
    return std::unexpected(
        invalid("engine.version", "takes a runtime release such as 1.0.0 (major.minor.patch)"));
  }
  // For example, engine.api=1 with engine.version=2.0.0 refuses as "2.0.0 is a release of host API
  // 2, but engine.api is 1".
  if (version->major != api) {
    return std::unexpected(invalid("engine.version", base::format("{} is a release of host API {}, but engine.api is {}",
                                                                  to_display_text(*version), version->major, api)));
  }
  return *version;
}

}  // namespace moltravine::package
