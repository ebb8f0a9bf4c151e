#include "video/internal/webm.hpp"

#include <cmath>
#include <cstring>

#include "base/bytes.hpp"
#include "base/endian.hpp"
#include "base/format.hpp"
#include "base/utf8.hpp"

namespace moltravine::video {
namespace {

constexpr uint32_t kEbml = 0x1A45DFA3, kSegment = 0x18538067, kInfo = 0x1549A966, kTracks = 0x1654AE6B,
                   kTrackEntry = 0xAE, kVideo = 0xE0, kAudio = 0xE1, kColour = 0x55B0, kCluster = 0x1F43B675,
                   kBlockGroup = 0xA0, kCues = 0x1C53BB6B, kCuePoint = 0xBB, kCueTrackPositions = 0xB7;
constexpr uint32_t kDocType = 0x4282, kTimecodeScale = 0x2AD7B1, kDuration = 0x4489, kTimecode = 0xE7,
                   kTrackType = 0x83, kTrackNumber = 0xD7, kCodecId = 0x86, kCodecPrivate = 0x63A2,
                   kDefaultDuration = 0x23E383, kPixelWidth = 0xB0, kPixelHeight = 0xBA, kChannels = 0x9F,
                   kSamplingFrequency = 0xB5, kCodecDelay = 0x56AA, kSeekPreRoll = 0x56BB,
                   kMatrixCoefficients = 0x55B1, kRange = 0x55B9, kTransfer = 0x55BA, kPrimaries = 0x55BB,
                   kBlock = 0xA1, kSimpleBlock = 0xA3, kReferenceBlock = 0xFB, kCueTime = 0xB3,
                   kCueClusterPosition = 0xF1, kCueRelativePosition = 0xF7;

std::unexpected<VideoError> malformed(std::string_view reason) { return std::unexpected(VideoError(Malformed{reason})); }

struct Element {
  uint32_t id = 0;
  uint64_t data_start = 0;
  uint64_t size = 0;
  bool unknown_size = false;
};

// Reads the element header at `pos`; the data is not checked against the file here.
std::expected<Element, VideoError> read_header(std::span<const uint8_t> file, uint64_t pos) {
  if (file[pos] < 0x10) return malformed("an element ID");
  size_t id_length = static_cast<size_t>(std::countl_zero(static_cast<uint8_t>(file[pos]))) + 1;
  if (pos + id_length > file.size()) return malformed("an element ID");
  Element e;
  for (size_t i = 0; i < id_length; ++i) e.id = (e.id << 8) | file[pos + i];
  auto size = read_ebml_vint(file.subspan(pos + id_length));
  if (!size) return malformed("an element size");
  e.size = size->value;
  e.unknown_size = size->all_ones;
  e.data_start = pos + id_length + size->length;
  return e;
}

std::expected<uint64_t, VideoError> read_unsigned(std::span<const uint8_t> data) {
  if (data.size() > 8) return malformed("an integer longer than 8 bytes");
  uint64_t v = 0;
  for (uint8_t b : data) v = (v << 8) | b;
  return v;
}

std::expected<double, VideoError> read_float(std::span<const uint8_t> data) {
  if (data.empty()) return 0.0;
  auto bits = read_unsigned(data);
  if (data.size() == 4) {
    float f;
    uint32_t b = static_cast<uint32_t>(*bits);
    std::memcpy(&f, &b, 4);
    return static_cast<double>(f);
  }
  if (data.size() == 8) {
    double d;
    std::memcpy(&d, &*bits, 8);
    return d;
  }
  return malformed("a float of neither 4 nor 8 bytes");
}

// Walks every element of the file in order. `is_master` says which IDs are entered; `leaf` is
// called with each other element's ID and data and may fail; `enter` is called for masters.
template <typename IsMaster, typename Enter, typename Leaf>
std::expected<void, VideoError> walk(std::span<const uint8_t> file, IsMaster is_master, Enter enter, Leaf leaf) {
  if (file.empty()) return malformed("no EBML header");
  uint64_t pos = 0;
  bool first = true;
  while (pos < file.size()) {
    auto e = read_header(file, pos);
    if (!e) return std::unexpected(e.error());
    if (first && e->id != kEbml) return malformed("no EBML header");
    first = false;
    if (is_master(e->id)) {
      if (auto r = enter(e->id); !r) return r;
      pos = e->data_start;
      continue;
    }
    if (e->unknown_size) return malformed("an unknown size outside a master");
    if (e->data_start > file.size() || e->size > file.size() - e->data_start)
      return malformed("an element past the end of the file");
    if (auto r = leaf(e->id, file.subspan(e->data_start, e->size), e->data_start); !r) return r;
    pos = e->data_start + e->size;
  }
  return {};
}

bool doc_type_accepted(std::string_view doc_type) { return doc_type == "webm" || doc_type == "matroska"; }

uint64_t saturating_mul(uint64_t a, uint64_t b, uint64_t max) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > max ? max : static_cast<uint64_t>(p);
}

}  // namespace

std::string video_error_text(const VideoError& error) {
  struct {
    std::string operator()(const FrameSize& e) const {
      return base::format("a {}x{} frame is outside the sizes video takes", e.width, e.height);
    }
    std::string operator()(const PixelLength& e) const {
      return base::format("the frame has {} bytes of pixels, not {}", e.got, e.expected);
    }
    std::string operator()(const Malformed& e) const { return base::format("malformed WebM: {}", e.reason); }
    std::string operator()(const Vp8Error& e) const { return base::format("the VP8 frame could not be decoded: {}", e.message); }
    std::string operator()(const Vp9Error& e) const { return base::format("the VP9 frame could not be decoded: {}", e.message); }
  } visitor;
  return std::visit(visitor, error);
}

std::optional<EbmlVint> read_ebml_vint(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes[0] == 0) return std::nullopt;
  size_t length = static_cast<size_t>(std::countl_zero(bytes[0])) + 1;
  if (length > bytes.size()) return std::nullopt;
  uint64_t value = bytes[0] & (0xFFu >> length);
  for (size_t i = 1; i < length; ++i) value = (value << 8) | bytes[i];
  uint64_t all_ones = (uint64_t{1} << (7 * length)) - 1;
  return EbmlVint{value, value == all_ones, length};
}

std::string read_ebml_string(std::span<const uint8_t> data, size_t max_bytes) {
  size_t n = 0;
  while (n < data.size() && n < max_bytes && data[n] != 0) ++n;
  return base::lossy_utf8(base::as_text(data.first(n)));
}

std::optional<std::vector<FrameRange>> split_laced_block(std::span<const uint8_t> payload, uint64_t offset,
                                                         uint8_t flags) {
  std::vector<FrameRange> frames;
  unsigned lacing = (flags & 6) / 2;
  if (lacing == 0) {
    frames.push_back({offset, offset + payload.size()});
    return frames;
  }
  if (payload.empty()) return std::nullopt;
  uint64_t count = uint64_t{payload[0]} + 1;
  size_t pos = 1;
  std::vector<uint64_t> sizes;
  if (count > 1) {
    if (lacing == 1) {
      for (uint64_t f = 0; f + 1 < count; ++f) {
        uint64_t size = 0;
        for (;;) {
          if (pos >= payload.size()) return std::nullopt;
          uint8_t b = payload[pos++];
          size += b;
          if (b != 255) break;
        }
        sizes.push_back(size);
      }
    } else if (lacing == 3) {
      auto first = read_ebml_vint(payload.subspan(pos));
      if (!first) return std::nullopt;
      pos += first->length;
      int64_t size = static_cast<int64_t>(first->value);
      if (first->value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      sizes.push_back(first->value);
      for (uint64_t f = 1; f + 1 < count; ++f) {
        auto d = read_ebml_vint(payload.subspan(pos));
        if (!d) return std::nullopt;
        pos += d->length;
        int64_t bias = (int64_t{1} << (7 * d->length - 1)) - 1;
        int64_t diff = static_cast<int64_t>(d->value) - bias;
        if (__builtin_add_overflow(size, diff, &size) || size < 0) return std::nullopt;
        sizes.push_back(static_cast<uint64_t>(size));
      }
    } else {
      uint64_t body = payload.size() - 1;
      if (body % count != 0) return std::nullopt;
      for (uint64_t f = 0; f + 1 < count; ++f) sizes.push_back(body / count);
    }
  }
  uint64_t at = pos;
  for (uint64_t size : sizes) {
    if (size > payload.size() - at) return std::nullopt;
    frames.push_back({offset + at, offset + at + size});
    at += size;
  }
  frames.push_back({offset + at, offset + payload.size()});
  return frames;
}

std::expected<WebmProbe, VideoError> probe_webm(std::span<const uint8_t> bytes) {
  WebmProbe probe;
  bool has_doc_type = false;
  auto is_master = [](uint32_t id) {
    switch (id) {
      case kEbml: case kSegment: case kInfo: case kTracks: case kTrackEntry: case kVideo: case kAudio:
      case kCluster: case kBlockGroup: return true;
      default: return false;
    }
  };
  // The demuxer's track limit bounds the probe too: a file of millions of empty TrackEntry
  // elements must not cost a stored track each.
  const uint64_t max_tracks = VideoLimits{}.max_tracks;
  auto enter = [&](uint32_t id) -> std::expected<void, VideoError> {
    if (id != kTrackEntry) return {};
    if (probe.tracks.size() >= max_tracks) return malformed("too many tracks");
    probe.tracks.emplace_back();
    return {};
  };
  auto leaf = [&](uint32_t id, std::span<const uint8_t> data, uint64_t) -> std::expected<void, VideoError> {
    auto clamp32 = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
    WebmProbeTrack* track = probe.tracks.empty() ? nullptr : &probe.tracks.back();
    switch (id) {
      case kDocType:
        probe.doc_type = read_ebml_string(data, 256);
        has_doc_type = true;
        return {};
      case kTimecodeScale:
      case kTimecode: {
        auto v = read_unsigned(data);
        if (!v) return std::unexpected(v.error());
        return {};
      }
      case kBlock:
      case kSimpleBlock: {
        auto track_number = read_ebml_vint(data);
        if (!track_number || track_number->all_ones) return malformed("a block's track");
        if (data.size() < track_number->length + 3) return malformed("a block's header");
        uint8_t flags = data[track_number->length + 2];
        if ((flags & 6) != 0 && data.size() < track_number->length + 4) return malformed("a laced block");
        return {};
      }
      default: break;
    }
    if (!track) return {};
    switch (id) {
      case kTrackType:
      case kTrackNumber:
      case kPixelWidth:
      case kPixelHeight:
      case kChannels: {
        auto v = read_unsigned(data);
        if (!v) return std::unexpected(v.error());
        if (id == kTrackType) track->type = *v;
        else if (id == kTrackNumber) track->number = *v;
        else if (id == kPixelWidth) track->pixel_width = clamp32(*v);
        else if (id == kPixelHeight) track->pixel_height = clamp32(*v);
        else track->channels = clamp32(*v);
        return {};
      }
      case kCodecId: track->codec_id = read_ebml_string(data, 256); return {};
      case kSamplingFrequency: {
        auto f = read_float(data);
        if (!f) return std::unexpected(f.error());
        track->sampling_frequency = *f;
        return {};
      }
      default: return {};
    }
  };
  if (auto r = walk(bytes, is_master, enter, leaf); !r) return std::unexpected(r.error());
  if (!has_doc_type || !doc_type_accepted(probe.doc_type)) return malformed("the document type is not webm");
  return probe;
}

namespace {

struct DemuxTrack {
  std::optional<uint64_t> default_duration;
  std::string codec_id;
  std::vector<uint8_t> codec_private;
  uint64_t number = 0, type = 0;
  double sampling_frequency = 0;
  uint64_t codec_delay = 0, seek_pre_roll = 0;
  uint32_t pixel_width = 0, pixel_height = 0;
  uint8_t matrix_coefficients = 2, range = 0, transfer_characteristics = 2, primaries = 2, channels = 0;
};

struct RawFrame {
  uint64_t track = 0;
  int64_t ticks = 0;
  uint64_t start = 0, end = 0;
  bool key = false;
};

bool is_demuxed_master(uint32_t id) {
  switch (id) {
    case kEbml: case kSegment: case kInfo: case kTracks: case kTrackEntry: case kVideo: case kAudio:
    case kColour: case kCluster: case kBlockGroup: case kCues: case kCuePoint: case kCueTrackPositions:
      return true;
    default: return false;
  }
}

constexpr uint64_t kTimecodeCap = uint64_t{1} << 50;

// What the demuxer gathers from the elements in file order, and what earlier elements set for
// later ones: the timecode scale, the cluster's and the cue point's time, the block group's
// first frame.
struct Demux {
  const VideoLimits& limits;
  std::vector<DemuxTrack> tracks{};
  std::vector<RawFrame> frames{};
  std::vector<WebmCue> cues{};
  uint64_t timecode_scale = 1000000;
  std::optional<uint64_t> duration_ns{};
  std::string doc_type{};
  bool has_doc_type = false;
  uint64_t cluster_time = 0, cue_time = 0;
  bool block_in_group = false;
  size_t group_first_frame = 0;
};

std::expected<void, VideoError> enter_master(Demux& demux, uint32_t id) {
  if (id == kTrackEntry) {
    if (demux.tracks.size() >= demux.limits.max_tracks) return malformed("too many tracks");
    demux.tracks.emplace_back();
  } else if (id == kBlockGroup) {
    demux.block_in_group = false;
  } else if (id == kCuePoint) {
    demux.cue_time = 0;
  }
  return {};
}

std::expected<void, VideoError> read_timecode_scale(Demux& demux, std::span<const uint8_t> data) {
  auto v = read_unsigned(data);
  if (!v) return std::unexpected(v.error());
  demux.timecode_scale = std::min<uint64_t>(*v, uint64_t{1} << 40);
  if (demux.timecode_scale == 0) demux.timecode_scale = 1;
  return {};
}

std::expected<void, VideoError> read_duration(Demux& demux, std::span<const uint8_t> data) {
  auto f = read_float(data);
  if (!f) return std::unexpected(f.error());
  if (!(std::isfinite(*f) && *f > 0)) {
    demux.duration_ns.reset();
  } else {
    double ns = *f * static_cast<double>(demux.timecode_scale);
    demux.duration_ns = ns >= 9223372036854775808.0 ? uint64_t{1} << 63 : static_cast<uint64_t>(ns);
  }
  return {};
}

// A cluster's Timecode or a cue point's CueTime.
std::expected<void, VideoError> read_time(Demux& demux, uint32_t id, std::span<const uint8_t> data) {
  auto v = read_unsigned(data);
  if (!v) return std::unexpected(v.error());
  (id == kTimecode ? demux.cluster_time : demux.cue_time) = std::min(*v, kTimecodeCap);
  return {};
}

std::expected<void, VideoError> add_cue(Demux& demux, std::span<const uint8_t> data) {
  auto v = read_unsigned(data);
  if (!v) return std::unexpected(v.error());
  if (demux.cues.size() >= demux.limits.max_cues) return malformed("too many cues");
  demux.cues.push_back({demux.cue_time, *v, 0});
  return {};
}

std::expected<void, VideoError> read_cue_relative_position(Demux& demux, std::span<const uint8_t> data) {
  auto v = read_unsigned(data);
  if (!v) return std::unexpected(v.error());
  if (!demux.cues.empty()) demux.cues.back().relative_position = *v;
  return {};
}

// The frames of a Block or SimpleBlock, at the cluster's time plus the block's own offset. A
// SimpleBlock says whether it is a key frame; a Block is one until its group names a reference.
std::expected<void, VideoError> add_block_frames(Demux& demux, uint32_t id, std::span<const uint8_t> data,
                                                 uint64_t data_offset) {
  auto track_number = read_ebml_vint(data);
  if (!track_number) return malformed("a block's track");
  if (data.size() < track_number->length + 3) return malformed("a block's header");
  size_t h = track_number->length;
  int16_t relative = static_cast<int16_t>(base::load_be16(data.data() + h));
  uint8_t flags = data[h + 2];
  auto laced = split_laced_block(data.subspan(h + 3), data_offset + h + 3, flags);
  if (!laced) return malformed("a laced block");
  if (demux.frames.size() + laced->size() > demux.limits.max_frames) return malformed("more frames than allowed");
  bool key = id == kSimpleBlock ? (flags & 0x80) != 0 : true;
  if (id == kBlock) {
    demux.block_in_group = true;
    demux.group_first_frame = demux.frames.size();
  }
  int64_t ticks = static_cast<int64_t>(demux.cluster_time) + relative;
  for (const auto& f : *laced) demux.frames.push_back({track_number->value, ticks, f.start, f.end, key});
  return {};
}

// A ReferenceBlock: the frames of the group's Block depend on another, so none is a key frame.
void clear_group_key_frames(Demux& demux) {
  if (!demux.block_in_group) return;
  for (size_t i = demux.group_first_frame; i < demux.frames.size(); ++i) demux.frames[i].key = false;
}

// The unsigned members of a track, clamped to what their fields hold.
void set_track_unsigned(DemuxTrack& t, uint32_t id, uint64_t value) {
  auto clamp_byte = [](uint64_t v) { return static_cast<uint8_t>(std::min<uint64_t>(v, 255)); };
  auto clamp_pixels = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 1048576)); };
  switch (id) {
    case kDefaultDuration: t.default_duration = value; break;
    case kTrackNumber: t.number = value; break;
    case kTrackType: t.type = value; break;
    case kCodecDelay: t.codec_delay = value; break;
    case kSeekPreRoll: t.seek_pre_roll = value; break;
    case kPixelWidth: t.pixel_width = clamp_pixels(value); break;
    case kPixelHeight: t.pixel_height = clamp_pixels(value); break;
    case kMatrixCoefficients: t.matrix_coefficients = clamp_byte(value); break;
    case kRange: t.range = clamp_byte(value); break;
    case kTransfer: t.transfer_characteristics = clamp_byte(value); break;
    case kPrimaries: t.primaries = clamp_byte(value); break;
    default: t.channels = clamp_byte(value); break;
  }
}

// An element of the TrackEntry being read (with its Video, Colour and Audio masters).
std::expected<void, VideoError> read_track_element(DemuxTrack& t, uint32_t id, std::span<const uint8_t> data,
                                                   const VideoLimits& limits) {
  switch (id) {
    case kCodecId: t.codec_id = read_ebml_string(data); return {};
    case kCodecPrivate:
      if (data.size() > limits.max_codec_private_bytes) return malformed("codec private data larger than allowed");
      t.codec_private.assign(data.begin(), data.end());
      return {};
    case kSamplingFrequency: {
      auto f = read_float(data);
      if (!f) return std::unexpected(f.error());
      t.sampling_frequency = *f;
      return {};
    }
    case kDefaultDuration: case kTrackNumber: case kTrackType: case kCodecDelay: case kSeekPreRoll:
    case kPixelWidth: case kPixelHeight: case kMatrixCoefficients: case kRange: case kTransfer:
    case kPrimaries: case kChannels: {
      auto v = read_unsigned(data);
      if (!v) return std::unexpected(v.error());
      set_track_unsigned(t, id, *v);
      return {};
    }
    default: return {};
  }
}

// One element that is not a master; elements the demuxer does not use are passed over.
std::expected<void, VideoError> read_element(Demux& demux, uint32_t id, std::span<const uint8_t> data,
                                             uint64_t data_offset) {
  switch (id) {
    case kTimecodeScale: return read_timecode_scale(demux, data);
    case kDuration: return read_duration(demux, data);
    case kDocType:
      demux.doc_type = read_ebml_string(data);
      demux.has_doc_type = true;
      return {};
    case kTimecode:
    case kCueTime: return read_time(demux, id, data);
    case kCueClusterPosition: return add_cue(demux, data);
    case kCueRelativePosition: return read_cue_relative_position(demux, data);
    case kBlock:
    case kSimpleBlock: return add_block_frames(demux, id, data, data_offset);
    case kReferenceBlock: clear_group_key_frames(demux); return {};
    default: break;
  }
  if (demux.tracks.empty()) return {};
  return read_track_element(demux.tracks.back(), id, data, demux.limits);
}

const DemuxTrack* first_track_of_type(const std::vector<DemuxTrack>& tracks, uint64_t type) {
  for (const auto& t : tracks)
    if (t.type == type) return &t;
  return nullptr;
}

// The first video and the first audio track, the frames of each at their times in nanoseconds
// (frames of other tracks dropped), and the cues at their times.
WebmFile demuxed_file(Demux& demux, base::SharedBytes file) {
  WebmFile out;
  out.duration_ns = demux.duration_ns;
  out.doc_type = demux.doc_type;
  out.cues = std::move(demux.cues);
  const DemuxTrack* video = first_track_of_type(demux.tracks, 1);
  const DemuxTrack* audio = first_track_of_type(demux.tracks, 2);
  if (video) {
    out.video = WebmVideoTrack{video->default_duration, video->codec_id,        video->number,
                               video->pixel_width,      video->pixel_height,    video->matrix_coefficients,
                               video->range,            video->transfer_characteristics, video->primaries};
  }
  if (audio) {
    out.audio = WebmAudioTrack{audio->codec_id, audio->codec_private, audio->number, audio->sampling_frequency,
                               audio->codec_delay, audio->seek_pre_roll, audio->channels};
  }
  for (const auto& f : demux.frames) {
    std::vector<WebmFrame>* list = nullptr;
    if (video && f.track == video->number) list = &out.video_frames;
    else if (audio && f.track == audio->number) list = &out.audio_frames;
    if (!list) continue;
    __int128 ns = static_cast<__int128>(f.ticks) * static_cast<__int128>(demux.timecode_scale);
    int64_t time = ns > INT64_MAX ? INT64_MAX : ns < INT64_MIN ? INT64_MIN : static_cast<int64_t>(ns);
    list->push_back({time, f.start, f.end, f.key});
  }
  for (auto& c : out.cues) c.time_ns = saturating_mul(c.time_ns, demux.timecode_scale, UINT64_MAX);
  out.file = std::move(file);
  return out;
}

}  // namespace

std::expected<WebmFile, VideoError> demux_webm(base::SharedBytes file, uint64_t length, const VideoLimits& limits) {
  if (length > limits.max_file_bytes) return malformed("the file is larger than allowed");
  std::span<const uint8_t> bytes(file->data(), std::min<uint64_t>(length, file->size()));
  Demux demux{limits};
  auto enter = [&](uint32_t id) { return enter_master(demux, id); };
  auto leaf = [&](uint32_t id, std::span<const uint8_t> data, uint64_t data_offset) {
    return read_element(demux, id, data, data_offset);
  };
  if (auto r = walk(bytes, is_demuxed_master, enter, leaf); !r) return std::unexpected(r.error());
  if (!demux.has_doc_type || !doc_type_accepted(demux.doc_type)) return malformed("the document type is not webm");
  return demuxed_file(demux, std::move(file));
}

std::optional<FrameDimensions> vp9_keyframe_size(std::span<const uint8_t> frame) {
  if (frame.size() < 9) return std::nullopt;
  if (frame[0] < 0x80 || frame[0] > 0x83) return std::nullopt;
  if (frame[1] != 0x49 || frame[2] != 0x83 || frame[3] != 0x42) return std::nullopt;
  auto bits = [&](unsigned start, unsigned count) {
    uint32_t v = 0;
    for (unsigned i = 0; i < count; ++i) {
      unsigned b = start + i;
      v = (v << 1) | ((frame[b / 8] >> (7 - b % 8)) & 1u);
    }
    return v;
  };
  if (bits(32, 3) == 7) return std::nullopt;
  return FrameDimensions{bits(36, 16) + 1, bits(52, 16) + 1};
}

}  // namespace moltravine::video
