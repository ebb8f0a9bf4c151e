// glTF and GLB models: reading and writing the containers, fetching image and buffer bytes, and
// the rewrite that replaces embedded images with KTX2 textures.

#include "package/textures/internal/gltf_textures.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "base/decimal.hpp"
#include "base/display.hpp"
#include "base/endian.hpp"
#include "base/format.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"
#include "package/files/paths.hpp"
#include "package/files/patterns.hpp"

namespace moltravine::package {

using base::display_name;
using base::quote_text;

namespace {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;

bool begins_with(std::span<const uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

bool is_glb(std::span<const uint8_t> bytes) { return begins_with(bytes, "glTF"); }

// A member read as an index or byte count: a number written as plain decimal digits within 64
// bits. Anything else (fraction, exponent, sign, another type, absent) counts as absent.
std::optional<uint64_t> unsigned_index(const JsonValue* value) {
  if (!value) return std::nullopt;
  const std::string* text = value->if_number_text();
  if (!text || text->empty()) return std::nullopt;
  if (!std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return base::number_text_to_u64(*text);
}

std::optional<uint64_t> member_index(const JsonValue& object, std::string_view key) {
  return unsigned_index(object.get(key));
}

// The elements of the root's array `key`, or none.
std::span<const JsonValue> root_array(const JsonValue& root, std::string_view key) {
  const JsonValue* member = root.get(key);
  if (!member || !member->is_array()) return {};
  return member->as_array();
}

JsonArray copy_array(const JsonValue& root, std::string_view key) {
  JsonArray out;
  for (const JsonValue& element : root_array(root, key)) out.push_back(json::clone_json_value(element));
  return out;
}

const std::string* string_member(const JsonValue& object, std::string_view key) {
  const JsonValue* member = object.get(key);
  return member ? member->if_string() : nullptr;
}

// ---- Materials and roles ----

// Bit pattern of a positive float; ordering these orders the values.
using ThresholdBits = uint32_t;

float alpha_cutoff(const JsonValue& material) {
  const JsonValue* cutoff = material.get("alphaCutoff");
  const std::string* text = cutoff ? cutoff->if_number_text() : nullptr;
  if (!text) return 0.5f;
  // JSON number text is also valid strtod input; overflow gives an infinity, refused below.
  const double value = std::strtod(text->c_str(), nullptr);
  if (!std::isfinite(value)) return 0.5f;
  return static_cast<float>(value);
}

struct MaterialRoles {
  std::map<uint64_t, std::set<ThresholdBits>> cutout_thresholds;
  std::set<uint64_t> plain_role_images;
};

MaterialRoles material_roles(const JsonValue& root, std::span<const JsonValue> textures) {
  MaterialRoles roles;
  for (const JsonValue& material : root_array(root, "materials")) {
    if (!material.is_object()) continue;
    const std::string* mode = string_member(material, "alphaMode");
    const bool masked = mode && *mode == "MASK";
    const float threshold = alpha_cutoff(material);
    const bool cutout_base = masked && threshold > 0.0f && threshold < 1.0f;

    std::vector<std::pair<const JsonValue*, bool>> slots;  // slot, is base colour
    if (const JsonValue* pbr = material.get("pbrMetallicRoughness"); pbr && pbr->is_object()) {
      slots.emplace_back(pbr->get("baseColorTexture"), true);
      slots.emplace_back(pbr->get("metallicRoughnessTexture"), false);
    }
    for (std::string_view key : {"normalTexture", "occlusionTexture", "emissiveTexture"}) {
      slots.emplace_back(material.get(key), false);
    }
    for (const auto& [slot, base_colour] : slots) {
      if (!slot || !slot->is_object()) continue;
      const auto index = member_index(*slot, "index");
      if (!index || *index >= textures.size()) continue;
      for (uint64_t image : texture_image_sources(textures[*index])) {
        if (base_colour && cutout_base) {
          roles.cutout_thresholds[image].insert(std::bit_cast<ThresholdBits>(threshold));
        } else {
          roles.plain_role_images.insert(image);
        }
      }
    }
  }
  return roles;
}

// ---- Document edits ----

enum class ImageSource : uint8_t { DataUri, BufferView };

struct ConvertedImage {
  ImageSource kind = ImageSource::DataUri;
  uint64_t view = 0;
  const Bytes* ktx2 = nullptr;  // owned by the `SourceConversions` of the rewrite
  bool moved = false;           // names another view that holds the same KTX2 bytes
};

// What one image source gave: bytes that are neither PNG nor WebP, an image whose size block
// compression does not take, or KTX2 bytes.
struct Conversion {
  enum class Outcome : uint8_t { NotImage, Uncompressed, Ktx2 } outcome = Outcome::NotImage;
  const Bytes* ktx2 = nullptr;
};

// Each distinct image source of a model converted once: entries that name the same view or the
// same data: URI, or whose bytes are equal, share one result when they ask for the same mode and
// cutoff. A hostile model can name one large image from thousands of entries; this way its work
// and memory grow with its distinct images, not with its "images" entries.
class SourceConversions {
 public:
  struct Source {
    ImageSource kind = ImageSource::DataUri;
    uint64_t view = 0;
    std::string_view uri;  // a data: URI of the model's JSON, which outlives the rewrite's loop
    TextureMode mode = TextureMode::Colour;
    ThresholdBits threshold = 0;
    auto operator<=>(const Source&) const = default;
  };

  // The result for `source`; `read` gives its bytes when they are not known yet and `name` is
  // the text that an error of the conversion begins with.
  template <typename Read>
  std::expected<Conversion, std::string> convert(const Source& source, const std::string& name, Read&& read) {
    if (auto known = by_source_.find(source); known != by_source_.end()) return known->second;
    auto data = read();
    if (!data) return std::unexpected(std::move(data.error()));
    auto made = convert_bytes(source, name, *data);
    if (!made) return std::unexpected(std::move(made.error()));
    by_source_.emplace(source, *made);
    return *made;
  }

 private:
  struct Data {
    crypto::Sha256Digest digest{};
    TextureMode mode = TextureMode::Colour;
    ThresholdBits threshold = 0;
    auto operator<=>(const Data&) const = default;
  };

  std::expected<Conversion, std::string> convert_bytes(const Source& source, const std::string& name,
                                                       std::span<const uint8_t> bytes) {
    const std::optional<ImageFormat> format = image_format_of_bytes(bytes);
    if (!format) return Conversion{};
    const bool is_webp = *format == ImageFormat::Webp;
    std::optional<Data> data_key;
    if (auto digest = crypto::sha256_digest(bytes)) data_key = Data{*digest, source.mode, source.threshold};
    if (data_key) {
      if (auto known = by_data_.find(*data_key); known != by_data_.end()) return known->second;
    }
    auto ktx2 = compress_image(name + (is_webp ? " (WebP)" : " (PNG)"), is_webp, bytes, source.mode,
                               std::bit_cast<float>(source.threshold));
    if (!ktx2) return std::unexpected(std::move(ktx2.error()));
    Conversion made{Conversion::Outcome::Uncompressed, nullptr};
    if (*ktx2) made = Conversion{Conversion::Outcome::Ktx2, &results_.emplace_back(std::move(**ktx2))};
    if (data_key) by_data_.emplace(*data_key, made);
    return made;
  }

  std::map<Source, Conversion> by_source_;
  std::map<Data, Conversion> by_data_;
  std::deque<Bytes> results_;  // a deque, so the pointers handed out stay valid
};

bool mentions_meshopt(const JsonValue& root) {
  for (const JsonValue& name : root_array(root, "extensionsUsed")) {
    const std::string* text = name.if_string();
    if (text && text->find("meshopt") != std::string::npos) return true;
  }
  return false;
}

std::string past_buffer_error(std::string_view model_path, uint64_t view) {
  return base::format("{}: bufferViews[{}] is past its buffer", display_name(model_path), view);
}

// Appends `bytes` at the next multiple of 16 and records where in the edited view.
void append_view(Bytes& out, std::span<const uint8_t> bytes, JsonValue& edited_view) {
  out.resize((out.size() + 15) / 16 * 16, 0);
  const uint64_t position = out.size();
  out.insert(out.end(), bytes.begin(), bytes.end());
  if (edited_view.is_object()) {
    edited_view.set("byteOffset", JsonValue::from_u64(position));
    edited_view.set("byteLength", JsonValue::from_u64(bytes.size()));
  }
}

// Lays out every embedded buffer that holds a replaced view again and updates its "buffers"
// entry; `edited_views` receives the new offsets and lengths.
std::expected<void, std::string> rebuild_buffers(std::string_view model_path, JsonValue& root,
                                                 std::span<const JsonValue> views, JsonArray& edited_views,
                                                 std::vector<BufferSlot>& slots,
                                                 const std::map<uint64_t, const Bytes*>& view_replacements) {
  // Views grouped by buffer once, so the rebuild stays linear in the number of views.
  std::vector<std::vector<uint64_t>> views_of(slots.size());
  for (uint64_t v = 0; v < views.size(); ++v) {
    const auto buffer = views[v].is_object() ? member_index(views[v], "buffer") : std::nullopt;
    if (buffer && *buffer < slots.size()) views_of[*buffer].push_back(v);
  }
  const bool meshopt = mentions_meshopt(root);
  for (size_t b = 0; b < slots.size(); ++b) {
    BufferSlot& slot = slots[b];
    if (!slot.bytes || !slot.embedded) continue;
    std::vector<uint64_t>& members = views_of[b];
    if (std::none_of(members.begin(), members.end(), [&](uint64_t v) { return view_replacements.contains(v); })) {
      continue;
    }
    // Extensions on a view (or meshopt data) may refer to byte positions that a new layout would
    // break, so such a buffer keeps its bytes and only gains the new ones at its end.
    const bool keep = meshopt || std::any_of(members.begin(), members.end(),
                                             [&](uint64_t v) { return views[v].get("extensions") != nullptr; });
    const Bytes& old_bytes = *slot.bytes;
    Bytes rebuilt = keep ? old_bytes : Bytes{};
    auto offset_of = [&](uint64_t v) { return member_index(views[v], "byteOffset").value_or(0); };
    // Views at the same offset stay in view order.
    std::sort(members.begin(), members.end(), [&](uint64_t x, uint64_t y) {
      const uint64_t ox = offset_of(x), oy = offset_of(y);
      return ox != oy ? ox < oy : x < y;
    });
    for (uint64_t v : members) {
      if (auto replacement = view_replacements.find(v); replacement != view_replacements.end()) {
        append_view(rebuilt, *replacement->second, edited_views[v]);
        continue;
      }
      if (keep) continue;
      const uint64_t offset = offset_of(v);
      const uint64_t length = member_index(views[v], "byteLength").value_or(0);
      if (length > UINT64_MAX - offset || offset + length > old_bytes.size()) {
        return std::unexpected(past_buffer_error(model_path, v));
      }
      append_view(rebuilt, std::span(old_bytes).subspan(offset, length), edited_views[v]);
    }
    rebuilt.resize((rebuilt.size() + 3) / 4 * 4, 0);

    auto buffers = root.as_object().find("buffers");
    if (buffers != root.as_object().end() && buffers->second.is_array() && b < buffers->second.as_array().size() &&
        buffers->second.as_array()[b].is_object()) {
      JsonValue& entry = buffers->second.as_array()[b];
      entry.set("byteLength", JsonValue::from_u64(rebuilt.size()));
      if (entry.get("uri")) {
        entry.set("uri", JsonValue("data:application/octet-stream;base64," + crypto::to_base64(rebuilt)));
      }
    }
    slot.bytes = std::move(rebuilt);
  }
  return {};
}

// Points every texture that shows a converted image at it through KHR_texture_basisu, drops
// EXT_texture_webp entries whose image is now KTX2 and brings the extension lists in line.
void edit_textures(JsonObject& root, const std::map<uint64_t, ConvertedImage>& converted) {
  bool webp_in_use = false;
  bool all_keep_fallback = true;
  auto names_converted = [&](const JsonValue* member) {
    const std::string* text = member ? member->if_number_text() : nullptr;
    if (!text) return false;
    const auto index = base::number_text_to_u64(*text);
    return index && converted.contains(*index);
  };
  if (auto textures = root.find("textures"); textures != root.end() && textures->second.is_array()) {
    for (JsonValue& texture : textures->second.as_array()) {
      std::optional<uint64_t> shown;
      for (uint64_t image : texture_image_sources(texture)) {
        if (converted.contains(image)) {
          shown = image;
          break;
        }
      }
      if (!shown) {
        const JsonValue* extensions = texture.get("extensions");
        if (extensions && extensions->is_object() && extensions->get("EXT_texture_webp")) webp_in_use = true;
        continue;
      }
      // A texture with an image to show is an object (`texture_image_sources` gave something).
      JsonObject& members = texture.as_object();
      if (names_converted(texture.get("source"))) members.erase("source");
      JsonValue& extensions = members.emplace("extensions", JsonValue(JsonObject{})).first->second;
      bool keeps_webp = false;
      if (extensions.is_object()) {
        JsonObject& list = extensions.as_object();
        if (auto webp = list.find("EXT_texture_webp");
            webp != list.end() && names_converted(webp->second.get("source"))) {
          list.erase(webp);
        }
        keeps_webp = list.contains("EXT_texture_webp");
        if (keeps_webp) webp_in_use = true;
        list.insert_or_assign("KHR_texture_basisu", JsonValue(JsonObject{{"source", JsonValue::from_u64(*shown)}}));
      }
      if (!members.contains("source") && !keeps_webp) all_keep_fallback = false;
    }
  }
  update_extension_list(root, "extensionsUsed", true, !webp_in_use);
  if (root.contains("extensionsRequired") || !all_keep_fallback) {
    update_extension_list(root, "extensionsRequired", !all_keep_fallback, !webp_in_use);
  }
}

constexpr std::string_view kKtx2DataUriPrefix = "data:image/ktx2;base64,";

std::string ktx2_data_uri(std::span<const uint8_t> ktx2) {
  return std::string(kKtx2DataUriPrefix) + crypto::to_base64(ktx2);
}

// Views of the model's own buffers that would hold the same KTX2 bytes as a lower view are not
// filled again: their images move to that view, so equal images in many views cost one copy in
// the written model. A view whose images have different results keeps its own bytes.
void share_equal_views(std::map<uint64_t, ConvertedImage>& converted,
                       std::map<uint64_t, const Bytes*>& view_replacements) {
  std::set<uint64_t> mixed;
  for (const auto& [index, image] : converted) {
    const auto replacement = view_replacements.find(image.view);
    if (image.kind == ImageSource::BufferView && replacement != view_replacements.end() &&
        replacement->second != image.ktx2) {
      mixed.insert(image.view);
    }
  }
  std::map<const Bytes*, uint64_t> holder;
  for (const auto& [view, ktx2] : view_replacements) holder.try_emplace(ktx2, view);
  std::set<uint64_t> emptied;
  for (auto& [index, image] : converted) {
    if (image.kind != ImageSource::BufferView || !view_replacements.contains(image.view) ||
        mixed.contains(image.view)) {
      continue;
    }
    const uint64_t held = holder.at(image.ktx2);
    if (held == image.view) continue;
    emptied.insert(image.view);
    image.view = held;
    image.moved = true;
  }
  for (uint64_t view : emptied) view_replacements.erase(view);
}

}  // namespace

// ---- Container ----------------------------------------------------------------------------------

std::expected<GltfDocument, std::string> read_gltf_container(std::span<const uint8_t> bytes) {
  GltfDocument document;
  std::span<const uint8_t> text = bytes;
  if (is_glb(bytes)) {
    if (bytes.size() < 12 || base::load_le32(bytes.data() + 4) != 2 || base::load_le32(bytes.data() + 8) != static_cast<uint32_t>(bytes.size())) {
      return std::unexpected(std::string("not a version 2 GLB of its declared length"));
    }
    std::vector<std::pair<uint32_t, std::span<const uint8_t>>> chunks;
    for (size_t position = 12; position < bytes.size();) {
      const size_t left = bytes.size() - position;
      const uint64_t length = left >= 4 ? base::load_le32(bytes.data() + position) : 0;
      if (left < 8) return std::unexpected(std::string("a truncated GLB chunk"));
      if (length > left - 8) return std::unexpected(std::string("a GLB chunk past the file"));
      // Only the first two chunks are used, but every one must lie within the file.
      if (chunks.size() < 2) chunks.emplace_back(base::load_le32(bytes.data() + position + 4), bytes.subspan(position + 8, length));
      position += 8 + length;
    }
    if (chunks.empty() || chunks[0].first != kGlbJsonChunk || (chunks.size() > 1 && chunks[1].first != kGlbBinChunk)) {
      return std::unexpected(std::string("a GLB's first chunk is its JSON"));
    }
    text = chunks[0].second;
    if (chunks.size() > 1) document.bin = chunks[1].second;
  }
  if (text.size() > kMaxModelJsonTextBytes) {
    return std::unexpected(base::format("its JSON is past {} MiB", kMaxModelJsonTextBytes >> 20));
  }
  auto root = json::parse_json_bytes(text, kModelJsonLimits);
  if (!root) return std::unexpected(root.error().message());
  document.root = std::move(*root);
  return document;
}

std::optional<uint64_t> glb_length(uint64_t padded_json_bytes, std::optional<uint64_t> bin_bytes) {
  constexpr uint64_t kMax = UINT32_MAX;
  uint64_t total = 20;
  if (padded_json_bytes > kMax) return std::nullopt;
  total += padded_json_bytes;
  if (bin_bytes) {
    if (*bin_bytes > kMax) return std::nullopt;
    total += 8 + *bin_bytes;
  }
  if (total > kMax) return std::nullopt;
  return total;
}

std::expected<Bytes, std::string> write_glb(std::string_view model_path, std::string_view json_text,
                                           std::optional<std::span<const uint8_t>> bin) {
  const uint64_t padded = (static_cast<uint64_t>(json_text.size()) + 3) / 4 * 4;
  const auto total = glb_length(padded, bin ? std::optional<uint64_t>(bin->size()) : std::nullopt);
  if (!total) return std::unexpected(base::format("{}: past 4 GiB", display_name(model_path)));
  Bytes out;
  out.reserve(*total);
  base::append_le32(out, kGlbMagic);
  base::append_le32(out, 2);
  base::append_le32(out, static_cast<uint32_t>(*total));
  base::append_le32(out, static_cast<uint32_t>(padded));
  base::append_le32(out, kGlbJsonChunk);
  out.insert(out.end(), json_text.begin(), json_text.end());
  out.resize(out.size() + (padded - json_text.size()), ' ');
  if (bin) {
    base::append_le32(out, static_cast<uint32_t>(bin->size()));
    base::append_le32(out, kGlbBinChunk);
    out.insert(out.end(), bin->begin(), bin->end());
  }
  return out;
}

std::span<const JsonValue> gltf_buffers(const JsonValue& root) { return root_array(root, "buffers"); }

// ---- Image and buffer sources -------------------------------------------------------------------

std::vector<BufferSlot> make_buffer_slots(const JsonValue& root, bool is_glb,
                                          std::optional<std::span<const uint8_t>> bin) {
  std::vector<BufferSlot> slots;
  const std::span<const JsonValue> buffers = gltf_buffers(root);
  slots.reserve(buffers.size());
  for (size_t i = 0; i < buffers.size(); ++i) {
    BufferSlot slot;
    if (const std::string* uri = string_member(buffers[i], "uri")) {
      if (uri->starts_with("data:")) slot.bytes = decode_data_uri(*uri);
    } else if (i == 0 && is_glb && bin) {
      slot.bytes = Bytes(bin->begin(), bin->end());
    }
    slots.push_back(std::move(slot));
  }
  return slots;
}

std::expected<Bytes, std::string> read_view_bytes(std::string_view model_path, uint64_t view,
                                                  std::span<const JsonValue> views,
                                                  std::vector<BufferSlot>& slots, const JsonValue& root,
                                                  const Package& package) {
  if (view >= views.size()) {
    return std::unexpected(base::format("{}: bufferViews[{}] is not there", display_name(model_path), view));
  }
  const JsonValue& entry = views[view];
  const auto buffer = member_index(entry, "buffer");
  if (!buffer) return std::unexpected(base::format("{}: bufferViews[{}].buffer", display_name(model_path), view));
  if (*buffer >= slots.size()) {
    return std::unexpected(base::format("{}: buffers[{}] is not there", display_name(model_path), *buffer));
  }
  BufferSlot& slot = slots[*buffer];
  if (!slot.bytes) {
    const std::span<const JsonValue> buffers = gltf_buffers(root);
    const std::string* uri = *buffer < buffers.size() ? string_member(buffers[*buffer], "uri") : nullptr;
    if (!uri) return std::unexpected(base::format("{}: buffers[{}] has no data", display_name(model_path), *buffer));
    const auto resolved = resolve_image_uri(model_path, *uri);
    const auto checked = resolved ? check_package_path(*resolved) : std::expected<std::string, PathError>();
    if (!resolved || !checked) {
      return std::unexpected(
          base::format("{}: no package file for buffer {}", display_name(model_path), quote_text(display_name(*uri))));
    }
    auto file = read_package_file(package, *checked);
    if (!file) return std::unexpected(file.error().message());
    slot.bytes = std::move(*file);
    slot.embedded = false;
  }
  const uint64_t offset = member_index(entry, "byteOffset").value_or(0);
  const uint64_t length = member_index(entry, "byteLength").value_or(0);
  if (length > UINT64_MAX - offset || offset + length > slot.bytes->size()) {
    return std::unexpected(past_buffer_error(model_path, view));
  }
  const auto begin = slot.bytes->begin() + static_cast<ptrdiff_t>(offset);
  return Bytes(begin, begin + static_cast<ptrdiff_t>(length));
}

std::optional<Bytes> decode_data_uri(std::string_view uri) {
  if (!uri.starts_with("data:")) return std::nullopt;
  const std::string_view rest = uri.substr(5);
  const size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view header = rest.substr(0, comma);
  if (header.size() < 7 || !header.ends_with(";base64")) return std::nullopt;
  const std::string_view text = rest.substr(comma + 1);
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  uint32_t pending = 0;
  int pending_bits = 0;
  for (char c : text) {
    uint32_t symbol;
    if (c >= 'A' && c <= 'Z') {
      symbol = static_cast<uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      symbol = static_cast<uint32_t>(c - 'a') + 26;
    } else if (c >= '0' && c <= '9') {
      symbol = static_cast<uint32_t>(c - '0') + 52;
    } else if (c == '+' || c == '-') {
      symbol = 62;
    } else if (c == '/' || c == '_') {
      symbol = 63;
    } else if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
      continue;
    } else if (c == '=') {
      break;
    } else {
      return std::nullopt;
    }
    pending = (pending << 6 | symbol) & 0xFFFFFF;
    pending_bits += 6;
    if (pending_bits >= 8) {
      pending_bits -= 8;
      out.push_back(static_cast<uint8_t>(pending >> pending_bits));
    }
  }
  return out;
}

std::optional<std::string> resolve_image_uri(std::string_view model_path, std::string_view uri) {
  if (uri.find(':') != std::string_view::npos) return std::nullopt;
  auto hex = [](char c) { return base::hex_digit_value(c); };
  std::string decoded;
  decoded.reserve(uri.size());
  for (size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '%' && i + 2 < uri.size() && hex(uri[i + 1]) >= 0 && hex(uri[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(uri[i + 1]) << 4 | hex(uri[i + 2])));
      i += 2;
    } else {
      decoded.push_back(uri[i]);
    }
  }
  if (base::valid_utf8_prefix(decoded) != decoded.size()) return std::nullopt;
  const size_t slash = model_path.rfind('/');
  const std::string reference =
      slash == std::string_view::npos ? decoded : base::format("{}/{}", model_path.substr(0, slash), decoded);
  auto resolved = resolve_reference({}, reference, reference);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

// ---- Texture rewrite ----------------------------------------------------------------------------

std::vector<uint64_t> texture_image_sources(const JsonValue& texture) {
  std::vector<uint64_t> sources;
  if (!texture.is_object()) return sources;
  if (const JsonValue* extensions = texture.get("extensions"); extensions && extensions->is_object()) {
    if (const JsonValue* webp = extensions->get("EXT_texture_webp"); webp && webp->is_object()) {
      if (auto source = member_index(*webp, "source")) sources.push_back(*source);
    }
  }
  if (auto source = member_index(texture, "source")) sources.push_back(*source);
  return sources;
}

void update_extension_list(JsonObject& root, std::string_view key, bool add_basisu, bool drop_webp) {
  JsonArray list;
  if (auto member = root.find(key); member != root.end()) {
    if (member->second.is_array()) list = std::move(member->second.as_array());
    root.erase(member);
  }
  if (drop_webp) {
    std::erase_if(list, [](const JsonValue& name) {
      const std::string* text = name.if_string();
      return text && *text == "EXT_texture_webp";
    });
  }
  if (add_basisu && std::none_of(list.begin(), list.end(), [](const JsonValue& name) {
        const std::string* text = name.if_string();
        return text && *text == "KHR_texture_basisu";
      })) {
    list.emplace_back("KHR_texture_basisu");
  }
  if (!list.empty()) root.insert_or_assign(std::string(key), JsonValue(std::move(list)));
}

namespace {

// One model's rewrite: the model as read, its buffers as far as they are known, and what its
// images became.
struct ModelRewrite {
  std::string_view model_path;
  const Package& package;
  GltfDocument document;
  bool glb = false;
  std::vector<BufferSlot> slots{};
  JsonArray views{};  // the "bufferViews" as read
  SourceConversions conversions{};
  std::map<uint64_t, ConvertedImage> converted{};  // by image index
  // Where the KTX2 bytes go: into a view of the model's own buffers, or into an image's data: URI.
  std::map<uint64_t, const Bytes*> view_replacements{};
  std::map<uint64_t, const Bytes*> image_replacements{};
};

// The embedded source an "images" entry names: a data: URI, or a bufferView without a uri. An
// entry that names a package file is the texture pipeline's; one that names both or neither is
// left as it is.
std::optional<ImageSource> embedded_source_of(const JsonValue& image) {
  const std::string* uri = string_member(image, "uri");
  const bool has_view = member_index(image, "bufferView").has_value();
  if (uri) {
    if (has_view || !uri->starts_with("data:")) return std::nullopt;
    return ImageSource::DataUri;
  }
  if (has_view) return ImageSource::BufferView;
  return std::nullopt;
}

// The texture patterns match an image by "{model}#{index}" and, when it has one, "{model}#{name}".
std::vector<std::string> image_pattern_names(std::string_view model_path, const JsonValue& image, uint64_t index) {
  std::vector<std::string> names{base::format("{}#{}", model_path, index)};
  if (const std::string* name = string_member(image, "name"); name && !name->empty()) {
    names.push_back(base::format("{}#{}", model_path, *name));
  }
  return names;
}

// What an image gets when no texture pattern names it: `Cutout` at the cutoff of the MASK
// materials that show it as base colour, when they agree on one and nothing else shows it.
TextureChoice material_choice(const MaterialRoles& roles, uint64_t image) {
  TextureChoice fallback{TextureSelection::Compress, TextureMode::Colour, 0.5f};
  if (auto cutouts = roles.cutout_thresholds.find(image); cutouts != roles.cutout_thresholds.end() &&
                                                          cutouts->second.size() == 1 &&
                                                          !roles.plain_role_images.contains(image)) {
    fallback.mode = TextureMode::Cutout;
    fallback.cutoff = std::bit_cast<float>(*cutouts->second.begin());
  }
  return fallback;
}

// The bytes of one embedded image.
std::expected<Bytes, std::string> read_embedded_image(ModelRewrite& rewrite, const JsonValue& image, uint64_t index,
                                                      ImageSource kind) {
  if (kind == ImageSource::BufferView) {
    return read_view_bytes(rewrite.model_path, *member_index(image, "bufferView"), rewrite.views, rewrite.slots,
                           rewrite.document.root, rewrite.package);
  }
  auto decoded = decode_data_uri(*string_member(image, "uri"));
  if (!decoded) {
    return std::unexpected(
        base::format("{}: images[{}] has an unreadable data: URI", display_name(rewrite.model_path), index));
  }
  return std::move(*decoded);
}

// Converts the embedded image `index` when the settings compress it, recording the KTX2 result
// or an image left uncompressed.
std::expected<void, std::string> convert_embedded_image(ModelRewrite& rewrite, const TextureSettings& settings,
                                                        const MaterialRoles& roles, uint64_t index,
                                                        GltfRewrite& result) {
  const JsonValue& image = root_array(rewrite.document.root, "images")[index];
  if (!image.is_object()) return {};
  const std::optional<ImageSource> kind = embedded_source_of(image);
  if (!kind) return {};
  const std::vector<std::string> names = image_pattern_names(rewrite.model_path, image, index);
  const TextureChoice choice = choose_texture(settings, names, material_choice(roles, index));
  if (choice.selection != TextureSelection::Compress) return {};

  // Read only now: an image the settings leave out is never touched.
  const auto view = member_index(image, "bufferView");
  const SourceConversions::Source source{
      *kind, view.value_or(0),
      *kind == ImageSource::DataUri ? std::string_view(*string_member(image, "uri")) : std::string_view(), choice.mode,
      std::bit_cast<ThresholdBits>(choice.cutoff)};
  auto conversion = rewrite.conversions.convert(
      source, names[0], [&]() { return read_embedded_image(rewrite, image, index, *kind); });
  if (!conversion) return std::unexpected(std::move(conversion.error()));
  if (conversion->outcome == Conversion::Outcome::NotImage) return {};
  if (conversion->outcome == Conversion::Outcome::Uncompressed) {
    result.left_uncompressed.push_back(names[0]);
    return {};
  }
  rewrite.converted[index] = ConvertedImage{*kind, view.value_or(0), conversion->ktx2};
  return {};
}

// KTX2 bytes replace the view's bytes where the buffer is part of the model; an image in a
// package file's buffer becomes a data: URI, so the shared file stays as it is.
void place_converted_images(ModelRewrite& rewrite) {
  for (const auto& [index, image] : rewrite.converted) {
    if (image.kind == ImageSource::BufferView) {
      const auto buffer =
          image.view < rewrite.views.size() ? member_index(rewrite.views[image.view], "buffer") : std::nullopt;
      const auto& slots = rewrite.slots;
      if (buffer && *buffer < slots.size() && slots[*buffer].bytes && slots[*buffer].embedded) {
        rewrite.view_replacements[image.view] = image.ktx2;
        continue;
      }
    }
    rewrite.image_replacements[index] = image.ktx2;
  }
  share_equal_views(rewrite.converted, rewrite.view_replacements);
}

// Every data: URI is text of the written model; refusing here keeps a model whose entries
// repeat one image from building all of that text first.
std::expected<void, std::string> refuse_oversized_data_uris(const ModelRewrite& rewrite) {
  uint64_t uri_text = 0;
  for (const auto& [index, ktx2] : rewrite.image_replacements) {
    uri_text += kKtx2DataUriPrefix.size() + (ktx2->size() + 2) / 3 * 4;
  }
  if (uri_text > kModelJsonLimits.max_bytes) {
    return std::unexpected(base::format("{}: its images as data: URIs would pass {} MiB of JSON text",
                                        display_name(rewrite.model_path), kModelJsonLimits.max_bytes / 1048576));
  }
  return {};
}

// The buffers that hold replaced views laid out again, and the "bufferViews" that describe them.
std::expected<void, std::string> lay_out_buffers(ModelRewrite& rewrite) {
  JsonValue& root = rewrite.document.root;
  JsonArray edited_views = copy_array(root, "bufferViews");
  if (auto rebuilt = rebuild_buffers(rewrite.model_path, root, rewrite.views, edited_views, rewrite.slots,
                                     rewrite.view_replacements);
      !rebuilt) {
    return std::unexpected(std::move(rebuilt.error()));
  }
  // glTF requires a "bufferViews" array to have at least one element, so an empty one is left out.
  if (edited_views.empty()) {
    root.as_object().erase("bufferViews");
  } else {
    root.as_object().insert_or_assign("bufferViews", JsonValue(std::move(edited_views)));
  }
  return {};
}

// Each converted "images" entry names KTX2 bytes: in its view, in the view that now holds its
// bytes, or in a data: URI of its own.
void point_images_at_ktx2(ModelRewrite& rewrite) {
  JsonArray& image_list = rewrite.document.root.as_object()["images"].as_array();
  for (const auto& [index, image] : rewrite.converted) {
    JsonValue& entry = image_list[index];
    entry.set("mimeType", JsonValue("image/ktx2"));
    if (image.moved) entry.set("bufferView", JsonValue::from_u64(image.view));
    if (auto replacement = rewrite.image_replacements.find(index); replacement != rewrite.image_replacements.end()) {
      entry.as_object().erase("bufferView");
      entry.set("uri", JsonValue(ktx2_data_uri(*replacement->second)));
    }
  }
}

// The edited model as glTF JSON text or, for a GLB, with its binary chunk as laid out again.
std::expected<Bytes, std::string> write_model(const ModelRewrite& rewrite) {
  const JsonValue& root = rewrite.document.root;
  auto text = json::write_json(root, kModelJsonLimits);
  if (!text) return std::unexpected(base::format("{}: {}", display_name(rewrite.model_path), text.error().message()));
  if (!rewrite.glb) return Bytes(text->begin(), text->end());
  std::optional<std::span<const uint8_t>> bin;
  if (rewrite.document.bin) {
    const std::span<const JsonValue> buffers = gltf_buffers(root);
    const auto& slots = rewrite.slots;
    if (!buffers.empty() && !buffers[0].get("uri") && !slots.empty() && slots[0].bytes) {
      bin = std::span<const uint8_t>(*slots[0].bytes);
    } else {
      bin = rewrite.document.bin;
    }
  }
  return write_glb(rewrite.model_path, *text, bin);
}

}  // namespace

std::expected<GltfRewrite, std::string> rewrite_gltf_textures(std::string_view model_path,
                                                              std::span<const uint8_t> bytes,
                                                              const TextureSettings& settings,
                                                              const Package& package) {
  auto document = read_gltf_container(bytes);
  if (!document) return std::unexpected(base::format("{}: {}", display_name(model_path), document.error()));
  ModelRewrite rewrite{model_path, package, std::move(*document), is_glb(bytes)};
  const JsonValue& root = rewrite.document.root;
  rewrite.slots = make_buffer_slots(root, rewrite.glb, rewrite.document.bin);
  rewrite.views = copy_array(root, "bufferViews");
  const MaterialRoles roles = material_roles(root, copy_array(root, "textures"));

  GltfRewrite result;
  const uint64_t image_count = root_array(root, "images").size();
  for (uint64_t index = 0; index < image_count; ++index) {
    if (auto converted = convert_embedded_image(rewrite, settings, roles, index, result); !converted) {
      return std::unexpected(std::move(converted.error()));
    }
  }
  if (rewrite.converted.empty()) return result;

  place_converted_images(rewrite);
  if (auto refused = refuse_oversized_data_uris(rewrite); !refused) return std::unexpected(std::move(refused.error()));
  if (auto laid_out = lay_out_buffers(rewrite); !laid_out) return std::unexpected(std::move(laid_out.error()));
  point_images_at_ktx2(rewrite);
  edit_textures(rewrite.document.root.as_object(), rewrite.converted);
  auto model = write_model(rewrite);
  if (!model) return std::unexpected(std::move(model.error()));
  result.model = std::move(*model);
  return result;
}

std::vector<std::string> gltf_named_images(std::string_view model_path, std::span<const uint8_t> bytes) {
  std::vector<std::string> paths;
  auto document = read_gltf_container(bytes);
  if (!document) return paths;
  for (const JsonValue& image : root_array(document->root, "images")) {
    const std::string* uri = image.is_object() ? string_member(image, "uri") : nullptr;
    if (!uri) continue;
    if (auto path = resolve_image_uri(model_path, *uri)) paths.push_back(std::move(*path));
  }
  return paths;
}

ModelTextureHooks gltf_model_texture_hooks() {
  ModelTextureHooks hooks;
  hooks.named_images = gltf_named_images;
  hooks.rewrite = rewrite_gltf_textures;
  return hooks;
}

}  // namespace moltravine::package
