#pragma once
// WebM (Matroska) reading: a probe of the document type and tracks, a demuxer into frame ranges,
// and the VP9 key-frame size. Nothing here decodes video or audio.
//
// The walk is flat: masters are entered and never closed, so an element belongs to the most
// recent TrackEntry, CuePoint or BlockGroup before it. Master sizes are not checked (a master may
// claim more than the file holds, or an unknown size); every other element must have a known size
// and end within the file. The demuxer enforces `VideoLimits`; the probe enforces only its
// `max_tracks`, so a file of repeated elements costs the probe constant memory per element.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"

namespace moltravine::video {

struct VideoLimits {
  uint64_t max_file_bytes = 536870912;
  uint64_t max_frames = 2097152;
  uint64_t max_tracks = 64;
  uint64_t max_codec_private_bytes = 1048576;
  uint64_t max_cues = 1048576;
};

// The variants, in order: a frame size video does not take, a pixel buffer of the wrong length,
// a malformed file (with one of the fixed reasons), and VP8/VP9 decoding failures. Only
// `Malformed` is produced by this library; the others belong to decoding.
struct FrameSize {
  uint32_t width = 0, height = 0;
};
struct PixelLength {
  uint64_t got = 0, expected = 0;
};
struct Malformed {
  std::string_view reason;
};
struct Vp8Error {
  std::string message;
};
struct Vp9Error {
  std::string message;
};
using VideoError = std::variant<FrameSize, PixelLength, Malformed, Vp8Error, Vp9Error>;

// "malformed WebM: an element ID" and the like.
std::string video_error_text(const VideoError& error);

struct WebmProbeTrack {
  uint64_t number = 0;
  uint64_t type = 0;  // 1 video, 2 audio, 0 absent
  std::string codec_id;
  uint32_t pixel_width = 0, pixel_height = 0, channels = 0;
  double sampling_frequency = 0;
};

struct WebmProbe {
  std::string doc_type;
  std::vector<WebmProbeTrack> tracks;
};

struct WebmVideoTrack {
  std::optional<uint64_t> default_duration;
  std::string codec_id;
  uint64_t number = 0;
  uint32_t pixel_width = 0, pixel_height = 0;
  uint8_t matrix_coefficients = 2, range = 0, transfer_characteristics = 2, primaries = 2;
};

struct WebmAudioTrack {
  std::string codec_id;
  std::vector<uint8_t> codec_private;
  uint64_t number = 0;
  double sampling_frequency = 0;
  uint64_t codec_delay = 0, seek_pre_roll = 0;
  uint8_t channels = 0;
};

struct WebmFrame {
  int64_t time_ns = 0;
  uint64_t start = 0, end = 0;  // byte range of the frame's data in the file
  bool key = false;
};

struct WebmCue {
  uint64_t time_ns = 0;
  uint64_t cluster_position = 0;
  uint64_t relative_position = 0;
};

struct WebmFile {
  std::optional<uint64_t> duration_ns;
  std::optional<WebmVideoTrack> video;
  std::string doc_type;
  std::vector<WebmFrame> video_frames, audio_frames;
  std::vector<WebmCue> cues;
  std::optional<WebmAudioTrack> audio;
  base::SharedBytes file;  // frame offsets index into it
};

std::expected<WebmProbe, VideoError> probe_webm(std::span<const uint8_t> bytes);

// Demuxes the first `length` bytes of `file` (at most its size).
std::expected<WebmFile, VideoError> demux_webm(base::SharedBytes file, uint64_t length, const VideoLimits& limits);

struct EbmlVint {
  uint64_t value = 0;
  bool all_ones = false;
  size_t length = 0;
};

// A variable-length integer at the start of `bytes`; none when there is no byte, the first byte
// is 0, or the coded length runs past the bytes.
std::optional<EbmlVint> read_ebml_vint(std::span<const uint8_t> bytes);

// The bytes up to the first NUL, at most `max_bytes` (64 for the demuxer, 256 for the probe), as
// UTF-8 with each maximal ill-formed subpart replaced by one U+FFFD.
std::string read_ebml_string(std::span<const uint8_t> data, size_t max_bytes = 64);

struct FrameRange {
  uint64_t start = 0, end = 0;
};

// Cuts a block payload (starting at file offset `offset`) into its frames by the lacing the
// block's flags name. Fails (none) on any lace header that does not fit the payload.
std::optional<std::vector<FrameRange>> split_laced_block(std::span<const uint8_t> payload, uint64_t offset, uint8_t flags);

struct FrameDimensions {
  uint32_t width = 0, height = 0;
};

// The size of a VP9 profile-0 key frame (8 bits, 4:2:0, not RGB); none for any other frame.
std::optional<FrameDimensions> vp9_keyframe_size(std::span<const uint8_t> frame);

}  // namespace moltravine::video
