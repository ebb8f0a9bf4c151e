#include "compress/checksum.hpp"

#include "compress/internal/checksum_kernels.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "compress/internal/test_streams.hpp"
#include "support/peer.hpp"

namespace moltravine::compress {
namespace {

using test_streams::Bytes;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Checksum, KnownValues) {
  EXPECT_EQ(crc32({}), 0u);
  EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(~crc32_update(0xFFFFFFFFu, bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(adler32({}), 1u);
  EXPECT_EQ(adler32(bytes_of("Wikipedia")), 0x11E60398u);
}

// Lengths around the 8-byte stride and the Adler-32 reduction interval, fed whole and in
// uneven pieces, against python3's zlib.crc32 and zlib.adler32.
TEST(ChecksumPeer, MatchesPythonZlib) {
  test::TempDir dir;
  Bytes input = test_streams::mixed_corpus(200000, 3);
  // Long runs of 0xff push the Adler-32 sums as high as they go between reductions.
  for (std::size_t i = 100000; i < 130000; ++i) input[i] = 0xFF;
  test::write_file(dir / "input", std::string(input.begin(), input.end()));
  const std::vector<std::size_t> lengths = {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 255, 256, 257, 271, 319, 320, 1000, 5551, 5552, 5553, 11104, 30000, 200000};
  std::string script = "import sys, zlib\nsrc = open(sys.argv[1], 'rb').read()\nfor n in (";
  for (auto n : lengths) script += std::to_string(n) + ",";
  script += "):\n    print(zlib.crc32(src[:n]), zlib.adler32(src[:n]), zlib.crc32(src[100000:100000+n]), zlib.adler32(src[100000:100000+n]))\n";
  auto r = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(script) + " " +
                          test::shell_quote((dir / "input").string()));
  ASSERT_EQ(r.status, 0);
  std::istringstream lines(r.output);
  for (auto n : lengths) {
    std::uint64_t crc_head, adler_head, crc_run, adler_run;
    ASSERT_TRUE(lines >> crc_head >> adler_head >> crc_run >> adler_run);
    std::span<const std::uint8_t> head(input.data(), n);
    std::span<const std::uint8_t> run(input.data() + 100000, std::min<std::size_t>(n, 100000));
    EXPECT_EQ(crc32(head), crc_head) << n;
    EXPECT_EQ(adler32(head), adler_head) << n;
    EXPECT_EQ(~crc32_update_portable(0xFFFFFFFFu, head), crc_head) << n;
    EXPECT_EQ(adler32_update_portable(1, head), adler_head) << n;
    EXPECT_EQ(adler32_update_portable(1, run), adler_run) << n;
    EXPECT_EQ(crc32(run), crc_run) << n;
    EXPECT_EQ(adler32(run), adler_run) << n;
    // In pieces of 1, 3, 13 and 4099 bytes.
    for (std::size_t piece : {1, 3, 13, 4099}) {
      std::uint32_t crc = 0xFFFFFFFFu, adler = 1;
      for (std::size_t at = 0; at < n; at += piece) {
        auto part = head.subspan(at, std::min(piece, n - at));
        crc = crc32_update(crc, part);
        adler = adler32_update(adler, part);
      }
      EXPECT_EQ(~crc, crc_head) << n << " in pieces of " << piece;
      EXPECT_EQ(adler, adler_head) << n << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace moltravine::compress
