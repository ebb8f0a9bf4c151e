// Damaged files: every truncation and random byte flips of small files must be refused or decoded
// without a crash, and a file the peer refuses must never decode here.

#include <gtest/gtest.h>

#include <random>

#include "webp/internal/test_support.hpp"

namespace moltravine::webp {
namespace {

using test::dwebp;
using test::read_file;

const char* const kSmallFiles[] = {
    "lossless_vec_1_3.webp", "dual_transform.webp", "lossless_vec_1_15.webp", "small_13x1.webp",
    "small_31x13.webp",      "alpha_filter_1.webp", "alpha_no_compression.webp", "lossy_alpha4.webp",
    "vp80-00-comprehensive-007.webp", "alpha_color_cache.webp",
};

void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Cuts the file to `length` bytes and rewrites the RIFF size and the size of the chunk that now
// ends the file, so the damage reaches the bitstream instead of the container.
std::string cut_consistently(const std::string& bytes, std::size_t length) {
  std::string s = bytes.substr(0, length);
  put_le32(s, 4, static_cast<std::uint32_t>(length - 8));
  std::size_t pos = 12;
  while (pos + 8 <= s.size()) {
    const std::uint32_t size = static_cast<std::uint8_t>(s[pos + 4]) | (static_cast<std::uint8_t>(s[pos + 5]) << 8) |
                               (static_cast<std::uint8_t>(s[pos + 6]) << 16) |
                               (std::uint32_t(static_cast<std::uint8_t>(s[pos + 7])) << 24);
    const std::size_t next = pos + 8 + size + (size & 1);
    if (next >= s.size()) {
      put_le32(s, pos + 4, static_cast<std::uint32_t>(s.size() - pos - 8));
      if ((s.size() - pos - 8) & 1) {
        s.push_back('\0');
        put_le32(s, 4, static_cast<std::uint32_t>(s.size() - 8));
      }
      break;
    }
    pos = next;
  }
  return s;
}

void expect_consistent_with_peer(const std::string& bytes, const std::string& what) {
  moltravine::test::TempDir dir;
  moltravine::test::write_file(dir / "f.webp", bytes);
  const auto peer = dwebp(dir / "f.webp");
  auto ours = test::decode_bytes(bytes, 7777);
  if (!peer.decoded) {
    EXPECT_FALSE(ours) << what << ": refused by the peer but decoded here";
  } else if (ours) {
    EXPECT_EQ(ours->rgba, peer.rgba) << what;
  }
}

// A lossy file whose token partition drives the arithmetic decoder into a state no encoder makes
// (found by fuzzing): the peer still decodes it, and so must this decoder, to the same pixels.
TEST(WebpRobustness, CorruptTokenPartitionDecodesAsThePeerDoes) {
  const std::string bytes =
      read_file(std::filesystem::path(MOLTRAVINE_SOURCE_DIR) / "tests/fixtures/webp/corrupt-token-partition.webp");
  ASSERT_FALSE(bytes.empty());
  moltravine::test::TempDir dir;
  moltravine::test::write_file(dir / "f.webp", bytes);
  const auto peer = dwebp(dir / "f.webp");
  ASSERT_TRUE(peer.decoded);
  for (std::uint64_t step : {977u, 65536u}) {
    auto ours = test::decode_bytes(bytes, step);
    ASSERT_TRUE(ours) << step;
    EXPECT_TRUE(ours->rgba == peer.rgba) << step;
  }
}

TEST(WebpRobustness, EveryTruncationIsRefusedWithoutACrash) {
  for (const char* name : kSmallFiles) {
    const std::string bytes = read_file(test::test_data() / name);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto r = test::decode_bytes(bytes.substr(0, n), 977);
      EXPECT_FALSE(r) << name << " cut to " << n;
    }
  }
}

TEST(WebpRobustness, TruncatedBitstreamsNeverCrashAndAgreeWithThePeer) {
  for (const char* name : kSmallFiles) {
    const std::string bytes = read_file(test::test_data() / name);
    const std::size_t stride = std::max<std::size_t>(11, bytes.size() / 5);
    for (std::size_t n = 21; n < bytes.size(); ++n) {
      const std::string cut = cut_consistently(bytes, n);
      auto r = test::decode_bytes(cut, 1 + n % 5000);
      (void)r;
      if (n % stride == 0) expect_consistent_with_peer(cut, std::string(name) + " cut to " + std::to_string(n));
    }
  }
}

TEST(WebpRobustness, RandomFlipsNeverCrashAndAgreeWithThePeer) {
  std::mt19937 rng(20261214);
  for (const char* name : kSmallFiles) {
    const std::string bytes = read_file(test::test_data() / name);
    for (int trial = 0; trial < 40; ++trial) {
      std::string damaged = bytes;
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int f = 0; f < flips; ++f) {
        const std::size_t at = 12 + rng() % (damaged.size() - 12);
        damaged[at] = static_cast<char>(damaged[at] ^ (1 + rng() % 255));
      }
      if (trial % 10 == 0) {
        expect_consistent_with_peer(damaged, std::string(name) + " trial " + std::to_string(trial));
      } else {
        auto r = test::decode_bytes(damaged, 1 + rng() % 70000);
        (void)r;
      }
    }
  }
}

}  // namespace
}  // namespace moltravine::webp
