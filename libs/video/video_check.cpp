#include "video/video_check.hpp"

#include <memory>

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "video/internal/webm.hpp"

namespace moltravine::video {
namespace {

bool is_webm_path(std::string_view path) {
  return base::ends_with_ascii_nocase(path, ".webm");
}

std::expected<void, std::string> check_one(const VideoCandidate& file, uint32_t minor, const ReadPackageFile& read,
                                           const ShowUntrusted& show) {
  const VideoLimits limits;
  const std::string path = show(file.path);
  // Refused from the file map's size: reading a file this large only to refuse it would cost
  // memory and time for nothing.
  if (file.size > limits.max_file_bytes)
    return std::unexpected(base::format("{}: {}; {}", path, video_error_text(Malformed{"the file is larger than allowed"}),
                                        kVideoConversionHint));
  auto bytes = read(file.path);
  if (!bytes) return std::unexpected(bytes.error());
  auto probe = probe_webm(*bytes);
  if (!probe)
    return std::unexpected(base::format("{}: not a WebM file the runtime plays ({}); {}", path,
                                        video_error_text(probe.error()), kVideoConversionHint));
  const WebmProbeTrack* video = nullptr;
  const WebmProbeTrack* audio = nullptr;
  for (const auto& t : probe->tracks) {
    if (t.type == 1 && !video) video = &t;
    if (t.type == 2 && !audio) audio = &t;
  }
  if (!video) return std::unexpected(base::format("{}: a video file needs a video track", path));
  if (video->codec_id == "V_VP9" && minor >= 55) {
    uint64_t length = bytes->size();
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
    auto demuxed = demux_webm(shared, length, limits);
    if (!demuxed)
      return std::unexpected(base::format("{}: {}; {}", path, video_error_text(demuxed.error()), kVideoConversionHint));
    bool playable = false;
    if (!demuxed->video_frames.empty()) {
      const WebmFrame& first = demuxed->video_frames.front();
      std::span<const uint8_t> frame(shared->data() + first.start, first.end - first.start);
      playable = vp9_keyframe_size(frame).has_value();
    }
    if (!playable)
      return std::unexpected(base::format(
          "{}: VideoTexture plays VP9 of profile 0 (8 bits, 4:2:0: -pix_fmt yuv420p), starting with a key frame; {}", path,
          kVideoConversionHint));
  } else if (video->codec_id != "V_VP8") {
    return std::unexpected(base::format("{}: its video is {}, and VideoTexture plays {}; {}", path, show(video->codec_id),
                                        minor >= 55 ? "VP8 and VP9" : "VP8", kVideoConversionHint));
  }
  if (audio && audio->codec_id != "A_OPUS" && audio->codec_id != "A_VORBIS")
    return std::unexpected(base::format("{}: its sound is {}, and VideoTexture plays Opus or Vorbis; {}", path,
                                        show(audio->codec_id), kVideoConversionHint));
  return {};
}

}  // namespace

std::expected<void, std::string> check_video_files(const std::vector<VideoCandidate>& files,
                                                   std::optional<uint32_t> engine_minor, const ReadPackageFile& read,
                                                   const ShowUntrusted& show) {
  if (!engine_minor || *engine_minor < 46) return {};
  for (const auto& file : files) {
    if (!is_webm_path(file.path)) continue;
    if (auto r = check_one(file, *engine_minor, read, show); !r) return r;
  }
  return {};
}

}  // namespace moltravine::video
