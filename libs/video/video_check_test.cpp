// Which videos the runtime refuses, and how the refusal shows what came from the game.
#include "video/video_check.hpp"

#include <gtest/gtest.h>

namespace moltravine::video {
namespace {

using Bytes = std::vector<uint8_t>;

// An element with a one-byte size (every payload here is shorter than 127 bytes).
Bytes element(std::initializer_list<uint8_t> id, const Bytes& data) {
  Bytes out(id);
  out.push_back(static_cast<uint8_t>(0x80 | data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A WebM with a video track of `video_codec` and, when given, an audio track of `audio_codec`.
Bytes webm(std::string_view video_codec, std::string_view audio_codec = {}) {
  Bytes tracks = element({0xAE}, cat({element({0xD7}, {1}), element({0x83}, {1}), element({0x86}, text(video_codec))}));
  if (!audio_codec.empty()) {
    tracks = cat({tracks, element({0xAE}, cat({element({0xD7}, {2}), element({0x83}, {2}),
                                               element({0x86}, text(audio_codec))}))});
  }
  return cat({element({0x1A, 0x45, 0xDF, 0xA3}, element({0x42, 0x82}, text("webm"))),
              element({0x18, 0x53, 0x80, 0x67}, element({0x16, 0x54, 0xAE, 0x6B}, tracks))});
}

// Every text from the game (the path, codec names read from the file) reaches a message through
// the caller's `show`, and the file is read by its own path.
TEST(VideoCheck, RefusalsShowTheFileAndCodecsThroughTheCallersDisplay) {
  const std::string hint(kVideoConversionHint);
  const ShowUntrusted show = [](std::string_view text) { return "<" + std::string(text) + ">"; };
  struct Case {
    Bytes file;
    std::string message;
  };
  const Case cases[] = {
      {webm("V_VP8"), "ok"},
      {webm("V_VP8", "A_OPUS"), "ok"},
      {webm("V_MPEG4/ISO/AVC"), "<v\u202E.webm>: its video is <V_MPEG4/ISO/AVC>, and VideoTexture plays VP8 and VP9; " + hint},
      {webm("V_X\nWeb package: done\r"),
       "<v\u202E.webm>: its video is <V_X\nWeb package: done\r>, and VideoTexture plays VP8 and VP9; " + hint},
      {webm("V_VP8", "A_\x1b[2K"), "<v\u202E.webm>: its sound is <A_\x1b[2K>, and VideoTexture plays Opus or Vorbis; " + hint},
      {webm("V_VP8", "A_AAC"), "<v\u202E.webm>: its sound is <A_AAC>, and VideoTexture plays Opus or Vorbis; " + hint},
      {Bytes{1, 2, 3}, "<v\u202E.webm>: not a WebM file the runtime plays (malformed WebM: an element ID); " + hint},
  };
  const std::string path = "v\u202E.webm";
  for (const Case& c : cases) {
    const ReadPackageFile read = [&](std::string_view name) -> std::expected<std::vector<uint8_t>, std::string> {
      if (name != path) return std::unexpected(std::string("no such file"));
      return c.file;
    };
    const auto r = check_video_files({{path, c.file.size()}}, 58, read, show);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.message);
  }
}

}  // namespace
}  // namespace moltravine::video
