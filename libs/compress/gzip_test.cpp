/*
 * Tests gzip_compress, GzipWriter and gzip_decompress. They cover the exact empty member, encoder
 * errors passed on, equal members from whole and piecewise writing, parsing of the optional header
 * fields and each refusal. The peer test checks interoperation in both directions with the gzip,
 * pigz and libdeflate command-line tools.
 */
#include "compress/gzip.hpp"

#include <gtest/gtest.h>

#include <span>
#include <stdexcept>
#include <string>

#include "compress/internal/test_streams.hpp"
#include "support/peer.hpp"

namespace moltravine::compress {
namespace {

using test_streams::Bytes;
using test_streams::from_hex;
using test_streams::to_hex;

constexpr DeflateOptions kBundle{2147483647, 2147483647, 1048576, 32768, 32};
// Generous inflater caps; the last value is the block cap, which later tests set to 0 and 1.
constexpr InflateBudget kBundleBudget{2147483647, 4294967295, 1048576, 16777216};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Gzip, EmptyMemberIsTwentyFixedBytes) {
  auto member = gzip_compress({}, kBundle);
  ASSERT_TRUE(member);
  EXPECT_EQ(to_hex(*member), "1f 8b 08 00 00 00 00 00 00 ff 03 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(gzip_decompress(*member, kBundleBudget), Bytes{});
  Bytes changed = *member;
  // Flipping the low bit of the last byte changes the stored length, so the empty output no longer
  // matches and the member is refused.
  changed.back() ^= 1;
  EXPECT_EQ(gzip_decompress(changed, kBundleBudget).error(), InflateError::Checksum);
  EXPECT_EQ(inflate_error_message(InflateError::Checksum), "compressed stream: Adler-32 mismatch");
}

TEST(Gzip, PassesEncoderErrorsOn) {
  DeflateOptions tiny = kBundle;
  // 5000 repeated bytes still need more than ten bytes of DEFLATE data.
  tiny.max_output_bytes = 10;
  EXPECT_EQ(gzip_compress(Bytes(5000, 'z'), tiny).error(), DeflateError::OutputBudget);
  // With a zero block size as well, the option error is reported before any encoding.
  tiny.block_bytes = 0;
  EXPECT_EQ(gzip_compress(Bytes(5000, 'z'), tiny).error(), DeflateError::InvalidBudget);
  // The cap is on the DEFLATE data: 2 bytes for the empty input, framing on top.
  DeflateOptions exact = kBundle;
  exact.max_output_bytes = 2;
  EXPECT_EQ(gzip_compress({}, exact)->size(), 20u);
}

TEST(GzipWriter, PiecesGiveTheMemberOfTheWhole) {
  const Bytes input = test_streams::mixed_corpus(300000, 3);
  // The data sets are mixed data, empty data and 40000 equal bytes; each is decoded back, then
  // rebuilt piece by piece.
  for (const Bytes& data : {input, Bytes{}, Bytes(40000, 7)}) {
    const Bytes whole = *gzip_compress(data, kBundle);
    EXPECT_EQ(gzip_decompress(whole, kBundleBudget), data);
    for (std::size_t piece : {std::size_t{1000}, std::size_t{65536}}) {
      auto writer = GzipWriter::open(data.size(), kBundle);
      ASSERT_TRUE(writer);
      // The last piece may be short. For empty data no write happens, and finish alone completes
      // the member.
      for (std::size_t at = 0; at < data.size(); at += piece)
        ASSERT_TRUE(writer->write(std::span(data).subspan(at, std::min(piece, data.size() - at))));
      EXPECT_EQ(std::move(*writer).finish(), whole) << data.size() << " in pieces of " << piece;
    }
  }
  DeflateOptions tiny = kBundle;
  tiny.max_output_bytes = 10;
  auto writer = GzipWriter::open(input.size(), tiny);
  ASSERT_TRUE(writer);
  // The single write fails on the output cap, and the error then sticks for write and finish.
  EXPECT_EQ(writer->write(input).error(), DeflateError::OutputBudget);
  EXPECT_EQ(writer->write({}).error(), DeflateError::OutputBudget);
  EXPECT_EQ(std::move(*writer).finish().error(), DeflateError::OutputBudget);
  // An announced length one over the input cap fails at open.
  EXPECT_EQ(GzipWriter::open(kBundle.max_input_bytes + 1, kBundle).error(), DeflateError::InputBudget);
  auto short_of_data = GzipWriter::open(5, kBundle);
  // Four of the five announced bytes are written. Two more would overrun the total and throw, and
  // finishing with one byte missing throws as well.
  ASSERT_TRUE(short_of_data->write(Bytes(4, 'a')));
  EXPECT_THROW((void)short_of_data->write(Bytes(2, 'a')), std::logic_error);
  EXPECT_THROW((void)std::move(*short_of_data).finish(), std::logic_error);
}

TEST(Gzip, ReadsHeaderFieldsAndRefusesBadMembers) {
  const Bytes data = bytes_of("hello, hello, hello gzip");
  const Bytes plain = *gzip_compress(data, kBundle);
  const Bytes deflated(plain.begin() + 10, plain.end() - 8);
  const Bytes trailer(plain.end() - 8, plain.end());
  // Builds a member with the given flags, a nonzero time stamp, OS 3 and the given header fields,
  // followed by the DEFLATE data and trailer of `plain`.
  auto member = [&](std::uint8_t flags, const Bytes& fields) {
    Bytes m = {0x1F, 0x8B, 0x08, flags, 1, 2, 3, 4, 0, 3};
    m.insert(m.end(), fields.begin(), fields.end());
    m.insert(m.end(), deflated.begin(), deflated.end());
    m.insert(m.end(), trailer.begin(), trailer.end());
    return m;
  };
  // FTEXT and reserved bits ignored; FEXTRA, FNAME, FCOMMENT and a wrong FHCRC skipped.
  EXPECT_EQ(gzip_decompress(member(0xE1, {}), kBundleBudget), data);
  // The fields in header order: extra length 3 and its bytes, the zero-terminated name and
  // comment, then two header-CRC bytes.
  EXPECT_EQ(gzip_decompress(member(0x1E, bytes_of(std::string("\x03\x00xyz", 5) + std::string("name\0", 5) +
                                                  std::string("comment\0", 8) + "\xde\xad")),
                            kBundleBudget),
            data);

  // The name flag with 20 bytes and no terminator, so the name search runs off the end.
  Bytes name_to_end = {0x1F, 0x8B, 0x08, 0x08, 0, 0, 0, 0, 0, 3};
  name_to_end.insert(name_to_end.end(), 20, 'n');
  Bytes two = plain;
  two.insert(two.end(), plain.begin(), plain.end());
  Bytes bad_crc = plain;
  bad_crc[bad_crc.size() - 8] ^= 0x40;
  Bytes bad_size = plain;
  bad_size[bad_size.size() - 4] ^= 0x01;
  struct Case {
    const char* name;
    Bytes member;
    InflateError error;
  };
  // Method 9 fails the start check. The extra length 0x0020 puts the data start at 44, past the 20
  // bytes. A second member is left after the first member's final block and is reported as
  // TrailingData.
  const Case cases[] = {
      {"17 bytes", Bytes(plain.begin(), plain.begin() + 17), InflateError::InvalidHeader},
      {"method 9", from_hex("1f 8b 09 00 00 00 00 00 00 ff 03 00 00 00 00 00 00 00 00 00"), InflateError::InvalidHeader},
      {"name to the end", name_to_end, InflateError::InvalidHeader},
      {"extra past the end", from_hex("1f 8b 08 04 00 00 00 00 00 ff 20 00 03 00 00 00 00 00 00 00"),
       InflateError::InvalidHeader},
      {"two members", two, InflateError::TrailingData},
      {"CRC-32", bad_crc, InflateError::Checksum},
      {"ISIZE", bad_size, InflateError::Checksum},
  };
  for (const auto& c : cases) {
    auto r = gzip_decompress(c.member, kBundleBudget);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << inflate_error_name(r.error());
  }
  // Cut from the end: the DEFLATE data then ends before its final block.
  for (std::size_t cut = 1; cut < plain.size(); ++cut) {
    auto r = gzip_decompress(std::span(plain.data(), plain.size() - cut), kBundleBudget);
    ASSERT_FALSE(r) << cut;
    // Below 18 bytes the length check fails first. From 18 bytes up, the last 8 bytes are read as
    // the trailer and the DEFLATE slice ends early.
    if (plain.size() - cut < 18) EXPECT_EQ(r.error(), InflateError::InvalidHeader) << cut;
    else EXPECT_EQ(r.error(), InflateError::Truncated) << cut;
  }
  // A zero block cap is an invalid budget. The input cap counts only the DEFLATE bytes, so
  // deflated.size() is the exact limit, and an output cap one short of the data fails.
  EXPECT_EQ(gzip_decompress(plain, {1000, 1000, 0, 0}).error(), InflateError::InvalidBudget);
  EXPECT_EQ(gzip_decompress(plain, {deflated.size() - 1, 1000, 0, 1}).error(), InflateError::InputBudget);
  EXPECT_EQ(gzip_decompress(plain, {deflated.size(), 1000, 0, 1}), data);
  EXPECT_EQ(gzip_decompress(plain, {1000, data.size() - 1, 0, 1}).error(), InflateError::OutputBudget);
}

// Members made by gzip (with the file name in the header, or from standard input without), pigz
// and libdeflate at their levels read back; ours pass their tests and
// decompress to the input.
TEST(GzipPeer, InteroperatesWithGzipPigzAndLibdeflate) {
  test::TempDir dir;
  const Bytes input = test_streams::mixed_corpus(120000, 17);
  const std::string input_path = (dir / "input").string();
  test::write_file(input_path, std::string(input.begin(), input.end()));
  const std::string in = test::shell_quote(input_path);
  std::vector<std::string> commands;
  for (int level = 1; level <= 9; ++level) commands.push_back("gzip -" + std::to_string(level) + " -c " + in);
  commands.push_back("gzip -6 -n -c -");  // from standard input: no name, no time stamp
  commands.push_back("pigz -11 -c " + in);
  commands.push_back("pigz -6 -c -b 64 -p 2 " + in);
  commands.push_back("libdeflate-gzip -12 -c " + in);
  commands.push_back("libdeflate-gzip -1 -c " + in);
  for (const auto& command : commands) {
    // Every command is given the input on standard input, which only the command reading `-` uses.
    auto r = test::run_peer(command, std::string(input.begin(), input.end()));
    ASSERT_EQ(r.status, 0) << command;
    const Bytes member(r.output.begin(), r.output.end());
    auto out = gzip_decompress(member, kBundleBudget);
    ASSERT_TRUE(out) << command << ": " << inflate_error_name(out.error());
    EXPECT_TRUE(*out == input) << command;
  }

  // Our members for three inputs must pass gzip -t and decompress to the input with each of the
  // three tools.
  for (const Bytes& data : {input, Bytes{}, Bytes(70000, 0)}) {
    auto ours = gzip_compress(data, kBundle);
    ASSERT_TRUE(ours);
    const std::string path = (dir / "ours.gz").string();
    test::write_file(path, std::string(ours->begin(), ours->end()));
    const std::string gz = test::shell_quote(path);
    EXPECT_EQ(test::run_peer("gzip -t " + gz).status, 0);
    for (const std::string command : {"gzip -dc ", "pigz -dc ", "libdeflate-gunzip -c "}) {
      auto r = test::run_peer(command + gz);
      ASSERT_EQ(r.status, 0) << command;
      EXPECT_TRUE(Bytes(r.output.begin(), r.output.end()) == data) << command;
    }
  }
}

}  // namespace
}  // namespace moltravine::compress
