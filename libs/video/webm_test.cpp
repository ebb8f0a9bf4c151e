/*
 * Builds small WebM byte streams by hand and checks how the probe, the demuxer and the lower-level
 * readers accept or refuse them. The helpers at the top assemble EBML elements from three parts:
 * an ID with leading zero bytes dropped, an eight-byte size vint, and the data. The two error
 * wrappers turn results into "ok" or the error text, so one table can compare both readers on the
 * same input. Later tests cover limits, frame timing and keys, the three lacing forms, duration,
 * strings and vints, and the VP9 key-frame size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "video/internal/webm.hpp"

namespace moltravine::video {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the ID big-endian with leading zero bytes dropped, so 0x4282 gives {0x42, 0x82} and 0xAE
// gives {0xAE}; an ID of 0 would give no bytes.
Bytes id_bytes(uint32_t id) {
  Bytes out;
  for (int shift = 24; shift >= 0; shift -= 8)
    if ((id >> shift) != 0 || !out.empty()) out.push_back(static_cast<uint8_t>(id >> shift));
  return out;
}

Bytes element(uint32_t id, const Bytes& data) {
  Bytes out = id_bytes(id);
  // Eight-byte sizes keep the builder simple and exercise the longest vint.
  uint64_t n = data.size();
  // The marker byte 0x01 announces a vint eight bytes long in all, and the seven bytes after it
  // hold the size big-endian. A size of 5 is therefore written 01 00 00 00 00 00 00 05, and sizes
  // are limited to 56 bits.
  out.push_back(0x01);
  for (int shift = 48; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes unknown_size(uint32_t id) {
  Bytes out = id_bytes(id);
  // A one-byte size of 0xFF has every value bit set, the all-ones form the readers take as an
  // unknown size; no data follows.
  out.push_back(0xFF);
  return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes uint_bytes(uint64_t v, int n) {
  Bytes out;
  // Big-endian in exactly n bytes, with higher bits cut off: uint_bytes(1000000, 3) gives 0F 42
  // 40.
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An outer element holding one child with the document type text; the refusal cases show the
// readers expect this element first.
Bytes header(std::string_view doc_type = "webm") { return element(0x1A45DFA3, element(0x4282, text(doc_type))); }

// A track entry with a one-byte track number, a one-byte field of value 1 and the codec ID text,
// each child in its own element.
Bytes video_track(uint64_t number, std::string_view codec = "V_VP9") {
  return element(0xAE, cat({element(0xD7, uint_bytes(number, 1)), element(0x83, uint_bytes(1, 1)),
                            element(0x86, text(codec))}));
}

// Block payload layout: the track number as a one-byte vint (0x81 is track 1), then the time as a
// signed 16-bit big-endian offset, then a flags byte, then the frame data.
Bytes simple_block(uint8_t track_vint, int16_t time, uint8_t flags, const Bytes& payload) {
  return element(0xA3, cat({Bytes{track_vint}, uint_bytes(static_cast<uint16_t>(time), 2), Bytes{flags}, payload}));
}

// The demuxer takes shared ownership of the bytes plus a length, so the buffer is copied into a
// shared const vector and its whole size is passed.
std::expected<WebmFile, VideoError> demux(const Bytes& file, VideoLimits limits = {}) {
  auto shared = std::make_shared<const Bytes>(file);
  return demux_webm(shared, file.size(), limits);
}

// Collapses a result to "ok" or the error's text, so both readers can be compared to one string
// per case.
std::string probe_error(const Bytes& file) {
  auto r = probe_webm(file);
  return r ? "ok" : video_error_text(r.error());
}
std::string demux_error(const Bytes& file, VideoLimits limits = {}) {
  auto r = demux(file, limits);
  return r ? "ok" : video_error_text(r.error());
}

// One input with the text expected from the probe and from the demuxer; the two differ where the
// probe is stricter.
struct Case {
  const char* name;
  Bytes file;
  std::string probe, demux;
};

TEST(Webm, WalkRefusalsAndAcceptances) {
  Bytes segment_unknown = cat({header(), unknown_size(0x18538067), unknown_size(0x1F43B675)});
  // Each row feeds the same bytes to both readers. The rows whose texts differ (unknown-size Cues,
  // an all-ones track vint) are inputs the demuxer accepts and the probe refuses. The doc type
  // must equal "webm" or "matroska" exactly: capitals, a trailing space or a missing doc type are
  // all refused.
  const Case cases[] = {
      {"empty", {}, "malformed WebM: no EBML header", "malformed WebM: no EBML header"},
      {"zero first byte", {0x00, 0x81}, "malformed WebM: an element ID", "malformed WebM: an element ID"},
      {"not EBML first", element(0x18538067, {}), "malformed WebM: no EBML header", "malformed WebM: no EBML header"},
      {"size byte missing", {0x1A, 0x45, 0xDF, 0xA3}, "malformed WebM: an element size", "malformed WebM: an element size"},
      {"unknown-size masters", segment_unknown, "ok", "ok"},
      {"unknown-size Tags", cat({header(), unknown_size(0x1254C367)}), "malformed WebM: an unknown size outside a master",
       "malformed WebM: an unknown size outside a master"},
      {"unknown-size Cues", cat({header(), unknown_size(0x1C53BB6B)}), "malformed WebM: an unknown size outside a master",
       "ok"},
      {"leaf past end", cat({header(), Bytes{0xEC, 0x85, 0x00}}), "malformed WebM: an element past the end of the file",
       "malformed WebM: an element past the end of the file"},
      {"WebM doc type", header("WebM"), "malformed WebM: the document type is not webm",
       "malformed WebM: the document type is not webm"},
      {"matroska with space", header("matroska "), "malformed WebM: the document type is not webm",
       "malformed WebM: the document type is not webm"},
      {"no doc type", element(0x1A45DFA3, {}), "malformed WebM: the document type is not webm",
       "malformed WebM: the document type is not webm"},
      {"matroska", header("matroska"), "ok", "ok"},
      {"long integer", cat({header(), element(0x2AD7B1, Bytes(9, 1))}), "malformed WebM: an integer longer than 8 bytes",
       "malformed WebM: an integer longer than 8 bytes"},
      {"odd float", cat({header(), video_track(1), element(0xB5, Bytes(3, 0))}),
       "malformed WebM: a float of neither 4 nor 8 bytes", "malformed WebM: a float of neither 4 nor 8 bytes"},
      {"all-ones track", cat({header(), simple_block(0xFF, 0, 0x80, {})}), "malformed WebM: a block's track", "ok"},
      {"exact block header", cat({header(), element(0xA3, Bytes{0x81, 0, 0, 0x80})}), "ok", "ok"},
      {"short block header", cat({header(), element(0xA3, Bytes{0x81, 0, 0})}), "malformed WebM: a block's header",
       "malformed WebM: a block's header"},
      {"laced without count", cat({header(), element(0xA3, Bytes{0x81, 0, 0, 0x02})}), "malformed WebM: a laced block",
       "malformed WebM: a laced block"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe_error(c.file), c.probe) << c.name;
    EXPECT_EQ(demux_error(c.file), c.demux) << c.name;
  }
}

TEST(Webm, LimitsOfTheDemuxerAndTheProbe) {
  Bytes tracks = header();
  // Sixty-four copies of the same track entry are accepted.
  for (int i = 0; i < 64; ++i) tracks = cat({tracks, video_track(1)});
  EXPECT_EQ(probe_error(tracks), "ok");
  EXPECT_EQ(demux_error(tracks), "ok");
  // A 65th copy trips the track limit, so repeated track numbers still count towards it.
  tracks = cat({tracks, video_track(1)});
  EXPECT_EQ(demux_error(tracks), "malformed WebM: too many tracks");
  // The probe stops at the same count: empty entries repeated without end cost nothing each.
  EXPECT_EQ(probe_error(tracks), "malformed WebM: too many tracks");
  // Two empty track entries pass the probe, which counts entries without requiring their fields.
  EXPECT_EQ(probe_error(cat({header(), element(0xAE, {}), element(0xAE, {})})), "ok");
  // 1048577 bytes is one past 1 MiB, enough to exceed the default codec-private limit.
  Bytes codec_private = cat({header(), video_track(1), element(0x63A2, Bytes(1048577, 0))});
  EXPECT_EQ(demux_error(codec_private), "malformed WebM: codec private data larger than allowed");
  Bytes big = header();
  VideoLimits small;
  // A limit one byte below the file's size refuses it, so the size check covers the whole length
  // passed in.
  small.max_file_bytes = big.size() - 1;
  EXPECT_EQ(demux_error(big, small), "malformed WebM: the file is larger than allowed");
  // Two entries inside one cue element against max_cues = 1. The refusal shows the nested entries
  // are what is counted, not the outer element.
  Bytes cues = cat({header(), element(0xBB, cat({element(0xF1, {1}), element(0xF1, {2})}))});
  small = {};
  small.max_cues = 1;
  EXPECT_EQ(demux_error(cues, small), "malformed WebM: too many cues");
  // Two one-byte key frames against max_frames = 1.
  Bytes frames = cat({header(), simple_block(0x81, 0, 0x80, {1}), simple_block(0x81, 0, 0x80, {1})});
  small = {};
  small.max_frames = 1;
  EXPECT_EQ(demux_error(frames, small), "malformed WebM: more frames than allowed");
}

TEST(Webm, FramesTimesKeysAndLacing) {
  // The value 1000000 under the first child of the segment becomes the tick length. A block time
  // of -5 in a cluster at time 0 therefore yields -5 × 1,000,000 = -5,000,000 ns, and the second
  // BlockGroup at 20 yields 20,000,000 ns.
  Bytes file = cat({header(), element(0x18538067, cat({element(0x1549A966, element(0x2AD7B1, uint_bytes(1000000, 3))),
                                                      element(0x1654AE6B, video_track(1)),
                                                      element(0x1F43B675, cat({element(0xE7, {0}),
                                                                               simple_block(0x81, -5, 0x80, {9, 9}),
                                                                               element(0xA0, cat({element(0xA1, cat({Bytes{0x81, 0, 10, 0}, Bytes{7}})),
                                                                                                  element(0xFB, {1})})),
                                                                               element(0xA0, element(0xA1, cat({Bytes{0x81, 0, 20, 0}, Bytes{8}}))),
                                                                               simple_block(0x81, 30, 0x04, {2, 1, 2, 3, 4, 5, 6, 7, 8, 9})}))}))});
  auto r = demux(file);
  ASSERT_TRUE(r) << video_error_text(r.error());
  ASSERT_TRUE(r->video);
  EXPECT_EQ(r->video->codec_id, "V_VP9");
  // Six frames: one SimpleBlock, two BlockGroups and three laced frames from the last SimpleBlock.
  ASSERT_EQ(r->video_frames.size(), 6u);
  EXPECT_EQ(r->video_frames[0].time_ns, -5000000);
  EXPECT_TRUE(r->video_frames[0].key);
  EXPECT_EQ(r->video_frames[0].end - r->video_frames[0].start, 2u);
  EXPECT_FALSE(r->video_frames[1].key);  // a Block followed by a ReferenceBlock
  EXPECT_TRUE(r->video_frames[2].key);   // a Block alone
  EXPECT_EQ(r->video_frames[2].time_ns, 20000000);
  // Fixed lacing: 3 frames over 9 bytes after the count byte.
  for (int i = 3; i < 6; ++i) {
    EXPECT_EQ(r->video_frames[i].end - r->video_frames[i].start, 3u);
    EXPECT_FALSE(r->video_frames[i].key);
  }
  // Frame offsets index the shared file bytes; the first laced frame starts just past the count
  // byte, at the payload byte valued 1.
  EXPECT_EQ((*r->file)[r->video_frames[3].start], 1);
}

TEST(Webm, SplitLacedBlock) {
  // Fixed: 11 bytes (10 after the count) do not split in three.
  EXPECT_FALSE(split_laced_block(Bytes{2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, 0x04));
  // Xiph: sizes 255+3 and 2, the last frame takes the rest.
  Bytes xiph = {2, 255, 3, 2};
  // Payload after the 4-byte header: 258 + 2 bytes for the listed frames and 5 for the last.
  xiph.resize(xiph.size() + 258 + 2 + 5, 0);
  // Base offset 100, plus the count byte and three size bytes, puts the first frame at 104.
  auto x = split_laced_block(xiph, 100, 0x02);
  ASSERT_TRUE(x);
  ASSERT_EQ(x->size(), 3u);
  EXPECT_EQ((*x)[0].start, 104u);
  EXPECT_EQ((*x)[0].end - (*x)[0].start, 258u);
  EXPECT_EQ((*x)[1].end - (*x)[1].start, 2u);
  EXPECT_EQ((*x)[2].end - (*x)[2].start, 5u);
  // A 255 size byte promises another size byte; with none left the split fails.
  EXPECT_FALSE(split_laced_block(Bytes{2, 255}, 0, 0x02));
  // EBML: first size 4, then a difference of -1 (0xBE is 62 - 63), last takes the rest.
  Bytes ebml = {2, 0x84, 0xBE};
  // Eight payload bytes after the header: 4 and 3 for the listed sizes and 1 left for the last
  // frame.
  ebml.resize(ebml.size() + 4 + 3 + 1, 0);
  auto e = split_laced_block(ebml, 0, 0x06);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 3u);
  EXPECT_EQ((*e)[1].end - (*e)[1].start, 3u);
  EXPECT_EQ((*e)[2].end - (*e)[2].start, 1u);
  // A difference that makes a size negative.
  EXPECT_FALSE(split_laced_block(Bytes{2, 0x81, 0x80, 0, 0, 0}, 0, 0x06));
  // No count byte at all.
  EXPECT_FALSE(split_laced_block(Bytes{}, 0, 0x02));
}

TEST(Webm, DurationOnlyWhenPositiveAndFinite) {
  // Writes the double's bit pattern as eight big-endian bytes in a duration element.
  auto with_duration = [](double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return cat({header(), element(0x4489, uint_bytes(bits, 8))});
  };
  // Zero, negative and NaN durations leave duration_ns empty rather than failing the demux.
  for (double d : {0.0, -1.0, std::nan("")}) {
    auto r = demux(with_duration(d));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->duration_ns) << d;
  }
  // With no scale element the tick is 1,000,000 ns, so 1500.0 ticks become 1,500,000,000 ns.
  auto r = demux(with_duration(1500.0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->duration_ns, 1500000000u);
}

TEST(Webm, StringsAndVints) {
  // The text stops at the first NUL byte.
  EXPECT_EQ(read_ebml_string(text("V_VP9\0junk")), "V_VP9");
  // Each byte that is not valid UTF-8 becomes U+FFFD, encoded EF BF BD. Here that is 0xFF, and the
  // lead byte 0xC3 with nothing after it.
  EXPECT_EQ(read_ebml_string(Bytes{'a', 0xFF, 'b', 0xC3}), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // Results are cut to 64 characters.
  EXPECT_EQ(read_ebml_string(Bytes(100, 'x')).size(), 64u);
  // These are refused: no bytes, a first byte with no length marker, and a two-byte vint given
  // only its first byte.
  EXPECT_FALSE(read_ebml_vint(Bytes{}));
  EXPECT_FALSE(read_ebml_vint(Bytes{0}));
  EXPECT_FALSE(read_ebml_vint(Bytes{0x40}));
  // 0x40 marks a two-byte vint and the marker bit is dropped, so 40 02 reads as 2.
  auto v = read_ebml_vint(Bytes{0x40, 0x02});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, 2u);
  EXPECT_EQ(v->length, 2u);
  // Both the shortest and the longest form with every value bit set report all_ones.
  EXPECT_TRUE(read_ebml_vint(Bytes{0xFF})->all_ones);
  EXPECT_TRUE(read_ebml_vint(Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})->all_ones);
}

TEST(Vp9, KeyFrameSize) {
  // 0x82, sync code, colour space 001 then range 0, width-1 = 1919, height-1 = 1079.
  auto frame = [](uint8_t first, unsigned colour_space) {
    Bytes f = {first, 0x49, 0x83, 0x42, 0, 0, 0, 0, 0, 0};
    uint64_t bits = (uint64_t{colour_space} << 33) | (uint64_t{1919} << 16) | 1079;  // bits 32..67 → 36 bits
    // Bit i of the 36-bit value lands at stream bit 32 + i, counted from the top bit of byte 0.
    // Bit 32 is thus the high bit of f[4], and the last bit, 67, falls in f[8].
    for (int i = 0; i < 36; ++i) {
      unsigned b = 32 + i;
      if ((bits >> (35 - i)) & 1) f[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    }
    return f;
  };
  auto size = vp9_keyframe_size(frame(0x82, 1));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1920u);
  EXPECT_EQ(size->height, 1080u);
  // Changing the first byte to any of these is refused, and so is colour space 7 below.
  for (uint8_t bad : {0x86, 0xA0, 0x90, 0xC0}) EXPECT_FALSE(vp9_keyframe_size(frame(bad, 1))) << int(bad);
  EXPECT_FALSE(vp9_keyframe_size(frame(0x82, 7)));
  Bytes eight = frame(0x82, 1);
  eight.resize(8);
  // The fields run to bit 67, inside byte 8, so an eight-byte frame is too short.
  EXPECT_FALSE(vp9_keyframe_size(eight));
}

}  // namespace
}  // namespace moltravine::video
