// The WebM probe and demuxer on any bytes, under the program's video limits: a file or a
// malformed-file error. Every frame and cue the demuxer hands out lies within the bytes it read.
#include "fuzz_support.hpp"
#include "video/internal/webm.hpp"

using namespace moltravine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint8_t cut = in.byte();
  const auto bytes = in.rest();
  if (auto probe = video::probe_webm(bytes)) {
    // The probe reads at most 256 bytes of a codec name; a byte that is not UTF-8 becomes U+FFFD.
    for (const auto& track : probe->tracks) FUZZ_CHECK(track.codec_id.size() <= 3 * 256);
  } else {
    (void)video::video_error_text(probe.error());
  }
  auto file = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  // Demuxing a prefix is how a file is read before it is complete.
  const uint64_t length = cut < 128 ? bytes.size() : bytes.size() * (cut - 128) / 128;
  const video::VideoLimits limits;
  auto demuxed = video::demux_webm(file, length, limits);
  if (!demuxed) {
    (void)video::video_error_text(demuxed.error());
    return 0;
  }
  for (const auto* frames : {&demuxed->video_frames, &demuxed->audio_frames}) {
    FUZZ_CHECK(frames->size() <= limits.max_frames);
    for (const auto& f : *frames) FUZZ_CHECK(f.start <= f.end && f.end <= length);
  }
  FUZZ_CHECK(demuxed->cues.size() <= limits.max_cues);
  if (demuxed->audio) FUZZ_CHECK(demuxed->audio->codec_private.size() <= limits.max_codec_private_bytes);
  return 0;
}
