// The PNG decoder against libspng on any bytes after the signature: the same pixels, or both
// refuse, apart from the program's budgets. The result must not depend on the step size.
//
// Where the decoder is stricter than libspng on purpose (each named where it is allowed below):
// - the file is read to its IEND, while libspng stops after the image data: whatever is wrong
//   after the last IDAT (a cut file, any damaged or misplaced chunk, bytes after IEND) is refused
//   here only, since a file that ends where its chunks say leaves nothing for another reader to
//   take differently. Where libspng accepts what is refused here, the file cut after its image
//   data and closed with an IEND must then decode here to libspng's pixels;
// - ancillary chunks are read under the same rules as critical ones (CRC, length, order), since
//   the colour metadata they carry is returned to the caller;
// - a zlib stream with data after its end, or IDAT data after the end of the image, is refused;
// - a second PLTE is refused, as the format allows one; libspng may take either.
#include <spng.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/endian.hpp"
#include "fuzz_support.hpp"
#include "png/png.hpp"

using namespace moltravine;

namespace {

// Large images decode slowly under the sanitizers; the peer only decodes up to this many pixels.
constexpr uint64_t kPeerPixels = 1 << 22;

std::expected<png::PngImage, png::PngError> decode(const base::SharedBytes& input, uint64_t units) {
  auto decoder = png::png_decoder_new(input, png::PngBudgets{});
  for (;;) {
    const auto step = png::png_decode_step_units(decoder, units);
    if (step.error || step.finished) break;
  }
  return png::png_decoder_finish(std::move(decoder));
}

struct Peer {
  bool accepted = false;
  bool skipped = false;  // too large to decode here
  uint32_t width = 0, height = 0;
  std::vector<uint16_t> rgba16;
};

Peer peer(std::span<const uint8_t> file) {
  Peer out;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_set_image_limits(ctx, 16384, 16384);
  spng_set_png_buffer(ctx, file.data(), file.size());
  spng_ihdr ihdr;
  size_t size = 0;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA16, &size) == 0) {
    if (uint64_t{ihdr.width} * ihdr.height > kPeerPixels) {
      out.skipped = true;
    } else {
      out.rgba16.resize(size / 2);
      if (spng_decode_image(ctx, out.rgba16.data(), size, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS) == 0) {
        out.accepted = true;
        out.width = ihdr.width;
        out.height = ihdr.height;
      }
    }
  }
  spng_ctx_free(ctx);
  return out;
}

constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kIend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

struct FramedChunk {
  size_t pos;  // of its length field
  size_t end;  // past its CRC
  std::string_view type;
};

// The chunks the file frames after the signature, up to the first that does not.
std::vector<FramedChunk> framed_chunks(std::span<const uint8_t> file) {
  std::vector<FramedChunk> chunks;
  for (size_t pos = 8; file.size() - pos >= 12 && base::load_be32(&file[pos]) <= file.size() - pos - 12;) {
    const size_t end = pos + 12 + size_t{base::load_be32(&file[pos])};
    chunks.push_back({pos, end, std::string_view(reinterpret_cast<const char*>(&file[pos + 4]), 4)});
    pos = end;
  }
  return chunks;
}

// The file up to the end of its first run of IDAT chunks, closed with an IEND: as much of it as
// libspng reads. None when the chunks do not frame that far.
std::optional<std::vector<uint8_t>> cut_after_image_data(std::span<const uint8_t> file) {
  const std::vector<FramedChunk> chunks = framed_chunks(file);
  auto first = std::find_if(chunks.begin(), chunks.end(), [](const FramedChunk& c) { return c.type == "IDAT"; });
  if (first == chunks.end()) return std::nullopt;
  auto last = std::find_if(first, chunks.end(), [](const FramedChunk& c) { return c.type != "IDAT"; }) - 1;
  std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(last->end));
  out.insert(out.end(), std::begin(kIend), std::end(kIend));
  return out;
}

size_t count_chunks(std::span<const uint8_t> file, std::string_view type) {
  const std::vector<FramedChunk> chunks = framed_chunks(file);
  return static_cast<size_t>(std::count_if(chunks.begin(), chunks.end(), [&](const FramedChunk& c) { return c.type == type; }));
}

// Refusals where the decoder is stricter than libspng on purpose (see above), or its budgets.
bool stricter_on_purpose(png::PngErrorKind kind) {
  using png::PngErrorKind;
  switch (kind) {
    case PngErrorKind::Budget:
    case PngErrorKind::TrailingData:
    case PngErrorKind::Truncated:
    case PngErrorKind::UnknownCritical:
    case PngErrorKind::ChunkCrc:
    case PngErrorKind::ChunkLength:
    case PngErrorKind::ChunkOrder:
    case PngErrorKind::ColorMetadata:
    case PngErrorKind::Compressed:
      return true;
    default:
      return false;
  }
}

bool same_pixels(const png::PngImage& ours, const Peer& theirs) {
  if (ours.width != theirs.width || ours.height != theirs.height) return false;
  if (const auto* wide = std::get_if<std::vector<uint16_t>>(&ours.pixels)) return *wide == theirs.rgba16;
  // Below 16 bits libspng widens a sample v of maximum m to v × 65535 / m; ours is v × 255 / m,
  // that value divided by 257 exactly.
  const auto& narrow = std::get<std::vector<uint8_t>>(ours.pixels);
  if (narrow.size() != theirs.rgba16.size()) return false;
  for (size_t i = 0; i < narrow.size(); ++i)
    if (narrow[i] != theirs.rgba16[i] / 257) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint64_t units = 1 + in.u32() % 200000;
  const auto body = in.rest();
  // The caller checks the signature; the decoder starts after it.
  std::vector<uint8_t> file(kSignature, kSignature + 8);
  file.insert(file.end(), body.begin(), body.end());
  auto input = base::make_shared_bytes(std::move(file));

  auto ours = decode(input, units);
  auto stepped = decode(input, png::kPngStepUnits);
  FUZZ_CHECK(ours.has_value() == stepped.has_value());
  if (!ours) {
    FUZZ_CHECK(ours.error() == stepped.error());
    (void)png::png_error_display(ours.error());
  } else {
    FUZZ_CHECK(ours->pixels == stepped->pixels && ours->width == stepped->width && ours->height == stepped->height);
  }

  const Peer theirs = peer(*input);
  if (theirs.skipped) return 0;
  if (!ours) {
    if (stricter_on_purpose(ours.error().kind) || !theirs.accepted) return 0;
    if (ours.error().kind == png::PngErrorKind::Palette && count_chunks(*input, "PLTE") > 1) return 0;
    if (auto cut = cut_after_image_data(*input)) {
      const auto image_only = decode(base::make_shared_bytes(std::move(*cut)), png::kPngStepUnits);
      if (image_only) {
        FUZZ_CHECK(same_pixels(*image_only, theirs));
        return 0;
      }
      if (stricter_on_purpose(image_only.error().kind)) return 0;
    }
    std::fprintf(stderr, "libspng accepts what we refuse: %s\n", png::png_error_debug(ours.error()).c_str());
    FUZZ_CHECK(!theirs.accepted);
    return 0;
  }
  if (!theirs.accepted) std::fprintf(stderr, "libspng refuses what we accept\n");
  FUZZ_CHECK(theirs.accepted);
  FUZZ_CHECK(same_pixels(*ours, theirs));
  return 0;
}
