// WebM files made by ffmpeg and mkvmerge: our demuxer's track and frame lists against what
// ffprobe reports for the same files, the video check's verdicts, and damaged files.

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "support/peer.hpp"
#include "video/video_check.hpp"
#include "video/internal/webm.hpp"

namespace moltravine::test {
namespace {

using video::VideoCandidate;

struct Made {
  std::string name;
  std::string ffmpeg_args;  // codec options
  std::string extension;
  bool remux_with_lacing;
};

std::filesystem::path make_video(const TempDir& dir, const Made& m) {
  auto out = dir / (m.name + m.extension);
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=1 "
                    "-f lavfi -i sine=frequency=440:duration=1 " +
                    m.ffmpeg_args + " " + shell_quote(out.string());
  EXPECT_EQ(run_peer(cmd).status, 0) << cmd;
  if (m.remux_with_lacing) {
    auto laced = dir / (m.name + "-laced" + m.extension);
    EXPECT_LE(run_peer("mkvmerge -q -o " + shell_quote(laced.string()) + " " + shell_quote(out.string())).status, 1);
    return laced;
  }
  return out;
}

struct Packet {
  int stream = 0;
  int64_t pts = 0;
  uint64_t size = 0;
  bool key = false;
};

std::vector<Packet> ffprobe_packets(const std::filesystem::path& file) {
  auto r = run_peer("ffprobe -v error -show_entries packet=stream_index,pts,size,flags -of csv=p=0 " +
                    shell_quote(file.string()));
  EXPECT_EQ(r.status, 0);
  std::vector<Packet> out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    Packet p;
    char flags[8] = {};
    if (std::sscanf(line.c_str(), "%d,%ld,%lu,%7s", &p.stream, &p.pts, &p.size, flags) == 4) {
      p.key = flags[0] == 'K';
      out.push_back(p);
    }
  }
  return out;
}

std::map<int, std::string> ffprobe_codecs(const std::filesystem::path& file) {
  auto r = run_peer("ffprobe -v error -show_entries stream=index,codec_type -of csv=p=0 " + shell_quote(file.string()));
  std::map<int, std::string> out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    auto comma = line.find(',');
    if (comma != std::string::npos) out[std::stoi(line.substr(0, comma))] = line.substr(comma + 1);
  }
  return out;
}

std::vector<uint8_t> bytes_of(const std::filesystem::path& p) {
  std::string s = read_file(p);
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(WebmInterop, FramesMatchFfprobe) {
  TempDir dir;
  const Made made[] = {
      {"vp8-opus", "-c:v libvpx -deadline realtime -cpu-used 8 -c:a libopus", ".webm", false},
      {"vp9-vorbis", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -pix_fmt yuv420p -c:a libvorbis", ".webm", false},
      {"vp9-opus", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -pix_fmt yuv420p -c:a libopus", ".webm", true},
      {"vp8-aac", "-c:v libvpx -deadline realtime -cpu-used 8 -c:a aac", ".mkv", false},
  };
  for (const auto& m : made) {
    auto file = make_video(dir, m);
    auto bytes = std::make_shared<const std::vector<uint8_t>>(bytes_of(file));
    auto demuxed = video::demux_webm(bytes, bytes->size(), video::VideoLimits{});
    ASSERT_TRUE(demuxed) << m.name << ": " << video::video_error_text(demuxed.error());
    auto probe = video::probe_webm(*bytes);
    ASSERT_TRUE(probe) << m.name;
    EXPECT_EQ(probe->doc_type, m.extension == ".mkv" ? "matroska" : "webm") << m.name;
    auto codecs = ffprobe_codecs(file);
    ASSERT_TRUE(demuxed->video && demuxed->audio) << m.name;
    auto packets = ffprobe_packets(file);
    std::vector<Packet> video_packets, audio_packets;
    for (const auto& p : packets) (codecs[p.stream] == "video" ? video_packets : audio_packets).push_back(p);
    ASSERT_EQ(demuxed->video_frames.size(), video_packets.size()) << m.name;
    for (size_t i = 0; i < video_packets.size(); ++i) {
      const auto& f = demuxed->video_frames[i];
      EXPECT_EQ(f.end - f.start, video_packets[i].size) << m.name << " video " << i;
      EXPECT_EQ(f.key, video_packets[i].key) << m.name << " video " << i;
      EXPECT_EQ(f.time_ns / 1000000, video_packets[i].pts) << m.name << " video " << i;
    }
    ASSERT_EQ(demuxed->audio_frames.size(), audio_packets.size()) << m.name;
    for (size_t i = 0; i < audio_packets.size(); ++i) {
      const auto& f = demuxed->audio_frames[i];
      EXPECT_EQ(f.end - f.start, audio_packets[i].size) << m.name << " audio " << i;
      // Laced frames share their block's time here; ffprobe spreads them by duration.
      if (!m.remux_with_lacing) {
        // ffprobe shows audio times less the track's codec delay, rounded down to milliseconds.
        int64_t shown = f.time_ns - static_cast<int64_t>(demuxed->audio->codec_delay);
        int64_t ms = shown >= 0 ? shown / 1000000 : -((-shown + 999999) / 1000000);
        EXPECT_EQ(ms, audio_packets[i].pts) << m.name << " audio " << i;
      }
    }
    if (m.name == "vp9-vorbis") {
      const auto& first = demuxed->video_frames.front();
      auto size = video::vp9_keyframe_size(std::span(bytes->data() + first.start, first.end - first.start));
      ASSERT_TRUE(size);
      EXPECT_EQ(size->width, 64u);
      EXPECT_EQ(size->height, 48u);
    }
  }
}

TEST(WebmInterop, VideoCheckVerdicts) {
  TempDir dir;
  auto vp8 = make_video(dir, {"a-vp8", "-c:v libvpx -deadline realtime -cpu-used 8 -c:a libopus", ".webm", false});
  auto vp9 = make_video(dir, {"b-vp9", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -pix_fmt yuv420p -c:a libopus", ".webm", false});
  auto vp9_444 = make_video(dir, {"c-vp9-444", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -pix_fmt yuv444p -c:a libopus", ".webm", false});
  auto aac = make_video(dir, {"d-aac", "-c:v libvpx -deadline realtime -cpu-used 8 -c:a aac", ".mkv", false});
  std::filesystem::copy_file(aac, dir / "d-aac.webm");
  write_file(dir / "e-empty.webm", "");
  write_file(dir / "f-audio.webm", "");
  run_peer("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1 -c:a libopus " + shell_quote((dir / "f-audio.webm").string()));
  const std::string hint = std::string(video::kVideoConversionHint);
  auto reader = [&](std::string_view path) -> std::expected<std::vector<uint8_t>, std::string> {
    return bytes_of(dir / std::string(path));
  };
  const video::ShowUntrusted show = [](std::string_view text) { return std::string(text); };
  auto check = [&](std::string name, std::optional<uint32_t> minor) {
    auto r = video::check_video_files({VideoCandidate{name, std::filesystem::file_size(dir / name)}}, minor, reader, show);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(check("a-vp8.webm", 46), "ok");
  EXPECT_EQ(check("b-vp9.webm", 55), "ok");
  EXPECT_EQ(check("b-vp9.webm", 50), "b-vp9.webm: its video is V_VP9, and VideoTexture plays VP8; " + hint);
  EXPECT_EQ(check("c-vp9-444.webm", 55),
            "c-vp9-444.webm: VideoTexture plays VP9 of profile 0 (8 bits, 4:2:0: -pix_fmt yuv420p), starting with a key "
            "frame; " + hint);
  EXPECT_EQ(check("d-aac.webm", 55), "d-aac.webm: its sound is A_AAC, and VideoTexture plays Opus or Vorbis; " + hint);
  EXPECT_EQ(check("e-empty.webm", 55), "e-empty.webm: not a WebM file the runtime plays (malformed WebM: no EBML header); " + hint);
  EXPECT_EQ(check("e-empty.webm", 45), "ok");
  EXPECT_EQ(check("e-empty.webm", std::nullopt), "ok");
  EXPECT_EQ(check("f-audio.webm", 55), "f-audio.webm: a video file needs a video track");
  // Only the first bad file in order is reported; paths that are not .webm are not read.
  auto r = video::check_video_files({{"c-vp9-444.webm", 1}, {"e-empty.webm", 0}, {"z.png", 1}}, 55, reader, show);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("c-vp9-444.webm: ")) << r.error();
  // A file over the demuxer's limit is refused from its size, without being read.
  int reads = 0;
  auto counting = [&](std::string_view) -> std::expected<std::vector<uint8_t>, std::string> {
    ++reads;
    return std::vector<uint8_t>{};
  };
  auto huge = video::check_video_files({{"big.WEBM", 536870913}}, 55, counting, show);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "big.WEBM: malformed WebM: the file is larger than allowed; " + hint);
  EXPECT_EQ(reads, 0);
  // A read failure is passed on as it is.
  auto failing = [](std::string_view) -> std::expected<std::vector<uint8_t>, std::string> {
    return std::unexpected(std::string("x.webm: the file could not be read"));
  };
  EXPECT_EQ(video::check_video_files({{"x.webm", 3}}, 55, failing, show).error(), "x.webm: the file could not be read");
}

TEST(WebmInterop, DamagedFilesNeverCrash) {
  TempDir dir;
  auto file = make_video(dir, {"v", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -pix_fmt yuv420p -c:a libopus", ".webm", true});
  auto original = bytes_of(file);
  std::mt19937 rng(3);
  for (size_t cut = 0; cut < original.size(); cut += 1 + original.size() / 300) {
    std::vector<uint8_t> truncated(original.begin(), original.begin() + static_cast<long>(cut));
    (void)video::probe_webm(truncated);
    auto shared = std::make_shared<const std::vector<uint8_t>>(truncated);
    auto r = video::demux_webm(shared, shared->size(), video::VideoLimits{});
    if (r) {
      for (const auto& f : r->video_frames) ASSERT_LE(f.end, shared->size());
    }
  }
  for (int i = 0; i < 400; ++i) {
    auto flipped = original;
    for (int k = 0; k < 3; ++k) flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    (void)video::probe_webm(flipped);
    auto shared = std::make_shared<const std::vector<uint8_t>>(flipped);
    video::VideoLimits tight;
    tight.max_frames = 64;
    auto r = video::demux_webm(shared, shared->size(), tight);
    if (r) {
      EXPECT_LE(r->video_frames.size() + r->audio_frames.size(), 64u);
      for (const auto& f : r->audio_frames) ASSERT_LE(f.end, shared->size());
    }
  }
}

}  // namespace
}  // namespace moltravine::test
