/*
 * Walks a WebP RIFF body that begins with an extended header chunk and turns it into a layout: a
 * canvas size plus frames, each giving byte ranges for its image and optional alpha data.
 * parse_webp_container steps chunk by chunk. A still image or an animation frame is handed to
 * check_image_chunk, which reads consecutive alpha and image chunks and returns where it stopped,
 * and the outer walk resumes there. Reserved flags are checked after the walk. The result is
 * either one still frame matching the canvas or a non-empty animated list.
 */
#include "webp/internal/container.hpp"

#include <cstring>

#include "base/endian.hpp"
#include "webp/internal/decoder_helpers.hpp"

namespace moltravine::webp {

using detail::container_error;
using detail::fail;

namespace {

struct ChunkHeader {
  char fourcc[4];
  std::uint32_t size;
  std::uint64_t payload;  // start of the payload
  // Offset after the payload and its pad byte; a chunk of size 5 at position 0 has its payload at
  // 8..12 and next at 14.
  std::uint64_t next;
};

bool is(const ChunkHeader& h, const char* name) { return std::memcmp(h.fourcc, name, 4) == 0; }

std::expected<ChunkHeader, WebpError> read_chunk_header(const std::vector<std::uint8_t>& input, std::uint64_t end,
                                                        std::uint64_t position) {
  ChunkHeader h;
  std::memcpy(h.fourcc, input.data() + position, 4);
  h.size = base::load_le32(input.data() + position + 4);
  // The cap keeps the padded payload plus its 8-byte header within 0xFFFFFFFE bytes.
  if (h.size > 0xFFFFFFF6u) return container_error("chunk size");
  // Odd sizes carry one pad byte.
  const std::uint64_t padded = std::uint64_t(h.size) + (h.size & 1);
  // Every caller makes sure at least 8 bytes remain at position, so end - position - 8 cannot
  // wrap.
  if (padded > end - position - 8) return container_error("chunk past the RIFF chunk");
  h.payload = position + 8;
  h.next = position + 8 + padded;
  return h;
}

std::uint64_t padded_size(const ChunkHeader& h) { return h.next - h.payload; }

}  // namespace

// Records the first ALPH chunk and the first image chunk (VP8L or "VP8 "). It returns on a second
// of either or any other chunk, with stop set to that chunk's position, or to end. minimum is the
// span the caller requires, and a shorter span counts as truncated.
std::expected<ImageScan, WebpError> check_image_chunk(const std::vector<std::uint8_t>& input, std::uint64_t end,
                                                      std::uint64_t start, std::uint64_t minimum) {
  ImageScan scan;
  if (end - start < 8 || end - start < minimum) return fail(WebpErrorKind::Truncated);
  std::uint64_t position = start;
  for (;;) {
    auto header = read_chunk_header(input, end, position);
    if (!header) return std::unexpected(header.error());
    const ChunkHeader& h = *header;
    const std::uint8_t* p = input.data() + h.payload;
    if (is(h, "ALPH")) {
      if (scan.alpha_present) {
        scan.stop = position;
        return scan;
      }
      scan.alpha_present = true;
      scan.alpha_position = position;
      scan.alpha_start = h.payload;
      // The alpha range ends at the unpadded size, while image_end below takes the padded next
      // offset.
      scan.alpha_end = h.payload + h.size;
    } else if (is(h, "VP8L")) {
      // A lossless image may not follow an ALPH chunk.
      if (scan.alpha_present) return container_error("VP8L with an ALPH chunk");
      if (scan.image_found) {
        scan.stop = position;
        return scan;
      }
      if (padded_size(h) < 5) return fail(WebpErrorKind::Truncated);
      if (p[0] != 0x2F || (p[4] >> 5) != 0) return detail::lossless_error("bad signature or version");
      const std::uint32_t bits = base::load_le32(p + 1);
      // After the 0x2F signature, 32 little-endian bits hold width-1 and height-1 in 14 bits each;
      // low bits of 99 give a width of 100.
      scan.width = 1 + (bits & 0x3FFF);
      scan.height = 1 + ((bits >> 14) & 0x3FFF);
      scan.lossless = true;
    } else if (is(h, "VP8 ")) {
      if (scan.image_found) {
        scan.stop = position;
        return scan;
      }
      if (padded_size(h) < 10) return fail(WebpErrorKind::Truncated);
      if (p[3] != 0x9D || p[4] != 0x01 || p[5] != 0x2A) return detail::lossy_error("bad start code");
      if (p[0] & 1) return fail(WebpErrorKind::Unsupported, "VP8 interframes");
      if (p[0] & 8) return detail::lossy_error("profile");
      if (!(p[0] & 16)) return fail(WebpErrorKind::Unsupported, "an invisible VP8 frame");
      // The first partition size is the top 19 bits of the first three bytes, and it must be
      // smaller than the chunk.
      const std::uint32_t first_partition = base::load_le24(p) >> 5;
      if (h.size <= first_partition) return detail::lossy_error("first partition size");
      // Width and height keep their low 14 bits. Unlike VP8L no 1 is added, so zero is possible
      // and is refused.
      scan.width = base::load_le16(p + 6) & 0x3FFF;
      scan.height = base::load_le16(p + 8) & 0x3FFF;
      if (scan.width == 0 || scan.height == 0) return detail::lossy_error("zero dimension");
      scan.lossless = false;
    } else {
      scan.stop = position;
      return scan;
    }
    if (!is(h, "ALPH")) {
      scan.image_found = true;
      scan.image_position = position;
      scan.image_start = h.payload;
      scan.image_end = h.next;
    }
    if (h.next == end) {
      scan.stop = end;
      return scan;
    }
    // Another chunk needs its full 8-byte header.
    if (end - h.next < 8) return fail(WebpErrorKind::Truncated);
    position = h.next;
  }
}

// Alpha is attached only when the alpha flag is set, an ALPH chunk precedes the image and the
// image is lossy; for a lossless image the ALPH chunk is only checked for order.
std::expected<WebpFrame, WebpError> still_image_frame(const ImageScan& scan, bool alpha_flag) {
  if (!scan.image_found) return container_error("frame without image data");
  WebpFrame f;
  if (alpha_flag && scan.alpha_present) {
    if (scan.alpha_position > scan.image_position) return container_error("ALPH after the image");
    if (!scan.lossless) {
      f.kind = 1;
      f.alpha_start = scan.alpha_start;
      f.alpha_end = scan.alpha_end;
    }
  }
  f.image_start = scan.image_start;
  f.image_end = scan.image_end;
  f.width = scan.width;
  f.height = scan.height;
  f.lossless = scan.lossless;
  return f;
}

namespace {

// p and n are the ANMF payload start and padded size. The first 16 bytes hold 24-bit fields: x and
// y stored halved, then width-1 and height-1, whose product may not pass 0xFFFFFFFF. With push
// false the frame is validated but not recorded.
std::expected<std::uint64_t, WebpError> parse_anmf_frame(const std::vector<std::uint8_t>& input, std::uint64_t end,
                                                         std::uint64_t p, std::uint64_t n, bool push,
                                                         WebpLayout& layout) {
  if (n < 16) return container_error("ANMF size");
  const std::uint8_t* d = input.data() + p;
  const std::uint64_t stated_w = 1 + std::uint64_t(base::load_le24(d + 6));
  const std::uint64_t stated_h = 1 + std::uint64_t(base::load_le24(d + 9));
  if (stated_w * stated_h > 0xFFFFFFFFull) return container_error("frame area");
  const std::uint32_t x = 2 * base::load_le24(d);
  const std::uint32_t y = 2 * base::load_le24(d + 3);
  auto scan = check_image_chunk(input, end, p + 16, n - 16);
  if (!scan) return std::unexpected(scan.error());
  // The scan can read up to the file end, so its stop must fall inside this ANMF payload.
  if (scan->stop - (p + 16) > n - 16) return container_error("frame data outside its ANMF chunk");
  if (!push) return scan->stop;
  // A frame whose first sub-chunk is neither alpha nor image adds nothing.
  if (!scan->image_found && !scan->alpha_present) return scan->stop;
  if (!scan->image_found) return container_error("frame without image data");
  WebpFrame f;
  if (scan->alpha_present) {
    if (scan->alpha_position > scan->image_position) return container_error("ALPH after the image");
    if (!scan->lossless) {
      f.kind = 1;
      f.alpha_start = scan->alpha_start;
      f.alpha_end = scan->alpha_end;
    }
  }
  // Bounds are checked in 64 bits; a canvas 100 wide with x = 90 and width 20 gives 110 and is
  // refused.
  if (std::uint64_t(x) + scan->width > layout.canvas_width || std::uint64_t(y) + scan->height > layout.canvas_height) {
    return container_error("frame outside the canvas");
  }
  f.image_start = scan->image_start;
  f.image_end = scan->image_end;
  f.width = scan->width;
  f.height = scan->height;
  f.lossless = scan->lossless;
  f.x = x;
  f.y = y;
  layout.frames.push_back(f);
  // The outer walk resumes at stop, which lies at or before the end of this payload.
  return scan->stop;
}

}  // namespace

// Reads the VP8X payload size at offset 16, its flags at 20 and the canvas fields at 24 and 27, as
// laid out after a 12-byte RIFF header and the chunk's own 8-byte header.
std::expected<WebpLayout, WebpError> parse_webp_container(const std::vector<std::uint8_t>& input, std::uint64_t end,
                                                          std::uint64_t max_chunks) {
  const std::uint32_t s = base::load_le32(input.data() + 16);
  if (s < 10 || s > 0xFFFFFFF6u || std::uint64_t(s) + (s & 1) > end - 20) return container_error("VP8X size");
  WebpLayout layout;
  const std::uint64_t cw = 1 + std::uint64_t(base::load_le24(input.data() + 24));
  const std::uint64_t ch = 1 + std::uint64_t(base::load_le24(input.data() + 27));
  // 65536 × 65536 = 2^32 is refused; the largest area allowed is 2^32 - 1.
  if (cw * ch > 0xFFFFFFFFull) return container_error("canvas area");
  layout.canvas_width = static_cast<std::uint32_t>(cw);
  layout.canvas_height = static_cast<std::uint32_t>(ch);
  std::uint64_t position = 20 + std::uint64_t(s) + (s & 1);
  if (end - position < 8) return fail(WebpErrorKind::Truncated);
  const std::uint8_t flags = input[20];
  const bool animation = flags & 2;
  const bool alpha = flags & 16;
  bool have_still = false;
  bool anim_seen = false;
  std::uint64_t chunks = 0;
  WebpFrame still;
  for (;;) {
    // Every chunk walked counts, the first included, so max_chunks 0 refuses any file.
    if (++chunks > max_chunks) return detail::budget_error("chunks");
    auto header = read_chunk_header(input, end, position);
    if (!header) return std::unexpected(header.error());
    const ChunkHeader& h = *header;
    std::uint64_t next = h.next;
    if (is(h, "VP8 ") || is(h, "VP8L") || is(h, "ALPH")) {
      if (animation || anim_seen) return container_error("image data outside a frame");
      if (have_still) return container_error("a second image");
      // The scan starts at this chunk and may take in a following ALPH or image chunk. If it stops
      // at another image chunk, the next pass refuses that as a second image.
      auto scan = check_image_chunk(input, end, position, 0);
      if (!scan) return std::unexpected(scan.error());
      auto frame = still_image_frame(*scan, alpha);
      if (!frame) return std::unexpected(frame.error());
      still = *frame;
      have_still = true;
      next = scan->stop;
    } else if (is(h, "VP8X")) {
      return container_error("a second VP8X chunk");
    } else if (is(h, "ANIM")) {
      if (padded_size(h) < 6) return container_error("ANIM size");
      anim_seen = true;
    } else if (is(h, "ANMF")) {
      if (!anim_seen) return container_error("ANMF before ANIM");
      // ANMF frames are recorded only when the animation flag is set; otherwise they are checked
      // and skipped.
      auto resume = parse_anmf_frame(input, end, h.payload, padded_size(h), animation, layout);
      if (!resume) return std::unexpected(resume.error());
      next = *resume;
    }
    if (next == end) break;
    if (end - next < 8) return fail(WebpErrorKind::Truncated);
    position = next;
  }
  // Reserved flag bits are checked only after the walk, so chunk errors are reported first.
  if (flags & 0xC1) return container_error("reserved VP8X flags");
  if (animation) {
    if (layout.frames.empty()) return container_error("no frames");
    layout.animated = true;
    return layout;
  }
  if (!have_still) return container_error("no image");
  // A still image must fill the canvas exactly.
  if (still.width != layout.canvas_width || still.height != layout.canvas_height) {
    return container_error("canvas and image sizes differ");
  }
  layout.frames.clear();
  layout.frames.push_back(still);
  return layout;
}

}  // namespace moltravine::webp
