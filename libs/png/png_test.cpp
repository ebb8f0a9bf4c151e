#include <gtest/gtest.h>

#include <spng.h>

#include <filesystem>
#include <map>
#include <random>

#include "base/bytes.hpp"
#include "compress/checksum.hpp"
#include "png/png.hpp"
#include "support/peer.hpp"

namespace moltravine::png {
namespace {

using Bytes = std::vector<uint8_t>;

const PngBudgets kBudgets{};

// Decodes with the given unit allowance per step; the file's signature must already be right.
std::expected<PngImage, PngError> decode(const Bytes& file, uint64_t units = kPngStepUnits,
                                         const PngBudgets& budgets = kBudgets) {
  auto decoder = png_decoder_new(base::make_shared_bytes(file), budgets);
  for (;;) {
    auto step = png_decode_step_units(decoder, units);
    if (step.error || step.finished) break;
  }
  return png_decoder_finish(std::move(decoder));
}

std::string decode_text(const Bytes& file) {
  auto r = decode(file);
  return r ? "ok" : png_error_display(r.error());
}

Bytes read_bytes(const std::filesystem::path& p) {
  auto s = test::read_file(p);
  return Bytes(s.begin(), s.end());
}

// RGBA16 with transparency applied, as libspng decodes it.
std::optional<std::vector<uint16_t>> reference_rgba16(const Bytes& file, uint32_t& width, uint32_t& height) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  spng_set_png_buffer(ctx, file.data(), file.size());
  std::optional<std::vector<uint16_t>> out;
  size_t size = 0;
  spng_ihdr ihdr;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA16, &size) == 0) {
    std::vector<uint16_t> pixels(size / 2);
    if (spng_decode_image(ctx, pixels.data(), size, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS) == 0) {
      out = std::move(pixels);
      width = ihdr.width;
      height = ihdr.height;
    }
  }
  spng_ctx_free(ctx);
  return out;
}

TEST(PngSuite, ValidFilesMatchLibspng) {
  auto dir = std::filesystem::path(test::shared_dir()) / "testdata/pngsuite/png";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("x")) continue;
    Bytes file = read_bytes(entry.path());
    uint32_t w = 0, h = 0;
    auto expected = reference_rgba16(file, w, h);
    ASSERT_TRUE(expected) << name;
    auto image = decode(file);
    ASSERT_TRUE(image) << name << ": " << png_error_display(image.error());
    ASSERT_EQ(image->width, w) << name;
    ASSERT_EQ(image->height, h) << name;
    if (auto* wide = std::get_if<std::vector<uint16_t>>(&image->pixels)) {
      EXPECT_EQ(*wide, *expected) << name;
    } else {
      // Below 16 bits, libspng widens each sample v of maximum m to v × 65535 / m; ours is
      // v × 255 / m, which is that value divided by 257 exactly.
      const auto& narrow = std::get<std::vector<uint8_t>>(image->pixels);
      ASSERT_EQ(narrow.size(), expected->size()) << name;
      size_t mismatches = 0;
      for (size_t i = 0; i < narrow.size(); ++i) mismatches += narrow[i] != (*expected)[i] / 257;
      EXPECT_EQ(mismatches, 0u) << name;
    }
    ++checked;
  }
  EXPECT_GT(checked, 150);
}

TEST(PngSuite, CorruptFilesAreRefusedWithTheirText) {
  // The decoder starts after the signature; the two files with a damaged signature are the
  // caller's to refuse, and are checked here the way the caller checks them.
  const std::map<std::string, std::string> expected = {
      {"xc1n0g08.png", "PNG: Header"},
      {"xc9n2c08.png", "PNG: Header"},
      {"xcrn0g04.png", "signature"},
      {"xcsn0g01.png", "PNG chunk IDAT has invalid CRC"},
      {"xd0n2c08.png", "PNG: Header"},
      {"xd3n2c08.png", "PNG: Header"},
      {"xd9n2c08.png", "PNG: Header"},
      {"xdtn0g01.png", "PNG: ChunkOrder"},
      {"xhdn0g08.png", "PNG chunk IHDR has invalid CRC"},
      {"xlfn0g04.png", "signature"},
      {"xs1n0g01.png", "signature"},
      {"xs2n0g01.png", "signature"},
      {"xs4n0g01.png", "signature"},
      {"xs7n0g01.png", "signature"},
  };
  const uint8_t kSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto dir = std::filesystem::path(test::shared_dir()) / "testdata/pngsuite/png";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("x")) continue;
    Bytes file = read_bytes(entry.path());
    std::string got = (file.size() < 8 || !std::equal(kSignature, kSignature + 8, file.begin())) ? "signature" : decode_text(file);
    auto it = expected.find(name);
    ASSERT_NE(it, expected.end()) << name << " gives " << got;
    EXPECT_EQ(got, it->second) << name;
    ++checked;
  }
  EXPECT_EQ(checked, static_cast<int>(expected.size()));
}

// Builds a PNG from chunks, each with its CRC.
struct Chunk {
  std::string type;
  Bytes data;
};
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes png(const std::vector<Chunk>& chunks) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  for (const auto& c : chunks) {
    auto len = be32(static_cast<uint32_t>(c.data.size()));
    out.insert(out.end(), len.begin(), len.end());
    Bytes typed(c.type.begin(), c.type.end());
    typed.insert(typed.end(), c.data.begin(), c.data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    auto crc = be32(compress::crc32(typed));
    out.insert(out.end(), crc.begin(), crc.end());
  }
  return out;
}
Bytes ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour, uint8_t interlace = 0) {
  Bytes d = be32(w);
  auto hh = be32(h);
  d.insert(d.end(), hh.begin(), hh.end());
  d.insert(d.end(), {depth, colour, 0, 0, interlace});
  return d;
}
// A zlib stream of `raw` made by python3.
Bytes zlib(const Bytes& raw) {
  auto r = test::run_peer(std::string(test::python()) +
                              " -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'",
                          std::string(raw.begin(), raw.end()));
  return Bytes(r.output.begin(), r.output.end());
}

struct Case {
  const char* name;
  Bytes file;
  std::string text;
};

TEST(PngDecoder, ChunkRulesAndBudgets) {
  const Bytes one_grey_pixel = zlib({0, 0x80});
  const Bytes pal_idat = zlib({0, 0x00});
  const Bytes ok_plte = {255, 0, 0};
  std::vector<Case> cases = {
      {"first chunk not IHDR", png({{"tEXt", {}}, {"IHDR", ihdr(1, 1, 8, 0)}}), "PNG: ChunkOrder"},
      {"IHDR of 12 bytes", png({{"IHDR", Bytes(12, 1)}}), "PNG: ChunkOrder"},
      {"second IHDR", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"IHDR", ihdr(1, 1, 8, 0)}}), "PNG: ChunkOrder"},
      {"IDAT split by tEXt", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"IDAT", {}}, {"tEXt", {}}, {"IDAT", one_grey_pixel}, {"IEND", {}}}),
       "PNG: ChunkOrder"},
      {"zero-length IDAT then IDAT", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"IDAT", {}}, {"IDAT", one_grey_pixel}, {"IEND", {}}}), "ok"},
      {"IEND without IDAT", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"IEND", {}}}), "PNG: ChunkOrder"},
      {"IEND with data", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"IDAT", one_grey_pixel}, {"IEND", {1}}}), "PNG: ChunkOrder"},
      {"palette image without PLTE", png({{"IHDR", ihdr(1, 1, 8, 3)}, {"IDAT", pal_idat}, {"IEND", {}}}), "PNG: Palette"},
      {"PLTE of 10 bytes", png({{"IHDR", ihdr(1, 1, 8, 3)}, {"PLTE", Bytes(10, 0)}}), "PNG: Palette"},
      {"PLTE of 769 bytes", png({{"IHDR", ihdr(1, 1, 8, 3)}, {"PLTE", Bytes(769, 0)}}), "PNG: Palette"},
      {"17 entries at 4 bits", png({{"IHDR", ihdr(1, 1, 4, 3)}, {"PLTE", Bytes(51, 0)}}), "PNG: Palette"},
      {"second PLTE", png({{"IHDR", ihdr(1, 1, 8, 3)}, {"PLTE", ok_plte}, {"PLTE", ok_plte}}), "PNG: Palette"},
      {"PLTE in grey", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"PLTE", ok_plte}}), "PNG: Palette"},
      {"PLTE in RGB unused", png({{"IHDR", ihdr(1, 1, 8, 2)}, {"PLTE", ok_plte}, {"IDAT", zlib({0, 1, 2, 3})}, {"IEND", {}}}), "ok"},
      {"tRNS before PLTE", png({{"IHDR", ihdr(1, 1, 8, 3)}, {"tRNS", {1}}}), "PNG: Transparency"},
      {"tRNS longer than palette", png({{"IHDR", ihdr(1, 1, 8, 3)}, {"PLTE", ok_plte}, {"tRNS", {1, 2}}}), "PNG: Transparency"},
      {"empty tRNS", png({{"IHDR", ihdr(1, 1, 8, 3)}, {"PLTE", ok_plte}, {"tRNS", {}}, {"IDAT", pal_idat}, {"IEND", {}}}), "ok"},
      {"tRNS in RGBA", png({{"IHDR", ihdr(1, 1, 8, 6)}, {"tRNS", Bytes(6, 0)}}), "PNG: Transparency"},
      {"second tRNS", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"tRNS", {0, 1}}, {"tRNS", {0, 1}}}), "PNG: ChunkOrder"},
      {"gAMA zero", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"gAMA", be32(0)}}), "PNG: ColorMetadata"},
      {"cHRM of 31 bytes", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"cHRM", Bytes(31, 0)}}), "PNG: ColorMetadata"},
      {"sRGB intent 4", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"sRGB", {4}}}), "PNG: ColorMetadata"},
      {"iCCP after sRGB", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"sRGB", {0}}, {"iCCP", {'a', 0, 0, 0x78, 0x9C, 3, 0, 0, 0, 0, 1}}}),
       "PNG: ColorMetadata"},
      {"gAMA after PLTE", png({{"IHDR", ihdr(1, 1, 8, 3)}, {"PLTE", ok_plte}, {"gAMA", be32(1)}}), "PNG: ChunkOrder"},
      {"iCCP doubled space", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"iCCP", {'a', ' ', ' ', 'b', 0, 0, 1}}}), "PNG: ColorMetadata"},
      {"iCCP byte 160", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"iCCP", {'a', 160, 0, 0, 1}}}), "PNG: ColorMetadata"},
      {"iCCP empty name", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"iCCP", {0, 0, 1}}}), "PNG: ColorMetadata"},
      {"unknown ancillary", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"cICP", {1, 2}}, {"IDAT", one_grey_pixel}, {"IEND", {}}}), "ok"},
      {"unknown critical", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"ABCD", {}}}), "unknown critical PNG chunk ABCD"},
      {"digit in type", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"tEX1", {}}}), "PNG: ChunkType"},
      {"16385 wide", png({{"IHDR", ihdr(16385, 1, 8, 0)}}), "PNG dimensions budget exceeded"},
      {"4097 x 4096", png({{"IHDR", ihdr(4097, 4096, 8, 0)}}), "PNG pixels budget exceeded"},
      {"16-bit 4096 x 2049", png({{"IHDR", ihdr(4096, 2049, 16, 6)}}), "PNG decoded budget exceeded"},
      {"bit depth 16 palette", png({{"IHDR", ihdr(1, 1, 16, 3)}}), "PNG: Header"},
      {"short pixel data", png({{"IHDR", ihdr(2, 1, 8, 0)}, {"IDAT", zlib({0, 1})}, {"IEND", {}}}), "PNG: PixelLength"},
      {"long pixel data", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"IDAT", zlib({0, 1, 2})}, {"IEND", {}}}),
       "compressed stream: output byte budget exceeded"},
      {"filter 5", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"IDAT", zlib({5, 1})}, {"IEND", {}}}), "PNG: Filter"},
      {"palette index 3 of 3", png({{"IHDR", ihdr(1, 1, 2, 3)}, {"PLTE", Bytes(9, 0)}, {"IDAT", zlib({0, 0xC0})}, {"IEND", {}}}),
       "PNG: PaletteIndex"},
      {"broken IDAT stream", png({{"IHDR", ihdr(1, 1, 8, 0)}, {"IDAT", {0x78, 0x9C, 0xFF, 0xFF}}, {"IEND", {}}}),
       "compressed stream: truncated input"},
  };
  Bytes bad_crc = png({{"IHDR", ihdr(1, 1, 8, 0)}, {"tEXt", {1}}});
  bad_crc[bad_crc.size() - 1] ^= 1;
  cases.push_back({"tEXt CRC", bad_crc, "PNG chunk tEXt has invalid CRC"});
  Bytes long_length = png({{"IHDR", ihdr(1, 1, 8, 0)}});
  auto len = be32(0x80000000u);
  long_length.insert(long_length.end(), len.begin(), len.end());
  long_length.insert(long_length.end(), {'t', 'E', 'X', 't'});
  cases.push_back({"length 2^31", long_length, "PNG: ChunkLength"});
  Bytes metadata_over = png({{"IHDR", ihdr(1, 1, 8, 0)}, {"tEXt", {}}});
  cases.push_back({"metadata budget",
                   png({{"IHDR", ihdr(1, 1, 8, 0)}, {"cHRM", Bytes(32, 0)}, {"iCCP", Bytes(1048576 - 31, 'a')}}),
                   "PNG metadata budget exceeded"});
  for (const auto& c : cases) EXPECT_EQ(decode_text(c.file), c.text) << c.name;
}

TEST(PngDecoder, ChunkCountBudgetAndTrailingBytes) {
  std::vector<Chunk> chunks = {{"IHDR", ihdr(1, 1, 8, 0)}};
  for (int i = 0; i < 65535; ++i) chunks.push_back({"tEXt", {}});
  chunks.push_back({"tEXt", {}});
  EXPECT_EQ(decode_text(png(chunks)), "PNG chunks budget exceeded");
  Bytes ok = png({{"IHDR", ihdr(1, 1, 8, 0)}, {"IDAT", zlib({0, 7})}, {"IEND", {}}});
  ok.insert(ok.end(), {1, 2, 3});
  EXPECT_EQ(decode_text(ok), "ok");
}

TEST(PngDecoder, PixelsTransparencyAndMetadata) {
  // Grey with a key: exactly the key's pixels are transparent.
  auto grey = decode(png({{"IHDR", ihdr(3, 1, 8, 0)}, {"tRNS", {0, 5}}, {"IDAT", zlib({0, 5, 6, 5})}, {"IEND", {}}}));
  ASSERT_TRUE(grey);
  EXPECT_EQ(std::get<Bytes>(grey->pixels), (Bytes{5, 5, 5, 0, 6, 6, 6, 255, 5, 5, 5, 0}));
  // A palette shorter tRNS: later entries opaque; 1-bit grey to 0 and 255.
  auto pal = decode(png({{"IHDR", ihdr(2, 1, 8, 3)}, {"PLTE", {1, 2, 3, 4, 5, 6}}, {"tRNS", {9}}, {"IDAT", zlib({0, 0, 1})}, {"IEND", {}}}));
  ASSERT_TRUE(pal);
  EXPECT_EQ(std::get<Bytes>(pal->pixels), (Bytes{1, 2, 3, 9, 4, 5, 6, 255}));
  auto bits = decode(png({{"IHDR", ihdr(2, 1, 1, 0)}, {"IDAT", zlib({0, 0x80})}, {"IEND", {}}}));
  ASSERT_TRUE(bits);
  EXPECT_EQ(std::get<Bytes>(bits->pixels), (Bytes{255, 255, 255, 255, 0, 0, 0, 255}));
  // iCCP name from Latin-1, gamma kept as stored.
  Bytes icc_stream = zlib({1, 2, 3});
  Bytes iccp = {'c', 0xE9, 0, 0};
  iccp.insert(iccp.end(), icc_stream.begin(), icc_stream.end());
  auto meta = decode(png({{"IHDR", ihdr(1, 1, 8, 0)}, {"gAMA", be32(45455)}, {"iCCP", iccp}, {"IDAT", zlib({0, 1})}, {"IEND", {}}}));
  ASSERT_TRUE(meta) << png_error_display(meta.error());
  ASSERT_TRUE(meta->icc_profile);
  EXPECT_EQ(meta->icc_profile->name, "c\xC3\xA9");
  EXPECT_EQ(meta->icc_profile->data, (Bytes{1, 2, 3}));
  EXPECT_EQ(meta->gamma, 45455u);
}

TEST(PngDecoder, ResultDoesNotDependOnStepSize) {
  auto dir = std::filesystem::path(test::shared_dir()) / "testdata/pngsuite/png";
  for (const char* name : {"basi3p02.png", "basn6a16.png", "basi0g04.png", "s05i3p02.png", "tbwn3p08.png", "z09n2c08.png",
                           "basn6a08.png", "basi6a08.png", "basn4a08.png", "tbrn2c08.png"}) {
    Bytes file = read_bytes(dir / name);
    auto whole = decode(file);
    ASSERT_TRUE(whole) << name;
    for (uint64_t units : {1, 3, 97, 4096}) {
      auto split = decode(file, units);
      ASSERT_TRUE(split) << name << " " << units;
      EXPECT_EQ(split->pixels, whole->pixels) << name << " " << units;
    }
  }
}

// Four-byte pixels (8-bit RGBA, 16-bit grey with alpha) have their own unfiltering path. Rows of
// random bytes under every filter type, each type also on a pass's first row, in an odd width so
// that rows end off any vector boundary, plain and interlaced, against libspng and split into
// steps of several sizes.
TEST(PngDecoder, FourBytePixelsUnderEveryFilterMatchLibspng) {
  std::mt19937 rng(11);
  const uint32_t w = 37, h = 23;
  for (uint8_t depth : {8, 16}) {
    for (uint8_t interlace : {0, 1}) {
      const uint8_t colour = depth == 8 ? 6 : 4;
      auto passes = adam7_passes(depth == 8 ? 4 : 2, w, h, depth, interlace);
      ASSERT_TRUE(passes);
      Bytes raw;
      unsigned row = 0;
      for (const auto& pass : *passes) {
        for (uint64_t y = 0; y < pass.rows; ++y, ++row) {
          raw.push_back(static_cast<uint8_t>(row % 5));
          for (uint64_t i = 0; i < pass.row_bytes; ++i) raw.push_back(static_cast<uint8_t>(rng()));
        }
      }
      Bytes file = png({{"IHDR", ihdr(w, h, depth, colour, interlace)}, {"IDAT", zlib(raw)}, {"IEND", {}}});
      uint32_t rw = 0, rh = 0;
      auto expected = reference_rgba16(file, rw, rh);
      ASSERT_TRUE(expected);
      for (uint64_t units : {kPngStepUnits, uint64_t{1}, uint64_t{6}, uint64_t{61}}) {
        auto image = decode(file, units);
        ASSERT_TRUE(image) << png_error_display(image.error());
        if (depth == 16) {
          EXPECT_EQ(std::get<std::vector<uint16_t>>(image->pixels), *expected) << int(interlace) << " " << units;
          continue;
        }
        const auto& narrow = std::get<Bytes>(image->pixels);
        ASSERT_EQ(narrow.size(), expected->size());
        size_t mismatches = 0;
        for (size_t i = 0; i < narrow.size(); ++i) mismatches += narrow[i] != (*expected)[i] / 257;
        EXPECT_EQ(mismatches, 0u) << int(interlace) << " " << units;
      }
    }
  }
}

TEST(PngDecoder, TruncationNeverSucceedsOrCrashes) {
  auto dir = std::filesystem::path(test::shared_dir()) / "testdata/pngsuite/png";
  Bytes file = read_bytes(dir / "basi2c08.png");
  for (size_t cut = 8; cut < file.size(); ++cut) {
    Bytes part(file.begin(), file.begin() + static_cast<long>(cut));
    // Everything up to the end of IEND's CRC is needed.
    EXPECT_FALSE(decode(part)) << cut;
  }
}

TEST(PngError, Texts) {
  EXPECT_EQ(png_error_display(PngError::budget_exceeded("pixels")), "PNG pixels budget exceeded");
  EXPECT_EQ(png_error_debug(PngError::budget_exceeded("chunks")), "Budget(\"chunks\")");
  PngError crc{PngErrorKind::ChunkCrc, {}, {'I', 'D', 'A', 'T'}, {}};
  EXPECT_EQ(png_error_debug(crc), "ChunkCrc([73, 68, 65, 84])");
  EXPECT_EQ(png_error_display(PngError::compressed(compress::InflateError::OutputBudget)),
            "compressed stream: output byte budget exceeded");
  EXPECT_EQ(png_error_debug(PngError::compressed(compress::InflateError::OutputBudget)), "Compressed(OutputBudget)");
  for (auto [kind, text] : {std::pair{PngErrorKind::ChunkOrder, "PNG: ChunkOrder"}, {PngErrorKind::Header, "PNG: Header"},
                            {PngErrorKind::NotFinished, "PNG: NotFinished"}})
    EXPECT_EQ(png_error_display(PngError::of(kind)), text);
}

}  // namespace
}  // namespace moltravine::png
