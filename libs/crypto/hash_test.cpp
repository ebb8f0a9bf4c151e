/*
 * Checks the SHA-1 and SHA-2 code against the system checksum tools and Python's hashlib over many
 * lengths. Each input is hashed once with the one-shot functions and again in fixed-size pieces.
 * The remaining tests set and read the public fields of `Sha256` and `Sha512` directly to probe
 * the edges of the streaming state: the length limits, empty updates, buffering at block edges,
 * forking by copy, fixed digests and the piece-joining entry point. The comparison test writes one
 * file per length into a temporary directory, runs each peer once over all files and matches the
 * output lines by file name.
 */
#include "crypto/hash.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>

#include "base/format.hpp"
#include "crypto/internal/processor.hpp"
#include "crypto/internal/sha_kernels.hpp"
#include "support/peer.hpp"
#include "support/wycheproof.hpp"

namespace moltravine::crypto {
namespace {

// The same seed always gives the same bytes, so a failing length can be reproduced; each `rng()`
// result keeps only its low 8 bits.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

using test::to_hex;

// Lengths 0 to 300 and the block edges of both block sizes further out.
std::vector<size_t> test_lengths() {
  std::vector<size_t> lengths;
  // Every length up to 300 crosses several 64-byte and 128-byte block edges, including the tails
  // where the padding's length field no longer fits in the final block.
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t base : {447u, 511u, 1023u, 4096u, 65536u, 262144u}) {
    // Each base and the next two lengths, so 1023, 1024 and 1025 straddle a multiple of both block
    // sizes.
    for (size_t d : {0u, 1u, 2u}) lengths.push_back(base + d);
  }
  return lengths;
}

// The digests a peer command prints for files f0 … fN, one "hex  name" line each.
std::map<std::string, std::string> peer_digests(const std::string& command) {
  auto r = test::run_peer(command);
  EXPECT_EQ(r.status, 0) << command;
  std::map<std::string, std::string> out;
  // Each output line is read as two whitespace-separated tokens; the map key drops the directory,
  // so it matches the plain "fN" names.
  std::istringstream lines(r.output);
  std::string digest, name;
  while (lines >> digest >> name) out[std::filesystem::path(name).filename().string()] = digest;
  return out;
}

// Our digest of `data`, computed in one update and again fed in pieces of `piece` bytes.
struct Ours {
  std::string sha1, sha256, sha384, sha512;
};

// SHA-1 has no streaming form, so only the three SHA-2 functions are fed in pieces and then
// checked against their one-shot results.
Ours our_digests(std::span<const uint8_t> data, size_t piece) {
  Sha256 s256 = sha256_new();
  Sha512 s384 = sha384_new();
  Sha512 s512 = sha512_new();
  // For empty data the loop does not run, so the states finalized below are those of the empty
  // message.
  for (size_t off = 0; off < data.size(); off += piece) {
    // The last piece is shorter: 130 bytes in pieces of 64 are fed as 64, 64 and 2.
    auto part = data.subspan(off, std::min(piece, data.size() - off));
    EXPECT_TRUE(sha256_update(s256, part));
    EXPECT_TRUE(sha512_update(s384, part));
    EXPECT_TRUE(sha512_update(s512, part));
  }
  Ours o{to_hex(sha1(data)), to_hex(sha256_finalize(s256)), to_hex(sha384_finalize(s384)), to_hex(sha512_finalize(s512))};
  // The dereference assumes the one-shot call succeeded; these inputs are far below the length
  // limits.
  EXPECT_EQ(o.sha256, to_hex(*sha256_digest(data)));
  EXPECT_EQ(o.sha384, to_hex(*sha384_digest(data)));
  EXPECT_EQ(o.sha512, to_hex(*sha512_digest(data)));
  return o;
}

TEST(Hash, MatchesCoreutilsAndPythonAcrossLengthsAndBlockEdges) {
  test::TempDir dir;
  std::vector<std::vector<uint8_t>> inputs;
  std::string files;
  auto lengths = test_lengths();
  for (size_t i = 0; i < lengths.size(); ++i) {
    // The index is the seed, so each length gets its own bytes.
    inputs.push_back(random_bytes(lengths[i], static_cast<uint32_t>(i)));
    std::string name = "f" + std::to_string(i);
    test::write_file(dir / name, std::string(inputs.back().begin(), inputs.back().end()));
    // All files go on one command line, so each tool and the script run once for the whole set.
    files += " " + test::shell_quote((dir / name).string());
  }
  std::map<std::string, std::map<std::string, std::string>> peers;
  for (const char* tool : {"sha1sum", "sha256sum", "sha384sum", "sha512sum"}) {
    peers[tool] = peer_digests(std::string(tool) + files);
  }
  // The script prints "digest algorithm/fN", so the four algorithms share one map without
  // colliding.
  const std::string script =
      "import hashlib,sys,os\n"
      "for a in ('sha1','sha256','sha384','sha512'):\n"
      "  for p in sys.argv[1:]:\n"
      "    print(hashlib.new(a, open(p,'rb').read()).hexdigest(), a + '/' + os.path.basename(p))\n";
  test::write_file(dir / "hash.py", script);
  auto py = test::run_peer(std::string(test::python()) + " " + test::shell_quote((dir / "hash.py").string()) + files);
  ASSERT_EQ(py.status, 0);
  std::map<std::string, std::string> python;
  {
    std::istringstream lines(py.output);
    std::string digest, name;
    while (lines >> digest >> name) python[name] = digest;
  }

  // Pieces just below, on and just above 64 and 128 make updates end before, on and after a block
  // edge.
  const size_t pieces[] = {1, 7, 63, 64, 65, 127, 128, 129, 1000};
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string name = "f" + std::to_string(i);
    // Inputs above 4096 bytes always use 1000-byte pieces; the rest cycle through the list, so
    // length 10 (index 10) is fed 7 bytes at a time.
    size_t piece = lengths[i] > 4096 ? 1000 : pieces[i % std::size(pieces)];
    Ours o = our_digests(inputs[i], piece);
    // `operator[]` yields an empty string when a peer printed no line for a file, so a missing
    // line shows as a mismatch.
    EXPECT_EQ(o.sha1, peers["sha1sum"][name]) << "length " << lengths[i];
    EXPECT_EQ(o.sha256, peers["sha256sum"][name]) << "length " << lengths[i];
    EXPECT_EQ(o.sha384, peers["sha384sum"][name]) << "length " << lengths[i];
    EXPECT_EQ(o.sha512, peers["sha512sum"][name]) << "length " << lengths[i];
    EXPECT_EQ(o.sha1, python["sha1/" + name]) << "length " << lengths[i];
    EXPECT_EQ(o.sha256, python["sha256/" + name]) << "length " << lengths[i];
    EXPECT_EQ(o.sha384, python["sha384/" + name]) << "length " << lengths[i];
    EXPECT_EQ(o.sha512, python["sha512/" + name]) << "length " << lengths[i];
  }
}

// Both compressors start from the same initial chaining value and take the same blocks, so the
// whole `state` arrays must match.
TEST(Hash, Sha256CompressorsAgree) {
  // The streaming state uses the SHA extensions on processors that have them; the portable
  // compressor must give the same chaining values.
  if (!detail::hw_sha_capable()) GTEST_SKIP() << "processor without the SHA extensions";
  // 2, 3 and 17 blocks exercise the multi-block loop of each compressor, not just one compression.
  for (size_t blocks : {1u, 2u, 3u, 17u}) {
    auto data = random_bytes(64 * blocks, static_cast<uint32_t>(blocks));
    Sha256 a = sha256_new();
    Sha256 b = sha256_new();
    detail::sha256_compress_portable(a.state, data.data(), blocks);
    detail::sha256_compress_shani(b.state, data.data(), blocks);
    EXPECT_EQ(0, std::memcmp(a.state, b.state, sizeof a.state)) << blocks;
  }
}

TEST(Hash, Sha256RefusesTotalsPastTheLengthField) {
  const uint64_t limit = (uint64_t{1} << 61) - 1;
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  Sha256 s = sha256_new();
  // limit - 5 plus 6 bytes is exactly 2^61, one past the limit, so this update must fail; plus 5
  // lands exactly on the limit.
  s.total = limit - 5;  // a state that has seen almost 2^61 bytes (the count is all that matters)
  Sha256 before = s;
  auto r = sha256_update(s, std::span(six, 6));  // would reach exactly 2^61
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MessageTooLong{});
  // Comparing the whole record checks that the refusal left buffer, chaining value, `buffered` and
  // `total` all untouched.
  EXPECT_EQ(0, std::memcmp(&s, &before, sizeof s));
  EXPECT_TRUE(sha256_update(s, std::span(six, 5)));  // exactly 2^61 - 1 is allowed
  EXPECT_EQ(s.total, limit);
  // Once at the limit, even one more byte is refused.
  EXPECT_FALSE(sha256_update(s, std::span(six, 1)));
  EXPECT_EQ(error_name(MessageTooLong{}), "MessageTooLong");
}

TEST(Hash, Sha512RefusesCountsReaching2To125) {
  const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
  Sha512 s = sha512_new();
  s.total_high = (uint64_t{1} << 61) - 1;
  // Count is (2^61 - 1)·2^64 + 2^64 - 5. Adding 5 carries into the high word and gives 2^125,
  // which is refused; adding 4 gives 2^125 - 1, the largest allowed.
  s.total_low = ~uint64_t{0} - 4;  // the next 5 bytes carry into the high word
  Sha512 before = s;
  ASSERT_FALSE(sha512_update(s, std::span(six, 6)));
  ASSERT_FALSE(sha512_update(s, std::span(six, 5)));
  EXPECT_EQ(0, std::memcmp(&s, &before, sizeof s));
  EXPECT_TRUE(sha512_update(s, std::span(six, 4)));
  EXPECT_EQ(s.total_low, ~uint64_t{0});
}

TEST(Hash, EmptyUpdateChangesNothing) {
  // 70 bytes leave 6 bytes in the buffer, so the empty update below must not disturb a partial
  // block either.
  auto data = random_bytes(70, 9);
  Sha256 s = sha256_new();
  ASSERT_TRUE(sha256_update(s, data));
  Sha256 before = s;
  ASSERT_TRUE(sha256_update(s, std::span<const uint8_t>()));
  EXPECT_EQ(0, std::memcmp(&s, &before, sizeof s));
  Sha512 t = sha512_new();
  ASSERT_TRUE(sha512_update(t, data));
  Sha512 before512 = t;
  ASSERT_TRUE(sha512_update(t, std::span<const uint8_t>()));
  EXPECT_EQ(0, std::memcmp(&t, &before512, sizeof t));
}

TEST(Hash, BufferingFollowsTheBlockEdges) {
  auto data = random_bytes(130, 3);
  Sha256 s = sha256_new();
  // 63 bytes stay buffered; the 64th completes the block, which is compressed and leaves
  // `buffered` at 0.
  ASSERT_TRUE(sha256_update(s, std::span(data).first(63)));
  EXPECT_EQ(s.buffered, 63u);
  ASSERT_TRUE(sha256_update(s, std::span(data).subspan(63, 1)));
  EXPECT_EQ(s.buffered, 0u);
  Sha256 t = sha256_new();
  // 130 bytes: two whole blocks are compressed and the last 2 bytes sit at the start of `buffer`.
  ASSERT_TRUE(sha256_update(t, data));
  EXPECT_EQ(t.buffered, 2u);
  EXPECT_EQ(t.total, 130u);
  EXPECT_EQ(0, std::memcmp(t.buffer, data.data() + 128, 2));
}

TEST(Hash, ForkingByCopy) {
  Sha256 s = sha256_new();
  ASSERT_TRUE(sha256_update(s, std::string_view("ab")));
  // `s` is passed by value, so it can keep absorbing; adding "c" below must give the digest of
  // "abc".
  Sha256Digest fork = sha256_finalize(s);
  EXPECT_EQ(fork, *sha256_digest(std::string_view("ab")));
  ASSERT_TRUE(sha256_update(s, std::string_view("c")));
  EXPECT_EQ(base::hex_lower(sha256_finalize(s)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hash, FixedValues) {
  EXPECT_EQ(*sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*sha256_hex(std::span<const uint8_t>()), base::hex_lower(sha256_of_empty()));
  EXPECT_EQ(base::hex_lower(sha256_of_empty()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The two checks on hand-made digests confirm that `hex_lower` prints byte 0 first and the high
  // nibble before the low one.
  Sha256Digest zeros{};
  EXPECT_EQ(base::hex_lower(zeros), std::string(64, '0'));
  Sha256Digest ab{};
  ab[0] = 0xab;
  EXPECT_EQ(base::hex_lower(ab).substr(0, 4), "ab00");
  EXPECT_EQ(to_hex(sha1(std::string_view(""))), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // SHA-384 is not a prefix of SHA-512: it starts from its own initial value.
  auto s384 = *sha384_digest(std::span<const uint8_t>());
  auto s512 = *sha512_digest(std::span<const uint8_t>());
  // The first 48 bytes are compared, which would be equal if SHA-384 were just a truncated SHA-512
  // of the same state.
  EXPECT_NE(0, std::memcmp(s384.data(), s512.data(), 48));
}

TEST(Hash, MessagePieces) {
  const uint8_t a[] = {0x61}, b[] = {0x62}, c[] = {0x63}, abc[] = {0x61, 0x62, 0x63};
  // 5 is outside the named ids and falls into the SHA-512 case.
  for (HashId id : {HashId{0}, HashId{1}, HashId{2}, HashId{5}}) {
    auto joined = hash_message_pieces(id, {std::span<const uint8_t>(abc)});
    EXPECT_EQ(hash_message_pieces(id, {std::span<const uint8_t>(a), std::span<const uint8_t>(b),
                                       std::span<const uint8_t>(c)}),
              joined);
    EXPECT_EQ(joined.size(), id == 0 ? 32u : id == 1 ? 48u : 64u);
  }
  auto sha512_abc = *sha512_digest(std::span<const uint8_t>(abc));
  EXPECT_EQ(to_hex(hash_message_pieces(5, {std::span<const uint8_t>(abc)})), to_hex(sha512_abc));
  auto empty256 = sha256_of_empty();
  // With no pieces at all, the result is the digest of the empty message.
  EXPECT_EQ(hash_message_pieces(0, std::span<const std::span<const uint8_t>>()),
            std::vector<uint8_t>(empty256.begin(), empty256.end()));
  auto sha384_abc = *sha384_digest(std::span<const uint8_t>(abc));
  EXPECT_EQ(to_hex(hash_message_pieces(1, {std::span<const uint8_t>(abc)})), to_hex(sha384_abc));
}

}  // namespace
}  // namespace moltravine::crypto
