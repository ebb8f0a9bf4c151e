#pragma once
// Refusing videos the runtime cannot play.
//
// Games that declare engine.minor 46 or later may ship WebM videos: VP8 from 46, VP9 (profile 0,
// 8-bit 4:2:0, starting with a key frame) from 55, with Opus or Vorbis sound. The first problem
// ends the check with a message naming the file, the reason and a conversion command.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moltravine::video {

struct VideoCandidate {
  std::string path;  // package path as the file map holds it
  uint64_t size = 0;
};

// Reads a whole package file; its error text is passed on unchanged.
using ReadPackageFile = std::function<std::expected<std::vector<uint8_t>, std::string>(std::string_view path)>;

// How a message shows a text taken from the game (its package path, a codec name read from the
// file): the package library's display of untrusted names, so no control or bidirectional
// character reaches the terminal as it is.
using ShowUntrusted = std::function<std::string(std::string_view text)>;

inline constexpr std::string_view kVideoConversionHint =
    "convert it: ffmpeg -i in.mp4 -c:v libvpx -b:v 2M -c:a libopus out.webm";

// Checks the ".webm" files (ASCII case ignored) among `files`, in the given order (the file map's
// ascending path order). A file larger than the demuxer's byte limit is refused from its size
// alone, before anything is read. Paths and codec names appear in messages through `show`.
std::expected<void, std::string> check_video_files(const std::vector<VideoCandidate>& files,
                                                   std::optional<uint32_t> engine_minor, const ReadPackageFile& read,
                                                   const ShowUntrusted& show);

}  // namespace moltravine::video
