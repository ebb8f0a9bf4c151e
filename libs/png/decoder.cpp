#include <algorithm>
#include <cstring>

#include "base/ascii.hpp"
#include "base/bytes.hpp"
#include "base/endian.hpp"
#include "compress/checksum.hpp"
#include "png/png.hpp"
#include "png/internal/raster.hpp"
#include "sys/large_pages.hpp"

namespace moltravine::png {
namespace {

struct Header {
  uint8_t channels = 0;
  uint64_t decoded_bytes = 0, scanline_bytes = 0;
  uint32_t width = 0, height = 0;
  uint8_t bit_depth = 0, colour_type = 0, interlace = 0;
};

enum Phase : uint8_t { kChunkHeader, kCrc, kCopyIdat, kCopyIcc, kInflateIcc, kInflateImage, kPixels, kFinished };

bool add_checked(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace

struct PngDecoder::State {
  base::SharedBytes input;
  uint64_t length = 0;
  uint64_t pos = 8;
  PngBudgets budgets;
  uint64_t chunk_count = 0;

  uint64_t chunk_data = 0, chunk_length = 0, chunk_done = 0;
  ChunkTypeBytes type{};
  uint32_t crc = 0;

  std::optional<Header> header;
  std::vector<uint8_t> idat;
  std::vector<std::array<uint8_t, 3>> palette;
  std::vector<uint8_t> alpha;
  bool has_key = false;
  std::array<uint16_t, 3> key{};
  std::string icc_name;
  std::vector<uint8_t> icc_compressed;
  uint64_t copy_from = 0, copy_left = 0;
  std::optional<IccProfile> icc;
  std::optional<uint32_t> gamma;
  std::optional<std::array<uint32_t, 8>> chromaticities;
  std::optional<uint8_t> srgb_intent;
  uint64_t metadata_total = 0;
  bool idat_seen = false, idat_ended = false, trns_seen = false;
  uint8_t phase = kChunkHeader;
  std::optional<compress::Inflater> inflater;
  std::optional<detail::Raster> raster;
  std::optional<PngError> error;
  std::optional<PngImage> result;

  const uint8_t* bytes() const { return input->data(); }
  bool is(std::string_view name) const { return std::memcmp(type.data(), name.data(), 4) == 0; }

  std::expected<void, PngError> read_chunk_header(uint64_t& units);
  std::expected<void, PngError> dispatch();
  std::expected<void, PngError> dispatch_ihdr();
  std::expected<void, PngError> dispatch_metadata();
  std::expected<void, PngError> finish_icc(std::vector<uint8_t> profile);
  std::expected<void, PngError> start_raster(std::vector<uint8_t> scanlines);
  std::expected<void, PngError> finish_image();
  std::expected<bool, PngError> run(uint64_t& units);
};

namespace {
std::unexpected<PngError> fail(PngErrorKind kind) { return std::unexpected(PngError::of(kind)); }
std::unexpected<PngError> over(std::string_view name) { return std::unexpected(PngError::budget_exceeded(name)); }
}  // namespace

std::expected<void, PngError> PngDecoder::State::read_chunk_header(uint64_t& units) {
  units -= 1;
  if (chunk_count >= budgets.chunks) return over("chunks");
  ++chunk_count;
  if (pos + 4 > length) return fail(PngErrorKind::Truncated);
  uint32_t len = base::load_be32(bytes() + pos);
  if (len & 0x80000000u) return fail(PngErrorKind::ChunkLength);
  if (pos + 8 > length) return fail(PngErrorKind::Truncated);
  std::memcpy(type.data(), bytes() + pos + 4, 4);
  for (uint8_t c : type)
    if (!base::is_ascii_letter(static_cast<char>(c))) return fail(PngErrorKind::ChunkType);
  uint64_t end;
  if (!add_checked(pos + 12, len, end)) return fail(PngErrorKind::ChunkLength);
  if (end > length) return fail(PngErrorKind::Truncated);
  if (!is("IHDR") && !header) return fail(PngErrorKind::ChunkOrder);
  if (!is("IDAT") && idat_seen) idat_ended = true;
  crc = compress::crc32_update(0xFFFFFFFFu, std::span<const uint8_t>(type.data(), 4));
  chunk_data = pos + 8;
  chunk_length = len;
  chunk_done = 0;
  pos = end;
  phase = kCrc;
  return {};
}

std::expected<void, PngError> PngDecoder::State::dispatch_ihdr() {
  if (chunk_length != 13 || header) return fail(PngErrorKind::ChunkOrder);
  const uint8_t* d = bytes() + chunk_data;
  Header h;
  h.width = base::load_be32(d);
  h.height = base::load_be32(d + 4);
  h.bit_depth = d[8];
  h.colour_type = d[9];
  h.interlace = d[12];
  if (h.colour_type > 6) return fail(PngErrorKind::Header);
  bool depth_ok = false;
  switch (h.colour_type) {
    case 0: depth_ok = h.bit_depth == 1 || h.bit_depth == 2 || h.bit_depth == 4 || h.bit_depth == 8 || h.bit_depth == 16; break;
    case 3: depth_ok = h.bit_depth == 1 || h.bit_depth == 2 || h.bit_depth == 4 || h.bit_depth == 8; break;
    case 2: case 4: case 6: depth_ok = h.bit_depth == 8 || h.bit_depth == 16; break;
    default: break;
  }
  if (h.width == 0 || h.height == 0 || (h.width & 0x80000000u) || (h.height & 0x80000000u) || !depth_ok || d[10] != 0 ||
      d[11] != 0 || h.interlace > 1)
    return fail(PngErrorKind::Header);
  if (h.width > budgets.dimensions || h.height > budgets.dimensions) return over("dimensions");
  uint64_t pixel_count = uint64_t{h.width} * h.height;
  if (pixel_count > budgets.pixels) return over("pixels");
  uint64_t decoded;
  if (__builtin_mul_overflow(pixel_count, uint64_t{h.bit_depth == 16 ? 8u : 4u}, &decoded) || decoded > budgets.decoded)
    return over("decoded");
  h.decoded_bytes = decoded;
  h.channels = h.colour_type == 2 ? 3 : h.colour_type == 4 ? 2 : h.colour_type == 6 ? 4 : 1;
  auto passes = adam7_passes(h.channels, h.width, h.height, h.bit_depth, h.interlace);
  if (!passes) return std::unexpected(passes.error());
  uint64_t scanlines = 0;
  for (const auto& p : *passes) {
    uint64_t row, total;
    if (!add_checked(p.row_bytes, 1, row) || __builtin_mul_overflow(row, p.rows, &total) ||
        !add_checked(scanlines, total, scanlines))
      return over("scanlines");
  }
  if (scanlines > budgets.scanlines) return over("scanlines");
  h.scanline_bytes = scanlines;
  uint64_t working, two_input, two_meta;
  if (__builtin_mul_overflow(length, uint64_t{2}, &two_input) || __builtin_mul_overflow(budgets.metadata, uint64_t{2}, &two_meta) ||
      !add_checked(two_input, decoded, working) || !add_checked(working, scanlines, working) ||
      !add_checked(working, two_meta, working) || working > budgets.working)
    return over("working");
  header = h;
  return {};
}

std::expected<void, PngError> PngDecoder::State::dispatch_metadata() {
  if (idat_seen || !palette.empty()) return fail(PngErrorKind::ChunkOrder);
  if (!add_checked(metadata_total, chunk_length, metadata_total) || metadata_total > budgets.metadata) return over("metadata");
  const uint8_t* d = bytes() + chunk_data;
  if (is("cHRM")) {
    if (chunk_length != 32 || chromaticities) return fail(PngErrorKind::ColorMetadata);
    std::array<uint32_t, 8> values;
    for (int i = 0; i < 8; ++i) values[i] = base::load_be32(d + 4 * i);
    chromaticities = values;
    return {};
  }
  if (is("gAMA")) {
    if (chunk_length != 4 || gamma || base::load_be32(d) == 0) return fail(PngErrorKind::ColorMetadata);
    gamma = base::load_be32(d);
    return {};
  }
  if (is("sRGB")) {
    if (chunk_length != 1 || d[0] > 3 || srgb_intent || icc) return fail(PngErrorKind::ColorMetadata);
    srgb_intent = d[0];
    return {};
  }
  // iCCP
  if (icc || srgb_intent) return fail(PngErrorKind::ColorMetadata);
  uint64_t limit = std::min<uint64_t>(chunk_length, 80);
  uint64_t nul = 0;
  while (nul < limit && d[nul] != 0) ++nul;
  if (nul == limit) return fail(PngErrorKind::ColorMetadata);
  if (nul < 1 || nul > 79 || d[0] == ' ' || d[nul - 1] == ' ') return fail(PngErrorKind::ColorMetadata);
  for (uint64_t i = 0; i < nul; ++i) {
    uint8_t c = d[i];
    if (!((c >= 32 && c <= 126) || c >= 161)) return fail(PngErrorKind::ColorMetadata);
    if (c == ' ' && i > 0 && d[i - 1] == ' ') return fail(PngErrorKind::ColorMetadata);
  }
  if (nul + 1 >= chunk_length || d[nul + 1] != 0) return fail(PngErrorKind::ColorMetadata);
  icc_name.clear();
  for (uint64_t i = 0; i < nul; ++i) {
    uint8_t c = d[i];
    if (c < 0x80) {
      icc_name.push_back(static_cast<char>(c));
    } else {
      icc_name.push_back(static_cast<char>(0xC0 | (c >> 6)));
      icc_name.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  icc_compressed.clear();
  copy_from = chunk_data + nul + 2;
  copy_left = chunk_length - nul - 2;
  try {
    icc_compressed.reserve(copy_left);
  } catch (const std::bad_alloc&) {
    return fail(PngErrorKind::Allocation);
  }
  phase = kCopyIcc;
  return {};
}

std::expected<void, PngError> PngDecoder::State::dispatch() {
  phase = kChunkHeader;
  if (is("IHDR")) return dispatch_ihdr();
  if (is("IDAT")) {
    if (idat_ended) return fail(PngErrorKind::ChunkOrder);
    if (header->colour_type == 3 && palette.empty()) return fail(PngErrorKind::Palette);
    idat_seen = true;
    uint64_t total;
    if (!add_checked(idat.size(), chunk_length, total) || total > budgets.compressed) return over("compressed");
    try {
      // Every IDAT byte still to come lies in the rest of the file, so one reservation of that
      // (within the budget) takes a file of thousands of small chunks without a regrowth copy;
      // room never touched costs address space only.
      if (total > idat.capacity()) {
        idat.reserve(std::min<uint64_t>(budgets.compressed, idat.size() + (length - chunk_data)));
        sys::advise_large_pages(idat.data(), idat.capacity());
      }
    } catch (const std::bad_alloc&) {
      return fail(PngErrorKind::Allocation);
    }
    copy_from = chunk_data;
    copy_left = chunk_length;
    phase = kCopyIdat;
    return {};
  }
  if (is("IEND")) {
    if (chunk_length != 0 || !idat_seen) return fail(PngErrorKind::ChunkOrder);
    compress::InflateBudget budget{budgets.compressed, header->scanline_bytes, 1048576, budgets.inflate_blocks};
    auto stream = compress::zlib_open(base::make_shared_bytes(std::move(idat)), budget);
    idat = {};
    if (!stream) return std::unexpected(PngError::compressed(stream.error()));
    inflater.emplace(std::move(*stream));
    phase = kInflateImage;
    return {};
  }
  if (is("PLTE")) {
    uint8_t ct = header->colour_type;
    if (idat_seen || !palette.empty() || trns_seen || ct == 0 || ct == 4 || chunk_length == 0 || chunk_length > 768 ||
        chunk_length % 3 != 0 || (ct == 3 && chunk_length / 3 > (uint64_t{1} << header->bit_depth)))
      return fail(PngErrorKind::Palette);
    const uint8_t* d = bytes() + chunk_data;
    for (uint64_t i = 0; i < chunk_length; i += 3) palette.push_back({d[i], d[i + 1], d[i + 2]});
    return {};
  }
  if (is("tRNS")) {
    if (idat_seen || trns_seen) return fail(PngErrorKind::ChunkOrder);
    trns_seen = true;
    const uint8_t* d = bytes() + chunk_data;
    uint8_t ct = header->colour_type;
    uint16_t mask = header->bit_depth == 16 ? 0xFFFF : static_cast<uint16_t>((1u << header->bit_depth) - 1);
    if (ct == 3) {
      if (palette.empty() || chunk_length > palette.size()) return fail(PngErrorKind::Transparency);
      alpha.assign(d, d + chunk_length);
      return {};
    }
    if (ct == 2 && chunk_length == 6) {
      for (int i = 0; i < 3; ++i) key[i] = static_cast<uint16_t>(((d[2 * i] << 8) | d[2 * i + 1]) & mask);
      has_key = true;
      return {};
    }
    if (ct == 0 && chunk_length == 2) {
      key[0] = static_cast<uint16_t>(((d[0] << 8) | d[1]) & mask);
      has_key = true;
      return {};
    }
    return fail(PngErrorKind::Transparency);
  }
  if (is("cHRM") || is("gAMA") || is("iCCP") || is("sRGB")) return dispatch_metadata();
  if (type[0] >= 'A' && type[0] <= 'Z') return std::unexpected(PngError{PngErrorKind::UnknownCritical, {}, type, {}});
  return {};
}

std::expected<void, PngError> PngDecoder::State::finish_icc(std::vector<uint8_t> profile) {
  uint64_t held = profile.size() + icc_name.size();
  if (held > budgets.metadata) return over("metadata");
  uint64_t total;
  if (!add_checked(held, header->decoded_bytes, total) || total > budgets.decoded) return over("decoded");
  icc = IccProfile{std::move(icc_name), std::move(profile)};
  icc_name.clear();
  return {};
}

std::expected<void, PngError> PngDecoder::State::start_raster(std::vector<uint8_t> scanlines) {
  if (scanlines.size() != header->scanline_bytes) return fail(PngErrorKind::PixelLength);
  auto passes = adam7_passes(header->channels, header->width, header->height, header->bit_depth, header->interlace);
  if (!passes) return std::unexpected(passes.error());
  detail::RasterInput in;
  in.scanlines = std::move(scanlines);
  in.passes = std::move(*passes);
  in.palette = std::move(palette);
  in.alpha = std::move(alpha);
  in.has_key = has_key;
  in.key = key;
  in.channels = header->channels;
  in.bit_depth = header->bit_depth;
  in.colour_type = header->colour_type;
  in.width = header->width;
  in.height = header->height;
  raster.emplace(std::move(in));
  phase = kPixels;
  return {};
}

std::expected<void, PngError> PngDecoder::State::finish_image() {
  PngPixels pixels = raster->take_pixels();
  raster.reset();
  uint64_t held = std::visit([](const auto& v) { return uint64_t{v.size() * sizeof(v[0])}; }, pixels);
  if (icc) held += icc->name.size() + icc->data.size();
  if (held > budgets.decoded) return over("decoded");
  PngImage image;
  image.pixels = std::move(pixels);
  image.icc_profile = std::move(icc);
  image.gamma = gamma;
  image.chromaticities = chromaticities;
  image.srgb_intent = srgb_intent;
  image.width = header->width;
  image.height = header->height;
  icc.reset();
  gamma.reset();
  chromaticities.reset();
  srgb_intent.reset();
  result = std::move(image);
  phase = kFinished;
  return {};
}

// Runs the phase machine until the units are spent or the image is done; true when done.
std::expected<bool, PngError> PngDecoder::State::run(uint64_t& units) {
  while (units > 0) {
    switch (phase) {
      case kChunkHeader:
        if (auto r = read_chunk_header(units); !r) return std::unexpected(r.error());
        break;
      case kCrc: {
        uint64_t n = std::min(units, chunk_length - chunk_done);
        crc = compress::crc32_update(crc, std::span<const uint8_t>(bytes() + chunk_data + chunk_done, n));
        chunk_done += n;
        units -= n;
        if (chunk_done < chunk_length || units == 0) break;
        if (~crc != base::load_be32(bytes() + chunk_data + chunk_length))
          return std::unexpected(PngError{PngErrorKind::ChunkCrc, {}, type, {}});
        units -= 1;
        if (auto r = dispatch(); !r) return std::unexpected(r.error());
        break;
      }
      case kCopyIdat:
      case kCopyIcc: {
        auto& buffer = phase == kCopyIdat ? idat : icc_compressed;
        uint64_t n = std::min(units, copy_left);
        buffer.insert(buffer.end(), bytes() + copy_from, bytes() + copy_from + n);
        copy_from += n;
        copy_left -= n;
        units -= n;
        if (copy_left > 0 || units == 0) break;
        units -= 1;
        if (phase == kCopyIdat) {
          phase = kChunkHeader;
          break;
        }
        compress::InflateBudget budget{budgets.metadata, budgets.metadata, 1048576, budgets.inflate_blocks};
        auto stream = compress::zlib_open(base::make_shared_bytes(std::move(icc_compressed)), budget);
        icc_compressed = {};
        if (!stream) return std::unexpected(PngError::compressed(stream.error()));
        inflater.emplace(std::move(*stream));
        phase = kInflateIcc;
        break;
      }
      case kInflateIcc:
      case kInflateImage: {
        auto step = compress::inflate_step(*inflater, units);
        if (!step) return std::unexpected(PngError::compressed(step.error()));
        units -= std::min(units, step->units_used);
        if (step->status != compress::InflateStatus::Done) break;
        auto output = compress::take_inflate_output(std::move(*inflater));
        inflater.reset();
        if (!output) return std::unexpected(PngError::compressed(output.error()));
        if (phase == kInflateIcc) {
          if (auto r = finish_icc(std::move(*output)); !r) return std::unexpected(r.error());
          phase = kChunkHeader;
        } else if (auto r = start_raster(std::move(*output)); !r) {
          return std::unexpected(r.error());
        }
        break;
      }
      case kPixels: {
        auto step = raster->advance(units);
        if (!step) return std::unexpected(step.error());
        units -= std::min(units, step->units_used);
        if (!step->finished) break;
        if (auto r = finish_image(); !r) return std::unexpected(r.error());
        return true;
      }
      default: return true;
    }
  }
  return phase == kFinished;
}

PngDecoder::PngDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
PngDecoder::PngDecoder(PngDecoder&&) noexcept = default;
PngDecoder& PngDecoder::operator=(PngDecoder&&) noexcept = default;
PngDecoder::~PngDecoder() = default;

PngDecoder png_decoder_new(base::SharedBytes input, const PngBudgets& budgets) {
  auto state = std::make_unique<PngDecoder::State>();
  state->length = input->size();
  state->input = std::move(input);
  state->budgets = budgets;
  return PngDecoder(std::move(state));
}

PngStepResult png_decode_step(PngDecoder& decoder) { return png_decode_step_units(decoder, kPngStepUnits); }

PngStepResult png_decode_step_units(PngDecoder& decoder, uint64_t units) {
  auto& s = *decoder.state_;
  if (s.error) return {s.error, false};
  if (s.phase == kFinished) return {std::nullopt, true};
  units = std::max<uint64_t>(units, 1);
  auto r = s.run(units);
  if (!r) {
    s.error = r.error();
    s.inflater.reset();
    s.raster.reset();
    return {s.error, false};
  }
  return {std::nullopt, *r};
}

std::expected<PngImage, PngError> png_decoder_finish(PngDecoder&& decoder) {
  auto state = std::move(decoder.state_);
  if (state->error) return std::unexpected(*state->error);
  if (!state->result) return std::unexpected(PngError::of(PngErrorKind::NotFinished));
  return std::move(*state->result);
}

}  // namespace moltravine::png
