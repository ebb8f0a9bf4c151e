#pragma once
// Test helpers: the peer decoder (dwebp from the Debian package `webp`) and our own decoder driven
// with a chosen step size.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "support/peer.hpp"
#include "webp/webp.hpp"

namespace moltravine::webp {
inline void PrintTo(const WebpError& e, std::ostream* os) { *os << webp_error_display(e); }
}  // namespace moltravine::webp

namespace moltravine::webp::test {

using moltravine::test::read_file;
using moltravine::test::run_peer;
using moltravine::test::shell_quote;

struct PeerImage {
  bool decoded = false;
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// `dwebp -pam` of the file: RGBA rows, or decoded = false when the peer refuses the file.
inline PeerImage dwebp(const std::filesystem::path& path) {
  PeerImage out;
  auto r = run_peer("dwebp -quiet -pam " + shell_quote(path.string()) + " -o - 2>/dev/null");
  if (r.status != 0) return out;
  const std::string& s = r.output;
  const auto end = s.find("ENDHDR\n");
  if (end == std::string::npos) return out;
  const std::string header = s.substr(0, end);
  auto field = [&](const char* name) -> std::uint32_t {
    auto p = header.find(name);
    return p == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(header.substr(p + std::strlen(name))));
  };
  out.width = field("WIDTH ");
  out.height = field("HEIGHT ");
  if (field("DEPTH ") != 4) return out;
  out.rgba.assign(s.begin() + static_cast<std::ptrdiff_t>(end + 7), s.end());
  out.decoded = out.rgba.size() == std::size_t(out.width) * out.height * 4;
  return out;
}

inline base::SharedBytes input_of(const std::string& bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

// Wider than the texture limits, so large corpus files are compared too.
inline WebpLimits test_limits() {
  WebpLimits l = texture_webp_limits();
  l.input = 1ull << 26;
  l.pixels = 1ull << 26;
  l.working = 1ull << 30;
  return l;
}

inline std::expected<WebpImage, WebpError> decode_bytes(const std::string& bytes, std::uint64_t units = 65536) {
  return decode_webp(input_of(bytes), test_limits(), units);
}

// Decodes `path` with several step sizes and compares each with the peer. Returns the number of
// step sizes that matched (0 when the peer refuses and so do we).
inline void expect_matches_peer(const std::filesystem::path& path, std::initializer_list<std::uint64_t> steps) {
  const PeerImage peer = dwebp(path);
  const std::string bytes = read_file(path);
  for (std::uint64_t units : steps) {
    auto ours = decode_bytes(bytes, units);
    if (!peer.decoded) {
      EXPECT_FALSE(ours.has_value()) << path << " is refused by the peer but decoded here";
      continue;
    }
    ASSERT_TRUE(ours.has_value()) << path << ": " << webp_error_display(ours.error());
    ASSERT_EQ(ours->width, peer.width) << path;
    ASSERT_EQ(ours->height, peer.height) << path;
    if (ours->rgba != peer.rgba) {
      std::size_t i = 0;
      while (i < ours->rgba.size() && ours->rgba[i] == peer.rgba[i]) ++i;
      ADD_FAILURE() << path << " differs from the peer at byte " << i << " (pixel " << i / 4 % ours->width << ", "
                    << i / 4 / ours->width << ") with " << units << " units per step";
      return;
    }
  }
}

inline std::filesystem::path test_data() {
  return std::filesystem::path(moltravine::test::shared_dir()) / "testdata" / "libwebp-test-data";
}

inline std::vector<std::filesystem::path> webp_files(const std::string& prefix_filter = {}) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(test_data())) {
    if (e.path().extension() == ".webp" && e.path().filename().string().starts_with(prefix_filter)) {
      files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// MD5 (RFC 1321), for comparing with the reference list that ships with the conformance files.
inline std::string md5_hex(const std::string& message) {
  static const std::uint32_t k[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static const int r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                            14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
  std::string m = message;
  const std::uint64_t bit_length = std::uint64_t(message.size()) * 8;
  m.push_back(static_cast<char>(0x80));
  while (m.size() % 64 != 56) m.push_back('\0');
  for (int i = 0; i < 8; ++i) m.push_back(static_cast<char>(bit_length >> (8 * i)));
  std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (std::size_t off = 0; off < m.size(); off += 64) {
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      for (int b = 0; b < 4; ++b) w[i] |= std::uint32_t(static_cast<std::uint8_t>(m[off + 4 * i + b])) << (8 * b);
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      const std::uint32_t t = d;
      d = c;
      c = b;
      const std::uint32_t x = a + f + k[i] + w[g];
      b = b + ((x << r[i]) | (x >> (32 - r[i])));
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }
  std::string hex;
  const char* digits = "0123456789abcdef";
  for (std::uint32_t v : h) {
    for (int i = 0; i < 4; ++i) {
      hex.push_back(digits[(v >> (8 * i + 4)) & 0xf]);
      hex.push_back(digits[(v >> (8 * i)) & 0xf]);
    }
  }
  return hex;
}

// The image as the peer writes it with -pam.
inline std::string pam_of(const WebpImage& image) {
  return "P7\nWIDTH " + std::to_string(image.width) + "\nHEIGHT " + std::to_string(image.height) +
         "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" + std::string(image.rgba.begin(), image.rgba.end());
}

// The reference MD5 of the peer's -pam output for a conformance file, or empty when not listed.
inline std::string reference_md5(const std::filesystem::path& path) {
  static const std::string list = read_file(test_data() / "libwebp_tests.md5");
  const std::string needle = "  " + path.filename().string() + ".pam\n";
  const auto at = list.find(needle);
  if (at == std::string::npos || at < 32) return {};
  return list.substr(at - 32, 32);
}

// Like expect_matches_peer, but against the reference list when the file is in it.
inline void expect_matches_reference(const std::filesystem::path& path, std::initializer_list<std::uint64_t> steps) {
  std::string md5 = reference_md5(path);
  if (md5.empty() && std::filesystem::file_size(path) > (1u << 20)) {
    // A large file: only the peer's digest crosses the pipe.
    auto r = run_peer("dwebp -quiet -pam " + shell_quote(path.string()) + " -o - | md5sum");
    if (r.status == 0 && r.output.size() >= 32) md5 = r.output.substr(0, 32);
  }
  if (md5.empty()) return expect_matches_peer(path, steps);
  const std::string bytes = read_file(path);
  for (std::uint64_t units : steps) {
    auto ours = decode_bytes(bytes, units);
    ASSERT_TRUE(ours.has_value()) << path << ": " << webp_error_display(ours.error());
    EXPECT_EQ(md5_hex(pam_of(*ours)), md5) << path << " with " << units << " units per step";
  }
}

// The chunk FourCC of the image: "VP8L", "VP8 " or, for extended files, what follows VP8X.
inline bool is_lossless_file(const std::string& bytes) {
  return bytes.find("VP8L") != std::string::npos && bytes.find("VP8 ") == std::string::npos;
}

}  // namespace moltravine::webp::test
