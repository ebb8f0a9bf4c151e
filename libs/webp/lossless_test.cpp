/*
 * Tests the lossless WebP decoder's parts and its output. It checks the prefix-code table builder,
 * the bit reader's end-of-stream flag, work-budget accounting and the error texts directly. It
 * checks whole streams by wrapping VP8L payloads in a minimal RIFF container. It also decodes
 * every lossless corpus file and a set of cwebp-encoded images, comparing each result with the
 * reference or peer decoder.
 */
#include "webp/internal/lossless.hpp"

#include <gtest/gtest.h>

#include "webp/internal/test_support.hpp"

namespace moltravine::webp {
namespace {

using test::dwebp;
using test::expect_matches_peer;
using test::expect_matches_reference;
using test::read_file;
using test::run_peer;
using test::shell_quote;

// ---------------------------------------------------------------------------------------------
// Prefix-code tables

struct TableCase {
  // Code lengths, one per symbol; a zero length means the symbol is absent.
  std::vector<std::uint8_t> lengths;
  // Expected code kind: 0 for a complete code, 1 for a single symbol, and 2 for no symbol,
  // incomplete or over-subscribed lengths.
  std::uint16_t kind;
  // Expected root width, which these cases show is the longest length capped at 8; it is only
  // checked when kind is not 2.
  std::uint8_t root_width;
};

TEST(BuildHuffmanTable, AcceptsOnlyCompleteCodesAndSingleSymbols) {
  const TableCase cases[] = {
      {{0, 0, 0}, 2, 0},             // no symbol
      {{0, 15, 0}, 1, 0},            // one symbol of any length
      {{1, 1}, 0, 1},                // complete, two entries
      {{1, 2, 2}, 0, 2},             // complete
      {{1, 2}, 2, 0},                // incomplete
      {{1, 1, 1}, 2, 0},             // over-subscribed
      {{2, 2, 2, 3, 4, 5, 5}, 0, 5}, // longest length 5 gives a 32-entry root
  };
  for (const auto& c : cases) {
    std::vector<PrefixTableEntry> table;
    // The 8 is the root-width cap, and no budget is passed.
    auto code = build_huffman_table(c.lengths.data(), static_cast<std::uint32_t>(c.lengths.size()), table, 8, nullptr);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->kind, c.kind);
    if (c.kind != 2) {
      // A kind-2 result must leave the table empty, so no lookup can reach a half-built table.
      EXPECT_EQ(code->root_width, c.root_width);
    } else {
      EXPECT_TRUE(table.empty());
    }
  }
}

TEST(BuildHuffmanTable, LongCodesUseASecondLevelAndDecode) {
  // Lengths 1, 2, ..., 14, 15, 15: complete, the two longest need 8 + 7 bits.
  std::vector<std::uint8_t> lengths;
  for (int l = 1; l <= 15; ++l) lengths.push_back(static_cast<std::uint8_t>(l));
  lengths.push_back(15);
  std::vector<PrefixTableEntry> table;
  auto code = build_huffman_table(lengths.data(), static_cast<std::uint32_t>(lengths.size()), table, 8, nullptr);
  ASSERT_TRUE(code);
  ASSERT_EQ(code->kind, 0);
  EXPECT_EQ(code->root_width, 8);
  EXPECT_GT(table.size(), 256u);
  // Symbol 15 has the canonical code 111111111111111 (15 ones); read first-bit-first.
  auto input = test::input_of(std::string("\xff\x7f\x00\x00\x00\x00\x00\x00", 8));
  Vp8lBitReader br;
  br.init(input, 0, 8);
  EXPECT_EQ(read_symbol(br, table.data(), *code), 15);
  EXPECT_EQ(br.bit_pos, 15u);
  // Symbol 0 has the code 0.
  EXPECT_EQ(read_symbol(br, table.data(), *code), 0);
}

TEST(BuildHuffmanTable, ChargesTableGrowthToTheBudget) {
  const std::uint8_t lengths[2] = {1, 1};
  std::vector<PrefixTableEntry> table;
  // Fields are used then limit; two one-bit codes fill a 2-entry root, costing 8 bytes.
  WorkBudget budget{0, 7};  // room for fewer than the 2 entries x 4 bytes
  auto code = build_huffman_table(lengths, 2, table, 8, &budget);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), (WebpError{WebpErrorKind::Budget, "working"}));
  WorkBudget enough{0, 8};
  EXPECT_TRUE(build_huffman_table(lengths, 2, table, 8, &enough));
  // A charge equal to the limit is accepted and recorded in full.
  EXPECT_EQ(enough.used, 8u);
}

// A 5-byte buffer yields 64 readable bits before the flag is set; only the 65th bit turns on
// end_of_stream.
TEST(Vp8lBitReader, FiveBytesReadFor64BitsBeforeTheEnd) {
  auto input = test::input_of(std::string("\x01\x02\x03\x04\x05", 5));
  Vp8lBitReader br;
  br.init(input, 0, 5);
  EXPECT_EQ(br.read_bits(8), 1u);
  for (int i = 0; i < 7; ++i) br.read_bits(8);
  EXPECT_FALSE(br.end_of_stream);
  br.read_bits(1);
  EXPECT_TRUE(br.end_of_stream);
}

// ---------------------------------------------------------------------------------------------
// Budget and errors

TEST(WorkBudget, ChargeSaturatesAndRefundStopsAtZero) {
  WorkBudget b{0, 10};
  // Reaching the limit exactly succeeds, but going past it fails.
  EXPECT_TRUE(b.charge(10));
  EXPECT_FALSE(b.charge(1));
  // A failed charge still adds to used, so used reads 11 here.
  EXPECT_EQ(b.used, 11u);
  // A refund larger than used clamps it at 0 rather than wrapping.
  b.refund(100);
  EXPECT_EQ(b.used, 0u);
  // Sums that would overflow saturate at UINT64_MAX, and since that equals the limit, both charges
  // succeed.
  WorkBudget s{UINT64_MAX - 1, UINT64_MAX};
  EXPECT_TRUE(s.charge(1));
  EXPECT_TRUE(s.charge(5));  // saturates at the limit itself
  EXPECT_EQ(s.used, UINT64_MAX);
  EXPECT_TRUE(b.charge(0));
}

TEST(WebpError, DisplayTexts) {
  struct Case {
    WebpError error;
    const char* text;
  };
  const Case cases[] = {
      {{WebpErrorKind::InvalidBudget, {}}, "WebP work budget must be positive"},
      {{WebpErrorKind::Budget, "chunks"}, "WebP chunks budget exceeded"},
      {{WebpErrorKind::Allocation, {}}, "WebP allocation failed"},
      {{WebpErrorKind::NotWebp, {}}, "not a WebP file"},
      {{WebpErrorKind::Truncated, {}}, "WebP data is truncated"},
      {{WebpErrorKind::Container, "no image"}, "invalid WebP container: no image"},
      {{WebpErrorKind::Unsupported, "VP8 interframes"}, "unsupported WebP feature: VP8 interframes"},
      {{WebpErrorKind::Lossy, "profile"}, "invalid lossy WebP data: profile"},
      {{WebpErrorKind::Lossless, "version"}, "invalid lossless WebP data: version"},
      {{WebpErrorKind::Alpha, "truncated"}, "invalid WebP alpha data: truncated"},
      {{WebpErrorKind::Animation, "x"}, "invalid WebP animation: x"},
      {{WebpErrorKind::NotFinished, {}}, "WebP decoding has not finished"},
  };
  // Each kind has a fixed prefix, and the detail string, where present, follows a colon.
  for (const auto& c : cases) EXPECT_EQ(webp_error_display(c.error), c.text);
}

// ---------------------------------------------------------------------------------------------
// Streams

std::string riff_vp8l(const std::string& payload) {
  // Builds RIFF + size + WEBP + VP8L chunk with little-endian sizes. An odd payload gets a pad
  // byte. For a 5-byte payload the chunk is 4+4+5+1 = 14 bytes, and the RIFF size is 4 + 14 = 18.
  std::string chunk = "VP8L";
  const std::uint32_t size = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<char>(size >> (8 * i)));
  chunk += payload;
  if (size & 1) chunk.push_back('\0');
  const std::uint32_t riff = static_cast<std::uint32_t>(4 + chunk.size());
  std::string out = "RIFF";
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(riff >> (8 * i)));
  return out + "WEBP" + chunk;
}

TEST(DecodeVp8l, HeaderOnlyStreamIsAnInvalidCodeLengthCode) {
  // 1 x 1, no alpha, version 0; the zero bits after it read as a normal code with zero lengths.
  auto r = test::decode_bytes(riff_vp8l(std::string("\x2f\x00\x00\x00\x00", 5)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (WebpError{WebpErrorKind::Lossless, "invalid code length code"}));
}

TEST(DecodeVp8l, VersionOneIsRefusedAtCreationAndByTheHeaderStep) {
  // In byte 4, 0x20 sets the lowest version bit, making version 1.
  auto r = test::decode_bytes(riff_vp8l(std::string("\x2f\x00\x00\x00\x20", 5)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (WebpError{WebpErrorKind::Lossless, "bad signature or version"}));

  auto input = test::input_of(std::string("\x2f\x00\x00\x00\x20\x00\x00\x00", 8));
  auto d = vp8l_decoder_new(input, 0, 8, true, 1, 1);
  ASSERT_TRUE(d);
  (*d)->headerless = false;
  (*d)->state = Vp8lDecoder::State::Header;
  // The decoder is switched out of headerless mode and back to the Header state. The header step
  // then parses these bytes itself and rejects them with the shorter "version" detail.
  WorkBudget budget{0, 1 << 20};
  std::uint64_t units = 100;
  auto step = decode_vp8l(**d, units, budget);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), (WebpError{WebpErrorKind::Lossless, "version"}));
}

TEST(DecodeVp8l, EveryLosslessCorpusFileMatchesThePeer) {
  int count = 0;
  for (const auto& path : test::webp_files()) {
    const std::string bytes = read_file(path);
    // Only lossless files are counted, and the others are skipped.
    if (!test::is_lossless_file(bytes)) continue;
    ++count;
    SCOPED_TRACE(path.filename().string());
    // Files over 100000 bytes are checked with the 65536 setting only, while smaller ones are also
    // checked with 1 and 977.
    if (bytes.size() > 100000) {
      expect_matches_reference(path, {65536});
    } else {
      expect_matches_reference(path, {65536, 1, 977});
    }
  }
  // Requires at least 40 lossless files, so a missing or thinned corpus fails instead of passing
  // vacuously.
  EXPECT_GE(count, 40);
}

TEST(DecodeVp8l, CwebpLosslessFilesMatchThePeer) {
  moltravine::test::TempDir dir;
  const std::string images = moltravine::test::shared_dir() + "/testdata/images/";
  struct Case {
    const char* image;
    const char* options;
  };
  const Case cases[] = {
      {"coffee.png", "-z 0"},
      {"coffee.png", "-z 3 -crop 100 80 203 157"},
      {"astronaut.png", "-z 6 -crop 0 0 129 131"},
      {"hubble.png", "-z 9 -crop 400 300 97 61"},
      {"astronaut.png", "-z 1 -exact -alpha_cleanup"},
      {"coffee.png", "-near_lossless 60 -crop 0 0 64 64"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case writes its own file, l0.webp, l1.webp and so on, in the temporary directory, so no
    // case reads another's output.
    const auto out = dir / ("l" + std::to_string(n++) + ".webp");
    auto r = run_peer("cwebp -quiet -lossless " + std::string(c.options) + " " + shell_quote(images + c.image) +
                      " -o " + shell_quote(out.string()));
    // An encoder failure stops the test here and reports the options that caused it, before any
    // comparison runs.
    ASSERT_EQ(r.status, 0) << c.options;
    SCOPED_TRACE(c.options);
    expect_matches_peer(out, {65536, 4093});
  }
}

}  // namespace
}  // namespace moltravine::webp
