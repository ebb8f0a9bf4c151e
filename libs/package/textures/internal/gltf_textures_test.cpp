// glTF and GLB models: the containers, data: URIs and package-relative URIs, buffer views, the
// roles given to images, the rebuilt buffers and the edited documents, on small hand-built models.
#include "package/textures/internal/gltf_textures.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "base/decimal.hpp"
#include "compress/checksum.hpp"
#include "crypto/base64.hpp"
#include "package/files/paths.hpp"
#include "support/peer.hpp"

namespace moltravine::package {
namespace {

using json::JsonArray;
using json::JsonObject;
using json::JsonValue;
using test::TempDir;
namespace fs = std::filesystem;

// ---- Builders ----

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
// Copies each byte into one char, so binary chunks and decoded data can be compared with plain
// string literals and printed in failure messages.
std::string text_of(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Writes the lowest byte first, the little-endian order of GLB header and chunk fields; for
// example 12 gives 0C 00 00 00.
void put_u32(Bytes& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(v >> s));
}
// Reads the four bytes at `at` into a uint32 in host byte order, as the counterpart of `put_u32`
// in the header checks of WritesGlbs.
uint32_t get_u32(std::span<const uint8_t> b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// One chunk as `raw_glb` writes it. `length_field` lets a test declare a chunk length that
// disagrees with the data it actually holds.
struct Chunk {
  uint32_t type;
  std::string data;
  // UINT32_MAX works as "unset", so a test cannot ask for that exact length.
  uint32_t length_field = UINT32_MAX;  // the data's length unless set
};

// A GLB from raw chunks; `length_delta` is added to the header's length field.
Bytes raw_glb(const std::vector<Chunk>& chunks, uint32_t version = 2, int length_delta = 0) {
  // Writes the 12-byte header with a zero length placeholder, then each chunk's 8-byte header and
  // its data with no padding, and finally patches the real length in at offset 8. A delta of -1
  // makes the field one short of the file, and +1 makes it claim a byte the file lacks.
  Bytes out;
  put_u32(out, kGlbMagic);
  put_u32(out, version);
  put_u32(out, 0);
  for (const Chunk& c : chunks) {
    put_u32(out, c.length_field == UINT32_MAX ? static_cast<uint32_t>(c.data.size()) : c.length_field);
    put_u32(out, c.type);
    out.insert(out.end(), c.data.begin(), c.data.end());
  }
  // The sum is taken in int64 so that a negative delta subtracts from the size instead of wrapping
  // it as an unsigned value.
  const uint32_t length = static_cast<uint32_t>(static_cast<int64_t>(out.size()) + length_delta);
  std::memcpy(out.data() + 8, &length, 4);
  return out;
}

// A PNG of w × h RGBA texels in stored DEFLATE blocks; opaque unless `patchy_alpha`.
Bytes make_png(uint32_t w, uint32_t h, int seed = 1, bool patchy_alpha = false) {
  // Each scanline starts with filter byte 0 and carries four bytes per texel. `seed` shifts every
  // channel, so different seeds give different images. Patchy alpha steps through 0, 25, …, 250,
  // which lets different cutoffs produce different compressed results.
  Bytes raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    for (uint32_t x = 0; x < w; ++x) {
      raw.push_back(static_cast<uint8_t>(x * 13 + seed * 40));
      raw.push_back(static_cast<uint8_t>(y * 11 + seed * 7));
      raw.push_back(static_cast<uint8_t>((x ^ y) * 9 + seed));
      raw.push_back(patchy_alpha ? static_cast<uint8_t>(((x * 7 + y * 3) % 11) * 25) : 255);
    }
  }
  Bytes z{0x78, 0x01};
  // The `|| at == 0` test makes an empty image still emit one final empty block; the break on `n
  // == 0` then ends the loop. Blocks hold at most 65535 bytes, the stored-block maximum.
  for (size_t at = 0; at < raw.size() || at == 0;) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    // The final-block flag is set only on the block that reaches the end of the raw data.
    z.push_back(at + n == raw.size() ? 1 : 0);
    // A stored block's header is LEN in little-endian order, followed by NLEN, LEN's one's
    // complement.
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<ptrdiff_t>(at), raw.begin() + static_cast<ptrdiff_t>(at + n));
    at += n;
    if (n == 0) break;
  }
  // The zlib stream ends with the Adler-32 of the uncompressed scanlines, most significant byte
  // first.
  const uint32_t adler = compress::adler32(raw);
  for (int s = 24; s >= 0; s -= 8) z.push_back(static_cast<uint8_t>(adler >> s));
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Each PNG chunk is a big-endian length, then the type and data, then a CRC-32 over type and
  // data only. The length is not included in the CRC.
  auto chunk = [&](std::string_view type, const Bytes& data) {
    for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<uint8_t>(data.size() >> s));
    Bytes body(type.begin(), type.end());
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    const uint32_t crc = compress::crc32(body);
    for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<uint8_t>(crc >> s));
  };
  // IHDR is the width and height, each big-endian, followed by five fixed header bytes.
  Bytes ihdr;
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<uint8_t>(v >> s));
  }
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", z);
  chunk("IEND", {});
  return png;
}

// Builds the same "data:{media};base64,{text}" form that `decode_data_uri` reads; an empty media
// gives "data:;base64,".
std::string data_uri(std::string_view media, std::span<const uint8_t> bytes) {
  return "data:" + std::string(media) + ";base64," + crypto::to_base64(bytes);
}

// Parses under the model limits. A failure is recorded against the test, but a null value is
// returned so the test can continue and report further mismatches.
JsonValue parse(std::string_view text) {
  auto v = json::parse_json(text, kModelJsonLimits);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : JsonValue();
}

// JSON comparisons throughout go through this text form, so two values match only when their
// written text is identical.
std::string write(const JsonValue& v) { return *json::write_json(v, kModelJsonLimits); }

// Splits the text into path names the way settings patterns are stored. "m/s.gltf#hull" therefore
// ends in the name "s.gltf#hull".
PathPattern pattern(std::string_view text) {
  PathPattern p{std::string(text), {}};
  for (auto name : split_path_names(text)) p.names.emplace_back(name);
  return p;
}

// An opened game package; files are added before `open`.
struct Game {
  // A temporary game folder whose manifest turns on bc compression. `RewriteTest::rewrite` opens a
  // fresh Package on every call, so files a test adds beforehand are part of it.
  TempDir tmp;
  fs::path dir = tmp / "game";
  Game() {
    test::write_file(dir / "moltravine.txt",
                     "name=Demo\nengine.api=1\nengine.entry=main.js\nengine.minor=43\nengine.textures.compress=bc\n");
    test::write_file(dir / "main.js", "start()");
  }
  void add(std::string_view path, std::span<const uint8_t> bytes) const { test::write_file(dir / path, text_of(bytes)); }
  Package open() const {
    // Every test depends on this package, so a failure to open it prints the package's message and
    // aborts the whole run rather than failing one assertion.
    auto p = open_package(dir.string());
    if (!p) {
      std::fprintf(stderr, "the test game does not open: %s\n", p.error().message().c_str());
      std::abort();
    }
    return std::move(*p);
  }
};

// What a rewritten model holds: its document and, for a GLB, its binary chunk.
struct Rewritten {
  // Owns its copy of the binary chunk, because `GltfDocument::bin` is only a span into the model
  // bytes.
  JsonValue root;
  std::optional<Bytes> bin;
};

// Copies the BIN chunk out of the span, so the result stays valid after `model` is gone. A read
// failure fails the test and returns an empty result.
Rewritten reread(const Bytes& model) {
  auto doc = read_gltf_container(model);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error());
  Rewritten out;
  if (!doc) return out;
  out.root = std::move(doc->root);
  if (doc->bin) out.bin = Bytes(doc->bin->begin(), doc->bin->end());
  return out;
}

// Produces the expected KTX2 bytes by calling `compress_image` directly with the same mode and
// cutoff. The rewrite tests compare against this, so they rely on equal inputs giving equal bytes.
// Both the expected and the optional layer must be present; otherwise the result is empty bytes.
Bytes ktx2_of(TextureMode mode, const Bytes& png, float cutoff = 0.5f) {
  auto k = compress_image("x", false, png, mode, cutoff);
  EXPECT_TRUE(k && *k);
  return k && *k ? **k : Bytes{};
}

// Requires images[image].uri to be a KTX2 data: URI and decodes it. Any failure yields empty
// bytes, which makes the caller's comparison fail visibly.
Bytes image_data_uri_bytes(const JsonValue& root, size_t image) {
  const JsonValue* uri = json_get(root.get("images")->as_array()[image], "uri");
  EXPECT_TRUE(uri && uri->is_string());
  if (!uri || !uri->is_string()) return {};
  EXPECT_TRUE(uri->as_string().starts_with("data:image/ktx2;base64,")) << uri->as_string();
  return decode_data_uri(uri->as_string()).value_or(Bytes{});
}

// Gives UINT64_MAX for a missing member, a non-number, or a number that does not fit a u64.
// `view_bytes` later uses this to read an absent byteOffset as 0.
uint64_t member_u64(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.get(key);
  return m && m->is_number() ? base::number_text_to_u64(m->number_text()).value_or(UINT64_MAX) : UINT64_MAX;
}

// ---- Container ----

TEST(GltfContainer, ReadsGlbsAndJsonText) {
  // Every case must read back to exactly this JSON text, so the spaces that pad a JSON chunk are
  // dropped by parsing. Chunk lengths that are not multiples of 4 are accepted on read.
  const std::string json = R"({"asset":{"version":"2.0"}})";
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<std::string> bin;  // expected BIN data, none for no chunk
  };
  // "empty bin" expects a present chunk of zero bytes, which is distinct from "json only", where
  // no BIN chunk exists at all.
  const Case cases[] = {
      {"json and bin", raw_glb({{kGlbJsonChunk, json}, {kGlbBinChunk, "abcd"}}), "abcd"},
      {"json only", raw_glb({{kGlbJsonChunk, json}}), std::nullopt},
      {"empty bin", raw_glb({{kGlbJsonChunk, json}, {kGlbBinChunk, ""}}), ""},
      {"third chunk ignored", raw_glb({{kGlbJsonChunk, json}, {kGlbBinChunk, "ab"}, {0x1234, "xyz"}}), "ab"},
      {"odd chunk lengths", raw_glb({{kGlbJsonChunk, json + " "}, {kGlbBinChunk, "abcde"}}), "abcde"},
      {"padded json", raw_glb({{kGlbJsonChunk, json + "   "}}), std::nullopt},
      {"plain text", bytes_of(json), std::nullopt},
  };
  for (const Case& c : cases) {
    auto doc = read_gltf_container(c.bytes);
    ASSERT_TRUE(doc) << c.what << ": " << doc.error();
    EXPECT_EQ(write(doc->root), json) << c.what;
    ASSERT_EQ(doc->bin.has_value(), c.bin.has_value()) << c.what;
    if (c.bin) {
      EXPECT_EQ(text_of(*doc->bin), *c.bin) << c.what;
    }
  }
  // Three bytes are JSON text, whatever they begin with.
  auto tiny = read_gltf_container(bytes_of("[1]"));
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(tiny->root.is_array());
}

// Each malformed input must be refused with exactly this reader message, which carries no model
// path.
TEST(GltfContainer, Refusals) {
  const std::string json = "{}";
  // Twelve header bytes and no chunk at all: the header itself checks out, so the refusal is about
  // the first chunk.
  Bytes header_only = raw_glb({});
  Bytes truncated_header = raw_glb({{kGlbJsonChunk, json}});
  // After adding the four bytes, the header length is rewritten to cover them. The file length
  // check then passes, and only the second chunk's header is cut short.
  truncated_header.insert(truncated_header.end(), {1, 0, 0, 0});  // a length with no type
  const uint32_t truncated_length = static_cast<uint32_t>(truncated_header.size());
  std::memcpy(truncated_header.data() + 8, &truncated_length, 4);
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  // One message covers a wrong length field, a version other than 2, and a file too short for the
  // header ("magic alone" is only 4 bytes).
  const std::string bad_glb = "not a version 2 GLB of its declared length";
  const std::string first_json = "a GLB's first chunk is its JSON";
  // In "chunk past the file", the JSON chunk declares 3 bytes where only the 2 bytes of "{}"
  // remain. Error byte positions count into the JSON text: the 0xFF sits at byte 6 after `{"a":"`,
  // and the duplicate is reported at byte 10, just after the second key.
  const Case cases[] = {
      {"trailing byte", raw_glb({{kGlbJsonChunk, json}}, 2, -1), bad_glb},
      {"truncated", raw_glb({{kGlbJsonChunk, json}}, 2, 1), bad_glb},
      {"version 1", raw_glb({{kGlbJsonChunk, json}}, 1), bad_glb},
      {"magic alone", bytes_of("glTF"), bad_glb},
      {"no chunk", header_only, first_json},
      {"bin first", raw_glb({{kGlbBinChunk, "ab"}, {kGlbJsonChunk, json}}), first_json},
      {"json twice", raw_glb({{kGlbJsonChunk, json}, {kGlbJsonChunk, json}}), first_json},
      {"chunk header cut", truncated_header, "a truncated GLB chunk"},
      {"chunk past the file", raw_glb({{kGlbJsonChunk, json, 3}}), "a GLB chunk past the file"},
      {"invalid utf-8", raw_glb({{kGlbJsonChunk, "{\"a\":\"\xff\"}"}}), "JSON InvalidUtf8 at byte 6"},
      {"invalid json", bytes_of("{\"a\":}"), "JSON UnexpectedToken at byte 5"},
      {"duplicate key", bytes_of("{\"a\":1,\"a\":2}"), "JSON DuplicateKey at byte 10"},
  };
  for (const Case& c : cases) {
    auto doc = read_gltf_container(c.bytes);
    ASSERT_FALSE(doc) << c.what;
    EXPECT_EQ(doc.error(), c.message) << c.what;
  }
}

// A text of exactly 64 MiB, "[" and "]" around spaces, parses as an empty array; one more byte is
// refused before parsing.
TEST(GltfContainer, JsonTextOf64MiBAndNoMore) {
  std::string text(kMaxModelJsonTextBytes, ' ');
  text.front() = '[';
  text.back() = ']';
  EXPECT_TRUE(read_gltf_container(bytes_of(text)));
  text.push_back(' ');
  auto refused = read_gltf_container(bytes_of(text));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "its JSON is past 64 MiB");
}

TEST(GltfContainer, WritesGlbs) {
  // Ten bytes of JSON are padded with two spaces to 12, giving a total of 12 header + 8 chunk
  // header + 12 = 32.
  auto plain = write_glb("m.glb", "0123456789", std::nullopt);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 32u);
  EXPECT_EQ(get_u32(*plain, 0), kGlbMagic);
  EXPECT_EQ(get_u32(*plain, 4), 2u);
  EXPECT_EQ(get_u32(*plain, 8), 32u);
  EXPECT_EQ(get_u32(*plain, 12), 12u);
  EXPECT_EQ(get_u32(*plain, 16), kGlbJsonChunk);
  EXPECT_EQ(text_of(std::span(*plain).subspan(20)), "0123456789  ");

  const Bytes bin = bytes_of("abcde");
  // "[1]" is padded to 4 bytes, so the BIN chunk header starts at 12 + 8 + 4 = 24. The total of 37
  // is not a multiple of 4, which shows the BIN data is written as given.
  auto with_bin = write_glb("m.glb", "[1]", std::span<const uint8_t>(bin));
  ASSERT_TRUE(with_bin);
  ASSERT_EQ(with_bin->size(), 12u + 8 + 4 + 8 + 5);  // the BIN chunk is not padded
  EXPECT_EQ(get_u32(*with_bin, 24), 5u);
  EXPECT_EQ(get_u32(*with_bin, 28), kGlbBinChunk);
  auto back = read_gltf_container(*with_bin);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(text_of(*back->bin), "abcde");

  // The overhead is 12 + 8 + 8 = 28 bytes plus the padded JSON. With 4 JSON bytes, a BIN of
  // 4294967295 − 32 bytes lands exactly on the 32-bit limit, and one byte more does not fit.
  // Without BIN the overhead is 20, so 4294967272 gives 4294967292 and 4294967276 would reach
  // 2^32.
  EXPECT_EQ(glb_length(12, std::nullopt), 32u);
  EXPECT_EQ(glb_length(4, 4294967295u - 32), 4294967295u);
  EXPECT_EQ(glb_length(4, 4294967296u - 32), std::nullopt);
  EXPECT_EQ(glb_length(4294967272u, std::nullopt), 4294967292u);
  EXPECT_EQ(glb_length(4294967276u, std::nullopt), std::nullopt);
}

// ---- Sources ----

TEST(GltfSources, DataUris) {
  // Text after the first "=" is never read, so "!!" there is accepted while "!" before any "="
  // refuses the URI. "YQ" without padding gives one byte, and a lone "Y" has only 6 bits, which
  // are dropped, leaving nothing. The header must be exactly lowercase "data:" and ";base64,".
  struct Case {
    std::string_view uri;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"data:;base64,aGVsbG8=", "hello"},
      {"data:image/png;base64,aGVsbG8=", "hello"},
      {"data:;base64,aGVs\r\n bG8 =", "hello"},
      {"data:;base64,aGVsbG8=!!not read", "hello"},
      {"data:;base64,-_-_", "\xfb\xff\xbf"},
      {"data:;base64,+/+/", "\xfb\xff\xbf"},
      {"data:;base64,YQ", "a"},
      {"data:;base64,YWI", "ab"},
      {"data:;base64,Y", ""},
      {"data:;base64,", ""},
      {"data:text/plain,ABC", std::nullopt},
      {"data:;base64", std::nullopt},
      {"data:base64,YQ", std::nullopt},
      {"data:;BASE64,YQ", std::nullopt},
      {"DATA:;base64,YQ", std::nullopt},
      {"data:;base64,Y!Q", std::nullopt},
      {"data", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = decode_data_uri(c.uri);
    ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.uri;
    if (got) {
      EXPECT_EQ(text_of(*got), *c.bytes) << c.uri;
    }
  }
}

TEST(GltfSources, ResolvesUrisAgainstTheModelFolder) {
  // "%zz" and "a%2" are not valid escapes and stay literal. "%ff" decodes to a byte that is not
  // UTF-8 and is refused. A leading "/", an empty segment, a backslash and "con" are each refused
  // by the package path rules.
  struct Case {
    std::string_view model, uri;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"models/ship.gltf", "ship.bin", "models/ship.bin"},
      {"models/ship.gltf", "../ship.bin", "ship.bin"},
      {"models/ship.gltf", "../../ship.bin", std::nullopt},
      {"models/ship.gltf", "./tex/a%20b.png", "models/tex/a b.png"},
      {"models/ship.gltf", "%zz.png", "models/%zz.png"},
      {"models/ship.gltf", "a%2", "models/a%2"},
      {"models/ship.gltf", "%C3%A9.png", "models/\xc3\xa9.png"},
      {"models/ship.gltf", "%ff.png", std::nullopt},
      {"ship.gltf", "ship.bin", "ship.bin"},
      {"ship.gltf", "/ship.bin", std::nullopt},
      {"models/ship.gltf", "a//b.bin", std::nullopt},
      {"models/ship.gltf", "a\\b.bin", std::nullopt},
      {"models/ship.gltf", "data:;base64,AA", std::nullopt},
      {"models/ship.gltf", "c:x.bin", std::nullopt},
      {"models/ship.gltf", "x/con.bin", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_image_uri(c.model, c.uri), c.path) << c.model << " " << c.uri;
}

TEST(GltfSources, ViewBytesAndTheirRefusals) {
  // Buffer 0 is the binary chunk "wxyz" and buffer 1 a data: URI holding "ABCD". Buffer 2 is the
  // package file m/ext.bin with ten bytes. Buffer 3 has only a byteLength, 4 names a missing file,
  // 5 climbs above the root, and 6 is not an object.
  Game game;
  game.add("m/ext.bin", bytes_of("0123456789"));
  const Package package = game.open();
  const JsonValue root = parse(R"({"buffers":[{"byteLength":4},{"uri":"data:;base64,QUJDRA=="},{"uri":"ext.bin"},
      {"byteLength":1},{"uri":"missing.bin"},{"uri":"../../up.bin"},"x"],
    "bufferViews":[{"buffer":0,"byteOffset":1,"byteLength":3},{"buffer":1,"byteOffset":2,"byteLength":2},
      {"buffer":2,"byteOffset":4,"byteLength":6},{"buffer":2,"byteOffset":3},{"buffer":2,"byteOffset":5,"byteLength":6},
      {"buffer":3},{"buffer":4},{"buffer":5},{"buffer":1.0},{"buffer":9},{"byteLength":1},{"buffer":6}]})");
  const Bytes bin = bytes_of("wxyz");
  std::vector<BufferSlot> slots = make_buffer_slots(root, true, std::span<const uint8_t>(bin));
  ASSERT_EQ(slots.size(), 7u);
  EXPECT_EQ(slots[0].bytes, bin);
  EXPECT_EQ(slots[1].bytes, bytes_of("ABCD"));
  EXPECT_FALSE(slots[2].bytes);
  EXPECT_FALSE(slots[3].bytes);  // only buffer 0 is the binary chunk
  const std::span<const JsonValue> views = root.get("bufferViews")->as_array();
  struct Case {
    uint64_t view;
    std::string result;  // bytes, or the message after "m/a.glb: " ("!" marks a message without it)
    bool ok;
  };
  // Worked cases: view 2 takes offset 4, length 6 from the ten-byte file and ends exactly at its
  // end. View 3 has no byteLength and gives empty bytes, while view 4 would end at 11. Views 8 and
  // 10 are refused for a buffer index spelled 1.0 or missing. View 6 reports only the package's
  // own message, with no model prefix.
  const Case cases[] = {
      {0, "xyz", true},
      {1, "CD", true},
      {2, "456789", true},
      {3, "", true},
      {4, "bufferViews[4] is past its buffer", false},
      {5, "buffers[3] has no data", false},
      {6, "!not found", false},
      {7, "no package file for buffer \"../../up.bin\"", false},
      {8, "bufferViews[8].buffer", false},
      {9, "buffers[9] is not there", false},
      {10, "bufferViews[10].buffer", false},
      {11, "buffers[6] has no data", false},
      {12, "bufferViews[12] is not there", false},
  };
  for (const Case& c : cases) {
    auto got = read_view_bytes("m/a.glb", c.view, views, slots, root, package);
    if (c.ok) {
      ASSERT_TRUE(got) << c.view << ": " << got.error();
      EXPECT_EQ(text_of(*got), c.result) << c.view;
    } else if (c.result.starts_with("!")) {
      ASSERT_FALSE(got) << c.view;
      EXPECT_NE(got.error().find("m/missing.bin"), std::string::npos) << got.error();
      EXPECT_EQ(got.error().find("m/a.glb: "), std::string::npos) << got.error();
    } else {
      ASSERT_FALSE(got) << c.view;
      EXPECT_EQ(got.error(), "m/a.glb: " + c.result) << c.view;
    }
  }
  // Reading view 2 filled slot 2 from the file and marked it as not embedded, so a later rewrite
  // leaves that buffer alone.
  EXPECT_TRUE(slots[2].bytes);
  EXPECT_FALSE(slots[2].embedded);
  EXPECT_TRUE(slots[1].embedded);
  // In a .gltf no buffer is the binary chunk.
  EXPECT_FALSE(make_buffer_slots(root, false, std::nullopt)[0].bytes);
}

// ---- Document edits ----

TEST(GltfEdits, TextureSourcesAndExtensionLists) {
  // The webp source comes first. Values such as -1 or 2.0 are not image indices and are dropped. A
  // webp extension that is not an object, or an "extensions" that is an array, adds nothing, and a
  // non-object texture has no sources at all.
  struct Sources {
    std::string_view texture;
    std::vector<uint64_t> images;
  };
  const Sources sources[] = {
      {R"({"source":1,"extensions":{"EXT_texture_webp":{"source":2}}})", {2, 1}},
      {R"({"source":1})", {1}},
      {R"({"source":-1,"extensions":{"EXT_texture_webp":{"source":2.0}}})", {}},
      {R"({"source":1,"extensions":{"EXT_texture_webp":3}})", {1}},
      {R"({"source":1,"extensions":[]})", {1}},
      {R"([1])", {}},
  };
  for (const auto& s : sources) EXPECT_EQ(texture_image_sources(parse(s.texture)), s.images) << s.texture;

  struct Lists {
    std::string_view before;
    bool add, drop;
    std::string_view after;
  };
  // Appending keeps existing entries in place and never adds a second basisu. Dropping webp from a
  // list with nothing left removes the member. A non-array member counts as an empty list.
  const Lists lists[] = {
      {R"({"k":["EXT_texture_webp"]})", true, true, R"({"k":["KHR_texture_basisu"]})"},
      {R"({"k":["EXT_texture_webp"]})", false, true, R"({})"},
      {R"({"k":["b","EXT_texture_webp","a"]})", true, false, R"({"k":["b","EXT_texture_webp","a","KHR_texture_basisu"]})"},
      {R"({"k":["KHR_texture_basisu","x"]})", true, true, R"({"k":["KHR_texture_basisu","x"]})"},
      {R"({"k":"x"})", true, false, R"({"k":["KHR_texture_basisu"]})"},
      {R"({"k":"x"})", false, false, R"({})"},
      {R"({})", false, false, R"({})"},
  };
  for (const auto& l : lists) {
    JsonValue root = parse(l.before);
    update_extension_list(root.as_object(), "k", l.add, l.drop);
    EXPECT_EQ(write(root), l.after) << l.before;
  }
}

// ---- Rewrite ----

struct RewriteTest : ::testing::Test {
  // Each test starts with the default settings and an opaque 8×8 PNG, a size the compression
  // accepts.
  Game game;
  TextureSettings settings;
  Bytes png = make_png(8, 8);

  std::expected<GltfRewrite, std::string> rewrite(std::string_view path, const Bytes& model) {
    const Package package = game.open();
    return rewrite_gltf_textures(path, model, settings, package);
  }
  // The path "x" only matters for write_glb's messages; the written GLB is assumed to fit.
  Bytes glb(const JsonValue& root, const Bytes& bin) {
    return *write_glb("x", write(root), std::span<const uint8_t>(bin));
  }
};

// Three adjacent views in buffer 0: 100 bytes, then the image, then 30 bytes right after it, with
// no gaps between them.
std::string three_views(size_t image_bytes) {
  return R"([{"buffer":0,"byteLength":100},{"buffer":0,"byteOffset":100,"byteLength":)" + std::to_string(image_bytes) +
         R"(},{"buffer":0,"byteOffset":)" + std::to_string(100 + image_bytes) + R"(,"byteLength":30}])";
}

// The worked rebuild: views (0,100), (100, the image), (after it, 30) in one binary chunk.
TEST_F(RewriteTest, GlbBinaryChunkIsLaidOutAgain) {
  // Worked layout: view 0 stays at 0 with 100 bytes. The KTX2 moves to 112, the next multiple of
  // 16. View 2 follows at the next multiple of 16 after it, and the 6 "z" bytes are dropped. For a
  // 300-byte KTX2: 112 + 300 = 412, rounded up to 416; then 416 + 30 = 446, and the chunk is 448.
  Bytes bin(100, 'a');
  bin.insert(bin.end(), png.begin(), png.end());
  bin.insert(bin.end(), 30, 'c');
  bin.insert(bin.end(), 6, 'z');  // bytes no view covers
  const std::string views = three_views(png.size());
  const JsonValue root = parse(R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":)" + std::to_string(bin.size()) +
                               R"(}],"bufferViews":)" + views +
                               R"(,"images":[{"bufferView":1,"mimeType":"image/png"}],"textures":[{"source":0}]})");
  auto out = rewrite("m/ship.glb", glb(root, bin));
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->model);
  EXPECT_TRUE(out->left_uncompressed.empty());
  const Rewritten r = reread(*out->model);
  const Bytes ktx2 = ktx2_of(TextureMode::Colour, png);
  const size_t after = (112 + ktx2.size() + 15) / 16 * 16;
  const JsonArray& v = r.root.get("bufferViews")->as_array();
  EXPECT_EQ(member_u64(v[0], "byteOffset"), 0u);
  EXPECT_EQ(member_u64(v[0], "byteLength"), 100u);
  EXPECT_EQ(member_u64(v[1], "byteOffset"), 112u);
  EXPECT_EQ(member_u64(v[1], "byteLength"), ktx2.size());
  EXPECT_EQ(member_u64(v[2], "byteOffset"), after);
  EXPECT_EQ(member_u64(v[2], "byteLength"), 30u);
  ASSERT_TRUE(r.bin);
  // The chunk is padded to a multiple of 4, and buffer 0's byteLength is set to that padded size.
  EXPECT_EQ(r.bin->size(), (after + 30 + 3) / 4 * 4);
  EXPECT_EQ(member_u64(r.root.get("buffers")->as_array()[0], "byteLength"), r.bin->size());
  EXPECT_EQ(Bytes(r.bin->begin(), r.bin->begin() + 100), Bytes(100, 'a'));
  EXPECT_EQ(Bytes(r.bin->begin() + 112, r.bin->begin() + 112 + static_cast<ptrdiff_t>(ktx2.size())), ktx2);
  EXPECT_EQ(Bytes(r.bin->begin() + static_cast<ptrdiff_t>(after), r.bin->begin() + static_cast<ptrdiff_t>(after) + 30),
            Bytes(30, 'c'));
  // The mimeType changes to image/ktx2. The texture's own "source" moves into KHR_texture_basisu,
  // leaving no plain fallback, so the extension is listed as required as well as used.
  EXPECT_EQ(write(*r.root.get("images")), R"([{"bufferView":1,"mimeType":"image/ktx2"}])");
  EXPECT_EQ(write(*r.root.get("textures")), R"([{"extensions":{"KHR_texture_basisu":{"source":0}}}])");
  EXPECT_EQ(write(*r.root.get("extensionsUsed")), R"(["KHR_texture_basisu"])");
  EXPECT_EQ(write(*r.root.get("extensionsRequired")), R"(["KHR_texture_basisu"])");
}


// Entries that name one view, and views that hold equal bytes, share one KTX2 copy: the images
// of the later equal view move to the first one, whose old bytes stay for nothing else.
TEST_F(RewriteTest, EqualImagesShareOneConvertedView) {
  // Layout: the PNG at 0, the same PNG at `second` (its size rounded up to 16), then another image
  // at twice that. Images 0 and 1 name view 0, and image 2 names view 1, whose bytes equal view
  // 0's. Image 2 therefore moves to view 0, and view 1 keeps its old PNG bytes.
  const Bytes other = make_png(8, 8, 2);
  const size_t second = (png.size() + 15) / 16 * 16, third = second * 2;
  Bytes bin = png;
  bin.resize(second, 0);
  bin.insert(bin.end(), png.begin(), png.end());
  bin.resize(third, 0);
  bin.insert(bin.end(), other.begin(), other.end());
  const std::string views = R"([{"buffer":0,"byteLength":)" + std::to_string(png.size()) +
                            R"(},{"buffer":0,"byteOffset":)" + std::to_string(second) + R"(,"byteLength":)" +
                            std::to_string(png.size()) + R"(},{"buffer":0,"byteOffset":)" + std::to_string(third) +
                            R"(,"byteLength":)" + std::to_string(other.size()) + "}]";
  const JsonValue root =
      parse(R"({"buffers":[{"byteLength":)" + std::to_string(bin.size()) + R"(}],"bufferViews":)" + views +
            R"(,"images":[{"bufferView":0},{"bufferView":0},{"bufferView":1},{"bufferView":2}],)"
            R"("textures":[{"source":0},{"source":1},{"source":2},{"source":3}]})");
  auto out = rewrite("m/ship.glb", glb(root, bin));
  ASSERT_TRUE(out && out->model) << (out ? "" : out.error());
  const Rewritten r = reread(*out->model);
  EXPECT_EQ(write(*r.root.get("images")),
            R"([{"bufferView":0,"mimeType":"image/ktx2"},{"bufferView":0,"mimeType":"image/ktx2"},)"
            R"({"bufferView":0,"mimeType":"image/ktx2"},{"bufferView":2,"mimeType":"image/ktx2"}])");
  ASSERT_TRUE(r.bin);
  const JsonArray& v = r.root.get("bufferViews")->as_array();
  auto view_bytes = [&](size_t i) {
    const uint64_t offset = member_u64(v[i], "byteOffset");
    // An absent byteOffset reads as 0, the glTF default, instead of the UINT64_MAX sentinel.
    const auto at = static_cast<ptrdiff_t>(offset == UINT64_MAX ? 0 : offset);
    return Bytes(r.bin->begin() + at, r.bin->begin() + at + static_cast<ptrdiff_t>(member_u64(v[i], "byteLength")));
  };
  EXPECT_EQ(view_bytes(0), ktx2_of(TextureMode::Colour, png));
  EXPECT_EQ(view_bytes(1), png);
  EXPECT_EQ(view_bytes(2), ktx2_of(TextureMode::Colour, other));
}

// Meshopt data and view extensions may point at byte positions: the old bytes stay, the KTX2
// bytes go at the end.
TEST_F(RewriteTest, KeepLayoutAppendsToTheOldBytes) {
  // In both cases the whole old chunk is kept byte for byte, and the KTX2 goes at the first
  // multiple of 16 at or after its size. Only view 1's offset and length change, and the chunk is
  // padded to 4.
  Bytes bin(100, 'a');
  bin.insert(bin.end(), png.begin(), png.end());
  bin.insert(bin.end(), 30, 'c');
  struct Case {
    const char* what;
    std::string extensions_used, view0_extras;
  };
  const Case cases[] = {
      {"meshopt", R"(,"extensionsUsed":["EXT_meshopt_compression"])", ""},
      {"view extension", "", R"("extensions":{"X":{}},)"},
  };
  const Bytes ktx2 = ktx2_of(TextureMode::Colour, png);
  for (const Case& c : cases) {
    std::string views = three_views(png.size());
    // Inserting at position 2 puts the extras just inside the first view object, right after "[{".
    views.insert(2, c.view0_extras);
    const JsonValue root = parse(R"({"buffers":[{"byteLength":)" + std::to_string(bin.size()) +
                                 R"(}],"bufferViews":)" + views + c.extensions_used +
                                 R"(,"images":[{"bufferView":1}],"textures":[{"source":0}]})");
    auto out = rewrite("m/ship.glb", glb(root, bin));
    ASSERT_TRUE(out && out->model) << c.what;
    const Rewritten r = reread(*out->model);
    const size_t at = (bin.size() + 15) / 16 * 16;
    ASSERT_TRUE(r.bin) << c.what;
    EXPECT_EQ(r.bin->size(), (at + ktx2.size() + 3) / 4 * 4) << c.what;
    EXPECT_EQ(Bytes(r.bin->begin(), r.bin->begin() + static_cast<ptrdiff_t>(bin.size())), bin) << c.what;
    EXPECT_EQ(Bytes(r.bin->begin() + static_cast<ptrdiff_t>(at), r.bin->begin() + static_cast<ptrdiff_t>(at + ktx2.size())),
              ktx2)
        << c.what;
    JsonValue expected_views = parse(views);
    expected_views.as_array()[1].set("byteOffset", JsonValue::from_u64(at));
    expected_views.as_array()[1].set("byteLength", JsonValue::from_u64(ktx2.size()));
    EXPECT_EQ(write(*r.root.get("bufferViews")), write(expected_views)) << c.what;
  }
}

TEST_F(RewriteTest, DataUriImagesStayDataUrisAndNoEmptyViewList) {
  // The image stays a data: URI, now holding the KTX2. The empty bufferViews array is dropped from
  // the output, and the texture's sampler is kept.
  const JsonValue root = parse(R"({"asset":{"version":"2.0"},"bufferViews":[],"images":[{"uri":")" +
                               data_uri("image/png", png) + R"(","name":"hull"}],"textures":[{"source":0,"sampler":0}]})");
  auto out = rewrite("ship.gltf", bytes_of(write(root)));
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->model);
  const Rewritten r = reread(*out->model);
  EXPECT_FALSE(r.bin);
  EXPECT_EQ(r.root.get("bufferViews"), nullptr);  // glTF allows no empty bufferViews array
  EXPECT_EQ(image_data_uri_bytes(r.root, 0), ktx2_of(TextureMode::Colour, png));
  EXPECT_EQ(write(*r.root.get("textures")), R"([{"extensions":{"KHR_texture_basisu":{"source":0}},"sampler":0}])");
  // A .gltf is written as compact JSON text with nothing around it.
  EXPECT_EQ(text_of(*out->model), write(r.root));
}

TEST_F(RewriteTest, DataUriBufferIsReencoded) {
  // The buffer holds 16 bytes and then the PNG. Its rewritten data: URI holds the new layout, in
  // which the image view can stay at 16 because 16 is already a multiple of 16, and byteLength
  // follows the new size.
  Bytes buffer = bytes_of("0123456789abcdef");
  buffer.insert(buffer.end(), png.begin(), png.end());
  const JsonValue root = parse(R"({"buffers":[{"uri":")" + data_uri("application/gltf-buffer", buffer) +
                               R"(","byteLength":)" + std::to_string(buffer.size()) +
                               R"(}],"bufferViews":[{"buffer":0,"byteLength":16},{"buffer":0,"byteOffset":16,"byteLength":)" +
                               std::to_string(png.size()) + R"(}],"images":[{"bufferView":1}],"textures":[{"source":0}]})");
  auto out = rewrite("m/a.gltf", bytes_of(write(root)));
  ASSERT_TRUE(out && out->model);
  const Rewritten r = reread(*out->model);
  const JsonValue& b = r.root.get("buffers")->as_array()[0];
  const std::string& uri = b.get("uri")->as_string();
  ASSERT_TRUE(uri.starts_with("data:application/octet-stream;base64,")) << uri;
  const Bytes laid = *decode_data_uri(uri);
  EXPECT_EQ(member_u64(b, "byteLength"), laid.size());
  const Bytes ktx2 = ktx2_of(TextureMode::Colour, png);
  EXPECT_EQ(Bytes(laid.begin(), laid.begin() + 16), bytes_of("0123456789abcdef"));
  EXPECT_EQ(Bytes(laid.begin() + 16, laid.begin() + 16 + static_cast<ptrdiff_t>(ktx2.size())), ktx2);
  EXPECT_EQ(write(*r.root.get("images")), R"([{"bufferView":1,"mimeType":"image/ktx2"}])");
}

TEST_F(RewriteTest, ImageInAPackageBufferFileBecomesADataUri) {
  // The image lives in the package file m/ext.bin. The rewrite leaves the views, the buffer entry
  // and the file itself unchanged, and gives the image a data: URI in place of its bufferView.
  Bytes file = bytes_of("0123456789abcdef");
  file.insert(file.end(), png.begin(), png.end());
  game.add("m/ext.bin", file);
  const std::string views = R"([{"buffer":0,"byteLength":16},{"buffer":0,"byteOffset":16,"byteLength":)" +
                            std::to_string(png.size()) + "}]";
  const std::string buffers = R"([{"uri":"ext.bin","byteLength":)" + std::to_string(file.size()) + "}]";
  const JsonValue root = parse(R"({"buffers":)" + buffers + R"(,"bufferViews":)" + views +
                               R"(,"images":[{"bufferView":1,"mimeType":"image/png"}],"textures":[{"source":0}]})");
  auto out = rewrite("m/a.gltf", bytes_of(write(root)));
  ASSERT_TRUE(out && out->model);
  const Rewritten r = reread(*out->model);
  EXPECT_EQ(write(*r.root.get("bufferViews")), write(parse(views)));
  EXPECT_EQ(write(*r.root.get("buffers")), write(parse(buffers)));
  EXPECT_EQ(r.root.get("images")->as_array()[0].get("bufferView"), nullptr);
  EXPECT_EQ(image_data_uri_bytes(r.root, 0), ktx2_of(TextureMode::Colour, png));
  EXPECT_EQ(test::read_file(game.dir / "m/ext.bin"), text_of(file));
}

// The mode each material use gives an image, seen in its KTX2 bytes.
TEST_F(RewriteTest, MaterialsChooseTheRoles) {
  // These assertions make sure the patchy image really compresses differently as colour and at
  // each cutoff, so the per-image comparisons below can tell the modes apart.
  const Bytes patchy = make_png(16, 16, 3, true);
  const Bytes colour = ktx2_of(TextureMode::Colour, patchy);
  ASSERT_NE(ktx2_of(TextureMode::Cutout, patchy, 0.3f), colour);
  ASSERT_NE(ktx2_of(TextureMode::Cutout, patchy, 0.5f), colour);
  ASSERT_NE(ktx2_of(TextureMode::Cutout, patchy, 0.3f), ktx2_of(TextureMode::Cutout, patchy, 0.5f));
  struct Use {
    std::string materials;  // with @ standing for the image's texture index
    TextureMode mode;
    float cutoff;
  };
  const std::string mask3 = R"({"alphaMode":"MASK","alphaCutoff":0.3,"pbrMetallicRoughness":{"baseColorTexture":{"index":@}}})";
  // Expected modes: MASK base colour with one agreed cutoff gives Cutout. Disagreeing cutoffs,
  // another use of the same image, or a cutoff of 0 or 1 give Colour. A missing cutoff and 1e999
  // both give Cutout at 0.5. Lowercase "mask", a normal or a metallic-roughness use gives Colour,
  // and so does an image with no material.
  const Use uses[] = {
      {mask3, TextureMode::Cutout, 0.3f},
      {mask3 + "," + mask3, TextureMode::Cutout, 0.3f},
      {mask3 + R"(,{"alphaMode":"MASK","alphaCutoff":0.6,"pbrMetallicRoughness":{"baseColorTexture":{"index":@}}})",
       TextureMode::Colour, 0},
      {mask3 + R"(,{"emissiveTexture":{"index":@}})", TextureMode::Colour, 0},
      {R"({"alphaMode":"MASK","pbrMetallicRoughness":{"baseColorTexture":{"index":@}}})", TextureMode::Cutout, 0.5f},
      {R"({"alphaMode":"MASK","alphaCutoff":0,"pbrMetallicRoughness":{"baseColorTexture":{"index":@}}})",
       TextureMode::Colour, 0},
      {R"({"alphaMode":"MASK","alphaCutoff":1,"pbrMetallicRoughness":{"baseColorTexture":{"index":@}}})",
       TextureMode::Colour, 0},
      {R"({"alphaMode":"MASK","alphaCutoff":1e999,"pbrMetallicRoughness":{"baseColorTexture":{"index":@}}})",
       TextureMode::Cutout, 0.5f},
      {R"({"alphaMode":"mask","alphaCutoff":0.3,"pbrMetallicRoughness":{"baseColorTexture":{"index":@}}})",
       TextureMode::Colour, 0},
      {R"({"alphaMode":"MASK","alphaCutoff":0.3,"normalTexture":{"index":@}})", TextureMode::Colour, 0},
      {R"({"alphaMode":"MASK","alphaCutoff":0.3,"pbrMetallicRoughness":{"metallicRoughnessTexture":{"index":@}}})",
       TextureMode::Colour, 0},
      {"", TextureMode::Colour, 0},
  };
  std::string images, textures, materials;
  // Builds one image, one texture and a material set per case. "@" is replaced by i, so texture i
  // and image i belong only to case i.
  for (size_t i = 0; i < std::size(uses); ++i) {
    images += std::string(i ? "," : "") + R"({"uri":")" + data_uri("", patchy) + R"("})";
    textures += std::string(i ? "," : "") + R"({"source":)" + std::to_string(i) + "}";
    std::string m = uses[i].materials;
    for (size_t at; (at = m.find('@')) != std::string::npos;) m.replace(at, 1, std::to_string(i));
    if (!m.empty()) materials += std::string(materials.empty() ? "" : ",") + m;
  }
  const std::string model =
      R"({"images":[)" + images + R"(],"textures":[)" + textures + R"(],"materials":[)" + materials + "]}";
  auto out = rewrite("m/a.gltf", bytes_of(model));
  ASSERT_TRUE(out && out->model) << (out ? "" : out.error());
  const Rewritten r = reread(*out->model);
  for (size_t i = 0; i < std::size(uses); ++i) {
    const Bytes want = uses[i].mode == TextureMode::Colour ? colour : ktx2_of(uses[i].mode, patchy, uses[i].cutoff);
    const Bytes got = image_data_uri_bytes(r.root, i);
    // The failure message says whether the image came out as colour, to separate a wrong mode from
    // a wrong cutoff.
    EXPECT_TRUE(got == want) << "image " << i << (got == colour ? " is colour" : " is not colour");
  }
}

TEST_F(RewriteTest, SettingsPatternsByIndexAndName) {
  const Bytes patchy = make_png(8, 8, 2, true);
  // Image 0 is named "hull", images 1 and 2 are unnamed, and image 3 holds an undecodable data:
  // URI. Every case keeps image 3 out, so it is never read.
  const std::string model = R"({"images":[{"uri":")" + data_uri("image/png", patchy) +
                            R"(","name":"hull"},{"uri":")" + data_uri("image/png", patchy) + R"("},{"uri":")" +
                            data_uri("image/png", patchy) + R"("},{"uri":"data:;base64,!!"}]})";
  struct Case {
    const char* what;
    std::vector<std::string> normals, cutouts, exact;
    std::optional<std::vector<std::string>> files;
    bool bc5;
    std::vector<std::optional<TextureMode>> modes;  // none: left as it is
  };
  using enum TextureMode;
  // In the first case image 0 matches both the normals and the cutouts patterns by name and comes
  // out NormalBc5; image 1 is a cutout by index. Without bc5 the "#*" normals give NormalBc7. A
  // files list selects only the images it names.
  const Case cases[] = {
      {"by name and index", {"m/s.gltf#hull"}, {"m/s.gltf#1", "m/s.gltf#hull"}, {"m/s.gltf#3"}, {}, true,
       {NormalBc5, Cutout, Colour, std::nullopt}},
      {"no bc5", {"m/s.gltf#*"}, {}, {"m/s.gltf#3"}, {}, false, {NormalBc7, NormalBc7, NormalBc7, std::nullopt}},
      {"files", {}, {}, {}, std::vector<std::string>{"m/s.gltf#2"}, true,
       {std::nullopt, std::nullopt, Colour, std::nullopt}},
  };
  for (const Case& c : cases) {
    settings = TextureSettings{};
    for (const auto& p : c.normals) settings.normals.push_back(pattern(p));
    for (const auto& p : c.cutouts) settings.cutouts.push_back(pattern(p));
    for (const auto& p : c.exact) settings.exact.push_back(pattern(p));
    if (c.files) {
      settings.files.emplace();
      for (const auto& p : *c.files) settings.files->push_back(pattern(p));
    }
    settings.bc5_allowed = c.bc5;
    // 0.25 is passed as the cutoff to every expected result below.
    settings.alpha_test = 0.25f;
    auto out = rewrite("m/s.gltf", bytes_of(model));
    ASSERT_TRUE(out && out->model) << c.what << ": " << (out ? "" : out.error());
    const Rewritten r = reread(*out->model);
    const JsonValue original = parse(model);
    for (size_t i = 0; i < c.modes.size(); ++i) {
      const JsonValue& image = r.root.get("images")->as_array()[i];
      if (!c.modes[i]) {
        EXPECT_EQ(write(image), write(original.get("images")->as_array()[i])) << c.what << " image " << i;
      } else {
        EXPECT_EQ(image_data_uri_bytes(r.root, i), ktx2_of(*c.modes[i], patchy, 0.25f)) << c.what << " image " << i;
      }
    }
  }
  // An empty files list selects no image at all.
  settings = TextureSettings{};
  // An empty files list selects no image, so nothing is converted and no model is returned.
  settings.files.emplace();
  auto none = rewrite("m/s.gltf", bytes_of(model));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->model);
}

TEST_F(RewriteTest, ModelsWithNothingToConvert) {
  // Each case must yield no model. A package image is left to the pipeline, and JPEG bytes are not
  // converted. A 30×30 PNG is listed as "{model}#{index}" in left_uncompressed. An image naming
  // both a uri and a bufferView, the bare "data", and values that are not indices are all left
  // alone.
  const Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1};
  const Bytes small = make_png(30, 30);
  struct Case {
    const char* what;
    std::string json;
    Bytes bin;
    std::vector<std::string> left;
  };
  auto one_view = [](const Bytes& b) {
    return R"({"buffers":[{"byteLength":)" + std::to_string(b.size()) + R"(}],"bufferViews":[{"buffer":0,"byteLength":)" +
           std::to_string(b.size()) + R"(}],"images":[{"bufferView":0}]})";
  };
  const Case cases[] = {
      {"package image", R"({"images":[{"uri":"textures/wood.png"}]})", {}, {}},
      {"jpeg view", one_view(jpeg), jpeg, {}},
      {"30x30 view", one_view(small), small, {"m/a.glb#0"}},
      {"data uri and view", R"({"buffers":[{"byteLength":4}],"bufferViews":[{"buffer":0,"byteLength":4}],"images":[{"uri":")" +
                                data_uri("image/png", png) + R"(","bufferView":0}]})",
       Bytes(4, 0), {}},
      {"short uri", R"({"images":[{"uri":"data"}]})", {}, {}},
      {"no source", R"({"images":[{"bufferView":-1},{"uri":7},3]})", {}, {}},
  };
  for (const Case& c : cases) {
    // Every case is written as a GLB, with an empty BIN chunk when `bin` is empty.
    auto out = rewrite("m/a.glb", *write_glb("x", c.json, std::span<const uint8_t>(c.bin)));
    ASSERT_TRUE(out) << c.what << ": " << out.error();
    EXPECT_FALSE(out->model) << c.what;
    EXPECT_EQ(out->left_uncompressed, c.left) << c.what;
  }
}

TEST_F(RewriteTest, Refusals) {
  // Refusals name the model path. A message ending in ": " is checked as a prefix only, since the
  // decoder's own text follows it. "!" marks the file error, which must name the resolved path
  // m/gone.bin.
  Bytes broken_png(png.begin(), png.begin() + 20);
  struct Case {
    const char* what;
    std::string json;
    bool as_glb;
    std::string message;
  };
  const std::string png_uri = data_uri("image/png", png);
  const Case cases[] = {
      {"container", "glTF", false, "m/a.glb: not a version 2 GLB of its declared length"},
      {"json", "{", false, "m/a.glb: JSON UnexpectedEnd at byte 1"},
      {"data uri", R"({"images":[{"uri":")" + png_uri + R"("},{"uri":"data:image/png;base64,@@"}]})", false,
       "m/a.glb: images[1] has an unreadable data: URI"},
      {"second buffer", R"({"buffers":[{"byteLength":4},{"byteLength":4}],"bufferViews":[{"buffer":1,"byteLength":4}],"images":[{"bufferView":0}]})",
       true, "m/a.glb: buffers[1] has no data"},
      {"past the buffer", R"({"buffers":[{"byteLength":4}],"bufferViews":[{"buffer":0,"byteOffset":1,"byteLength":4}],"images":[{"bufferView":0}]})",
       true, "m/a.glb: bufferViews[0] is past its buffer"},
      {"no view", R"({"images":[{"bufferView":2}]})", true, "m/a.glb: bufferViews[2] is not there"},
      {"no file", R"({"buffers":[{"uri":"gone.bin"}],"bufferViews":[{"buffer":0}],"images":[{"bufferView":0}]})", false,
       "!"},
      {"undecodable png", R"({"images":[{"uri":")" + data_uri("", broken_png) + R"("}]})", false, "m/a.glb#0 (PNG): "},
  };
  for (const Case& c : cases) {
    // The GLB cases carry a 4-byte zero chunk, so buffer 0 has data while buffer 1 does not. A
    // view at offset 1 with length 4 ends at 5 in that 4-byte buffer.
    const Bytes model = c.as_glb ? *write_glb("x", c.json, std::span<const uint8_t>(Bytes(4, 0))) : bytes_of(c.json);
    auto out = rewrite("m/a.glb", model);
    ASSERT_FALSE(out) << c.what;
    if (c.message == "!") {
      EXPECT_NE(out.error().find("m/gone.bin"), std::string::npos) << out.error();
    } else {
      EXPECT_TRUE(out.error().starts_with(c.message)) << c.what << ": " << out.error();
      if (!c.message.ends_with(": ")) {
        EXPECT_EQ(out.error(), c.message) << c.what;
      }
    }
  }
  // A skipped image is never read, so its broken data: URI costs nothing.
  settings.exact.push_back(pattern("m/a.glb#1"));
  auto skipped = rewrite("m/a.glb", bytes_of(cases[2].json));
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_TRUE(skipped->model);
}

// A model's path and the strings it holds reach messages in their display form: a right-to-left
// override or an escape sequence shows as its escape, never raw.
TEST_F(RewriteTest, RefusalsShowNamesAndStringsEscaped) {
  const Bytes broken_png(png.begin(), png.begin() + 20);
  struct Case {
    std::string json, message;
  };
  const Case cases[] = {
      {"{", "m/\\u{202e}a.gltf: JSON UnexpectedEnd at byte 1"},
      {R"({"images":[{"uri":"data:image/png;base64,@@"}]})", "m/\\u{202e}a.gltf: images[0] has an unreadable data: URI"},
      {R"({"buffers":[{"uri":"x\u001b[31m\n:y"}],"bufferViews":[{"buffer":0}],"images":[{"bufferView":0}]})",
       R"(m/\u{202e}a.gltf: no package file for buffer "x\\u{1b}[31m\\u{a}:y")"},
      {R"({"images":[{"uri":")" + data_uri("", broken_png) + R"("}]})", "m/\\u{202e}a.gltf#0 (PNG): "},
  };
  for (const Case& c : cases) {
    auto out = rewrite("m/\u202Ea.gltf", bytes_of(c.json));
    ASSERT_FALSE(out) << c.json;
    EXPECT_TRUE(out.error().starts_with(c.message)) << out.error();
    if (!c.message.ends_with(": ")) {
      EXPECT_EQ(out.error(), c.message);
    }
  }
}

TEST_F(RewriteTest, TexturesAndExtensionLists) {
  settings.exact.push_back(pattern("m/a.gltf#1"));
  const std::string uri = data_uri("image/png", png);
  // Texture 0: plain source 1 (kept by exact) and EXT_texture_webp source 2 (converted).
  // Texture 1: EXT_texture_webp source 1 only, never converted, so the extension stays in use.
  // Texture 2: source 0 alone, converted, no fallback left.
  const std::string model = R"({"images":[{"uri":")" + uri + R"("},{"uri":")" + uri + R"("},{"uri":")" + uri +
                            R"("}],"textures":[{"source":1,"extensions":{"EXT_texture_webp":{"source":2}}},)"
                            R"({"extensions":{"EXT_texture_webp":{"source":1}}},{"source":0}],)"
                            R"("extensionsUsed":["EXT_texture_webp"],"extensionsRequired":["EXT_texture_webp"]})";
  auto out = rewrite("m/a.gltf", bytes_of(model));
  ASSERT_TRUE(out && out->model);
  const Rewritten r = reread(*out->model);
  // Texture 0 keeps source 1 as its fallback, and the webp source 2 moves to KHR_texture_basisu.
  // Texture 1 keeps its webp extension untouched. In texture 2, source 0 is replaced by basisu.
  EXPECT_EQ(write(*r.root.get("textures")),
            R"([{"extensions":{"KHR_texture_basisu":{"source":2}},"source":1},)"
            R"({"extensions":{"EXT_texture_webp":{"source":1}}},{"extensions":{"KHR_texture_basisu":{"source":0}}}])");
  // Texture 1 still uses EXT_texture_webp, so it stays in both lists, and KHR_texture_basisu is
  // appended after it.
  EXPECT_EQ(write(*r.root.get("extensionsUsed")), R"(["EXT_texture_webp","KHR_texture_basisu"])");
  EXPECT_EQ(write(*r.root.get("extensionsRequired")), R"(["EXT_texture_webp","KHR_texture_basisu"])");

  // Without texture 1 and 2: EXT_texture_webp leaves both lists and, with a fallback everywhere,
  // extensionsRequired disappears.
  const std::string fallback_only = R"({"images":[{"uri":")" + uri + R"("},{"uri":")" + uri + R"("},{"uri":")" + uri +
                                    R"("}],"textures":[{"source":1,"extensions":{"EXT_texture_webp":{"source":2}}}],)"
                                    R"("extensionsUsed":["EXT_texture_webp"],"extensionsRequired":["EXT_texture_webp"]})";
  auto second = rewrite("m/a.gltf", bytes_of(fallback_only));
  ASSERT_TRUE(second && second->model);
  const Rewritten s = reread(*second->model);
  // The one texture keeps its plain source as a fallback, so basisu is listed only as used, and
  // the emptied required list is removed.
  EXPECT_EQ(write(*s.root.get("extensionsUsed")), R"(["KHR_texture_basisu"])");
  EXPECT_EQ(s.root.get("extensionsRequired"), nullptr);
}

TEST(GltfHooks, NamedImagesResolveRelativeUris) {
  // Only relative URIs that resolve inside the package are returned. The data: URI, the one
  // climbing above the root, the bufferView image and the non-object entry are skipped, and "%20"
  // is decoded to a space.
  const std::string model = R"({"images":[{"uri":"tex/a.png"},{"uri":"../b%20c.png"},{"uri":"data:;base64,AA"},)"
                            R"({"uri":"../../up.png"},{"bufferView":0},"x"]})";
  EXPECT_EQ(gltf_named_images("m/s.gltf", bytes_of(model)), (std::vector<std::string>{"m/tex/a.png", "b c.png"}));
  // "glTF" alone is an unreadable GLB, so no images are named.
  EXPECT_TRUE(gltf_named_images("m/s.glb", bytes_of("glTF")).empty());
}

}  // namespace
}  // namespace moltravine::package
