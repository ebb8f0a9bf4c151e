#include "webp/internal/container.hpp"

#include <gtest/gtest.h>

#include "webp/internal/test_support.hpp"

namespace moltravine::webp {
namespace {

using test::dwebp;
using test::read_file;
using test::run_peer;
using test::shell_quote;

std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
std::string le24(std::uint32_t v) { return le32(v).substr(0, 3); }

std::string chunk(const std::string& fourcc, const std::string& payload) {
  std::string c = fourcc + le32(static_cast<std::uint32_t>(payload.size())) + payload;
  if (payload.size() & 1) c.push_back('\0');
  return c;
}
std::string riff(const std::string& chunks) {
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WEBP" + chunks;
}
std::string vp8x(std::uint8_t flags, std::uint32_t w, std::uint32_t h) {
  return chunk("VP8X", std::string(1, static_cast<char>(flags)) + std::string(3, '\0') + le24(w - 1) + le24(h - 1));
}
std::string anmf(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, const std::string& frame) {
  return chunk("ANMF", le24(x / 2) + le24(y / 2) + le24(w - 1) + le24(h - 1) + le24(100) + std::string(1, '\0') + frame);
}
const std::string kAnim = chunk("ANIM", std::string(4, '\xff') + std::string(2, '\0'));

// The image chunk payload of a simple corpus file.
std::string payload_of(const char* name) {
  const std::string bytes = read_file(test::test_data() / name);
  const std::uint32_t size = static_cast<std::uint8_t>(bytes[16]) | (static_cast<std::uint8_t>(bytes[17]) << 8) |
                             (static_cast<std::uint8_t>(bytes[18]) << 16);
  return bytes.substr(20, size);
}

WebpError error_of(const std::string& bytes, const WebpLimits& limits = test::test_limits()) {
  auto r = decode_webp(test::input_of(bytes), limits, 65536);
  EXPECT_FALSE(r) << "decoded";
  return r ? WebpError{WebpErrorKind::NotFinished, "decoded"} : r.error();
}

TEST(WebpContainer, RefusalsInOrder) {
  const std::string vp8l = chunk("VP8L", payload_of("lossless_vec_1_0.webp"));  // 16 x 16
  const std::string vp8 = chunk("VP8 ", payload_of("small_1x1.webp"));        // 1 x 1
  const std::string alph = chunk("ALPH", std::string("\x00\x01", 2));
  struct Case {
    std::string name;
    std::string bytes;
    WebpError error;
  };
  const WebpError truncated{WebpErrorKind::Truncated, {}};
  std::string riff_size_7 = riff(vp8l);
  riff_size_7.replace(4, 4, le32(7));
  std::string riff_12_short = riff(vp8l).substr(0, 19);
  riff_12_short.replace(4, 4, le32(12));
  std::string riff_11 = riff(vp8l);
  riff_11.replace(4, 4, le32(11));
  std::string interframe = payload_of("small_1x1.webp");
  interframe[0] = static_cast<char>(interframe[0] | 1);
  const Case cases[] = {
      {"11 bytes", std::string(11, 'x'), truncated},
      {"not RIFF", std::string("RIFX") + std::string(4, '\0') + "WEBP", {WebpErrorKind::NotWebp, {}}},
      {"RIFF size 7", riff_size_7, {WebpErrorKind::Container, "RIFF size"}},
      {"RIFF size 12, 19 bytes", riff_12_short, truncated},
      {"RIFF size 11", riff_11, truncated},
      {"first chunk ALPH", riff(alph + vp8), {WebpErrorKind::Container, "expected a VP8, VP8L or VP8X chunk"}},
      {"interframe", riff(chunk("VP8 ", interframe)), {WebpErrorKind::Unsupported, "VP8 interframes"}},
      {"odd chunk past the end", "RIFF" + le32(17) + "WEBPVP8L" + le32(5) + std::string("\x2f\0\0\0\0", 5),
       {WebpErrorKind::Container, "chunk past the RIFF chunk"}},
      {"VP8L after ALPH", riff(vp8x(0x10, 16, 16) + alph + vp8l), {WebpErrorKind::Container, "VP8L with an ALPH chunk"}},
      {"ALPH after the image", riff(vp8x(0x10, 1, 1) + vp8 + alph), {WebpErrorKind::Container, "ALPH after the image"}},
      {"ALPH, ALPH, VP8", riff(vp8x(0x10, 1, 1) + alph + alph + vp8),
       {WebpErrorKind::Container, "frame without image data"}},
      {"VP8, EXIF, VP8", riff(vp8x(0, 1, 1) + vp8 + chunk("EXIF", "ab") + vp8),
       {WebpErrorKind::Container, "a second image"}},
      {"reserved flags", riff(vp8x(0x01, 1, 1) + vp8), {WebpErrorKind::Container, "reserved VP8X flags"}},
      {"canvas size differs", riff(vp8x(0, 2, 1) + vp8), {WebpErrorKind::Container, "canvas and image sizes differ"}},
      {"no image", riff(vp8x(0, 1, 1) + chunk("EXIF", "ab")), {WebpErrorKind::Container, "no image"}},
      {"second VP8X", riff(vp8x(0, 1, 1) + vp8x(0, 1, 1)), {WebpErrorKind::Container, "a second VP8X chunk"}},
      {"ANMF before ANIM", riff(vp8x(0x02, 16, 16) + anmf(0, 0, 16, 16, vp8l)),
       {WebpErrorKind::Container, "ANMF before ANIM"}},
      {"image outside a frame", riff(vp8x(0x02, 16, 16) + kAnim + vp8l),
       {WebpErrorKind::Container, "image data outside a frame"}},
      {"no frames", riff(vp8x(0x02, 16, 16) + kAnim + anmf(0, 0, 16, 16, chunk("XYZW", "ab"))),
       {WebpErrorKind::Container, "no frames"}},
      {"frame outside the canvas", riff(vp8x(0x02, 16, 16) + kAnim + anmf(2, 0, 14, 16, vp8l)),
       {WebpErrorKind::Container, "frame outside the canvas"}},
      {"ANIM without the flag", riff(vp8x(0, 16, 16) + kAnim + anmf(0, 0, 16, 16, vp8l)),
       {WebpErrorKind::Container, "no image"}},
      {"trailing 3 bytes", riff(vp8 + "abc"), truncated},
      {"canvas too wide", riff(vp8x(0x02, 16385, 1) + kAnim + anmf(0, 0, 1, 1, vp8)),
       {WebpErrorKind::Budget, "dimensions"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.bytes), c.error) << webp_error_display(error_of(c.bytes));
  }
}

TEST(WebpContainer, ChunkBudgetCountsSkippedChunks) {
  const std::string vp8 = chunk("VP8 ", payload_of("small_1x1.webp"));
  std::string many;
  for (int i = 0; i < 10; ++i) many += chunk("XYZW", "");
  WebpLimits limits = test::test_limits();
  limits.chunks = 10;
  EXPECT_EQ(error_of(riff(vp8x(0, 1, 1) + many + vp8), limits), (WebpError{WebpErrorKind::Budget, "chunks"}));
  limits.chunks = 11;
  EXPECT_TRUE(decode_webp(test::input_of(riff(vp8x(0, 1, 1) + many + vp8)), limits, 65536));
}

TEST(WebpContainer, BytesAfterTheRiffEndAreIgnoredAndAlphaNeedsTheFlag) {
  const std::string vp8 = chunk("VP8 ", payload_of("small_1x1.webp"));
  auto plain = test::decode_bytes(riff(vp8));
  ASSERT_TRUE(plain);
  auto trailing = test::decode_bytes(riff(vp8) + "garbage!");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(plain->rgba, trailing->rgba);
  // A raw ALPH plane of one byte: attached only with the alpha flag.
  const std::string alph = chunk("ALPH", std::string("\x00\x42", 2));
  auto without = test::decode_bytes(riff(vp8x(0, 1, 1) + alph + vp8));
  auto with = test::decode_bytes(riff(vp8x(0x10, 1, 1) + alph + vp8));
  ASSERT_TRUE(without);
  ASSERT_TRUE(with);
  EXPECT_EQ(without->rgba[3], 255);
  EXPECT_EQ(with->rgba[3], 0x42);
  EXPECT_EQ(error_of(riff(vp8x(0x10, 1, 1) + chunk("ALPH", std::string("\x00", 1)) + vp8)),
            (WebpError{WebpErrorKind::Alpha, "empty"}));
  EXPECT_EQ(error_of(riff(vp8x(0x10, 1, 1) + chunk("ALPH", std::string("\x20\x00", 2)) + vp8)),
            (WebpError{WebpErrorKind::Alpha, "header"}));
}

TEST(WebpDecoder, LimitsAndSteps) {
  WebpLimits limits = texture_webp_limits();
  auto big = decode_webp(test::input_of(read_file(test::test_data() / "bryce.webp")), limits, 65536);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), (WebpError{WebpErrorKind::Budget, "pixels"}));
  limits.input = 10;
  EXPECT_EQ(error_of(std::string(11, 'x'), limits), (WebpError{WebpErrorKind::Budget, "input"}));

  auto decoder = webp_decoder_new(test::input_of(read_file(test::test_data() / "lossless1.webp")), texture_webp_limits());
  ASSERT_TRUE(decoder);
  auto zero = webp_decode_step(*decoder, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, WebpErrorKind::InvalidBudget);
  auto again = webp_decode_step(*decoder, 65536);
  EXPECT_FALSE(again);  // the first error is kept

  auto unfinished = webp_decoder_new(test::input_of(read_file(test::test_data() / "test.webp")), texture_webp_limits());
  ASSERT_TRUE(unfinished);
  auto finish = webp_decoder_finish(std::move(*unfinished));
  ASSERT_FALSE(finish);
  EXPECT_EQ(finish.error().kind, WebpErrorKind::NotFinished);

  WebpLimits tight = texture_webp_limits();
  tight.working = 1000;
  EXPECT_EQ(error_of(read_file(test::test_data() / "test.webp"), tight), (WebpError{WebpErrorKind::Budget, "working"}));
}

// An animation: the first frame (decoded by the peer from `webpmux -get frame 1`) placed at its
// offset on a transparent canvas; the later frames are never shown.
TEST(WebpAnimation, FirstFrameIsPlacedOnTheCanvas) {
  moltravine::test::TempDir dir;
  const std::string images = moltravine::test::shared_dir() + "/testdata/images/";
  auto make = [&](const char* name, const std::string& options) {
    const auto out = dir / name;
    auto r = run_peer("cwebp -quiet " + options + " " + shell_quote(images + "coffee.png") + " -o " +
                      shell_quote(out.string()));
    EXPECT_EQ(r.status, 0);
    return out;
  };
  const auto lossy = make("a.webp", "-q 70 -crop 0 0 61 45");
  const auto lossless = make("b.webp", "-lossless -crop 100 100 33 29");
  struct Case {
    std::string frames;
    std::uint32_t x, y;
  };
  const Case cases[] = {
      {"-frame " + shell_quote(lossy.string()) + " +100+10+6 -frame " + shell_quote(lossless.string()) + " +100+0+0",
       10, 6},
      {"-frame " + shell_quote(lossless.string()) + " +50+40+12 -frame " + shell_quote(lossy.string()) + " +100+0+0",
       40, 12},
      {"-frame " + shell_quote(lossy.string()) + " +100+0+0 -frame " + shell_quote(lossless.string()) +
           " +100+4+4 -bgcolor 255,255,255,255",
       0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    const auto anim = dir / ("anim" + std::to_string(n) + ".webp");
    const auto first = dir / ("first" + std::to_string(n++) + ".webp");
    ASSERT_EQ(run_peer("webpmux " + c.frames + " -o " + shell_quote(anim.string()) + " >/dev/null").status, 0);
    ASSERT_EQ(run_peer("webpmux -get frame 1 " + shell_quote(anim.string()) + " -o " + shell_quote(first.string()) +
                       " >/dev/null")
                  .status,
              0);
    const auto frame = dwebp(first);
    ASSERT_TRUE(frame.decoded);
    const std::string bytes = read_file(anim);
    auto ours = test::decode_bytes(bytes);
    ASSERT_TRUE(ours) << webp_error_display(ours.error());
    const std::uint32_t cw = 1 + (static_cast<std::uint8_t>(bytes[24]) | (static_cast<std::uint8_t>(bytes[25]) << 8));
    const std::uint32_t ch = 1 + (static_cast<std::uint8_t>(bytes[27]) | (static_cast<std::uint8_t>(bytes[28]) << 8));
    ASSERT_EQ(ours->width, cw);
    ASSERT_EQ(ours->height, ch);
    std::vector<std::uint8_t> expected(std::size_t(cw) * ch * 4, 0);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
      std::copy_n(frame.rgba.begin() + std::ptrdiff_t(y) * frame.width * 4, frame.width * 4,
                  expected.begin() + (std::ptrdiff_t(y + c.y) * cw + c.x) * 4);
    }
    EXPECT_EQ(ours->rgba, expected);
    for (std::uint64_t units : {1ull, 333ull}) {
      auto stepped = test::decode_bytes(bytes, units);
      ASSERT_TRUE(stepped);
      EXPECT_EQ(stepped->rgba, expected) << units;
    }
  }
}

}  // namespace
}  // namespace moltravine::webp
