#include "compress/inflate.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/bytes.hpp"
#include "compress/internal/test_streams.hpp"
#include "support/peer.hpp"

namespace moltravine::compress {
namespace {

using test_streams::BitWriter;
using test_streams::Bytes;
using test_streams::from_hex;

constexpr InflateBudget kWide{1u << 30, 1u << 30, 0, 1u << 20};

// Inflates `bytes` as raw DEFLATE, `units` at a time, checking that no step overruns its units.
std::expected<Bytes, InflateError> inflate_raw(const Bytes& bytes, const InflateBudget& budget = kWide,
                                               std::uint64_t units = kInflateStepUnits) {
  auto inflater = inflater_new(base::make_shared_bytes(bytes), 0, bytes.size(), 32768, std::nullopt, budget);
  if (!inflater) return std::unexpected(inflater.error());
  for (;;) {
    auto r = inflate_step(*inflater, units);
    if (!r) return std::unexpected(r.error());
    EXPECT_LE(r->units_used, units);
    if (r->status == InflateStatus::Done) break;
    EXPECT_GT(r->units_used, 0u) << "a pending step must make progress";
  }
  return take_inflate_output(std::move(*inflater));
}

std::expected<Bytes, InflateError> inflate_zlib(const Bytes& bytes, const InflateBudget& budget = kWide,
                                                std::uint64_t units = kInflateStepUnits) {
  auto inflater = zlib_open(base::make_shared_bytes(bytes), budget);
  if (!inflater) return std::unexpected(inflater.error());
  for (;;) {
    auto r = inflate_step(*inflater, units);
    if (!r) return std::unexpected(r.error());
    if (r->status == InflateStatus::Done) break;
  }
  return take_inflate_output(std::move(*inflater));
}

// A fixed block holding the given literals, then a length 3 match at `distance` (when non-zero).
Bytes fixed_block(const std::string& literals, unsigned distance, bool final = true) {
  BitWriter w;
  w.put(final ? 1 : 0, 1);
  w.put(1, 2);
  for (unsigned char c : literals) w.fixed_literal(c);
  if (distance != 0) w.fixed_match(3, distance);
  w.fixed_literal(256);
  return w.finish();
}

// A dynamic block header whose code-length code gives one-bit codes to code lengths 0 and 1,
// followed by the given literal/length and distance code lengths (each 0 or 1).
BitWriter dynamic_header(const std::vector<int>& lit_lengths, const std::vector<int>& dist_lengths) {
  BitWriter w;
  w.put(1, 1);
  w.put(2, 2);
  w.put(static_cast<unsigned>(lit_lengths.size() - 257), 5);
  w.put(static_cast<unsigned>(dist_lengths.size() - 1), 5);
  w.put(18 - 4, 4);  // 18 code-length code lengths, up to the one of symbol 1
  // Order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1: symbol 0 at index 3, symbol 1 at 17.
  for (int i = 0; i < 18; ++i) w.put(i == 3 || i == 17 ? 1 : 0, 3);
  for (int l : lit_lengths) w.put_code(static_cast<unsigned>(l), 1);
  for (int l : dist_lengths) w.put_code(static_cast<unsigned>(l), 1);
  return w;
}

struct RefusedCase {
  const char* name;
  Bytes stream;
  InflateError error;
};

TEST(Inflate, RefusesMalformedRawStreams) {
  // A stored block header with LEN 1 and NLEN 0.
  const Bytes bad_nlen = from_hex("01 01 00 00 00 41");
  // Dynamic header: BFINAL 1, BTYPE 2, HLIT field 30.
  const Bytes hlit_30 = from_hex("35 03 00 00 00");
  // Code-length code with a single one-bit code: never allowed.
  BitWriter single_cl;
  single_cl.put(1, 1);
  single_cl.put(2, 2);
  single_cl.put(0, 5);
  single_cl.put(0, 5);
  single_cl.put(0, 4);
  for (int l : {0, 0, 0, 1}) single_cl.put(static_cast<unsigned>(l), 3);
  // Code-length code {16: 1 bit, 0: 1 bit}; the first symbol is 16, a repeat of nothing.
  BitWriter first_repeat;
  first_repeat.put(1, 1);
  first_repeat.put(2, 2);
  first_repeat.put(0, 5);
  first_repeat.put(0, 5);
  first_repeat.put(0, 4);
  for (int l : {1, 0, 0, 1}) first_repeat.put(static_cast<unsigned>(l), 3);
  first_repeat.put_code(1, 1);
  first_repeat.put(0, 8);
  // All literal/length code lengths 0: no end-of-block code.
  BitWriter no_end = dynamic_header(std::vector<int>(257, 0), {0});
  no_end.put(0, 8);
  // Only symbol 256 has a (one-bit) code; a 1 bit matches no code.
  std::vector<int> only_end(257, 0);
  only_end[256] = 1;
  BitWriter bad_code = dynamic_header(only_end, {0});
  bad_code.put(1, 1);
  // A fixed-code length symbol 286 is reserved.
  BitWriter reserved_length;
  reserved_length.put(1, 1);
  reserved_length.put(1, 2);
  reserved_length.put_code(0b11000110, 8);
  reserved_length.put(0, 16);
  // Fixed-code distance symbol 30 is reserved.
  BitWriter reserved_distance;
  reserved_distance.put(1, 1);
  reserved_distance.put(1, 2);
  reserved_distance.fixed_literal('a');
  reserved_distance.fixed_literal(257);
  reserved_distance.put_code(30, 5);
  reserved_distance.put(0, 16);

  const RefusedCase cases[] = {
      {"03 00 00", from_hex("03 00 00"), InflateError::TrailingData},
      {"03", from_hex("03"), InflateError::Truncated},
      {"empty", {}, InflateError::Truncated},
      {"stored NLEN", bad_nlen, InflateError::StoredLength},
      {"stored cut", from_hex("01 05 00 fa ff 41 42"), InflateError::Truncated},
      {"stored LEN cut", from_hex("01 05 00 fa"), InflateError::Truncated},
      {"BTYPE 3", from_hex("07 00"), InflateError::ReservedBlock},
      {"HLIT 30", hlit_30, InflateError::InvalidTree},
      {"single code-length code", single_cl.finish(), InflateError::IncompleteTree},
      {"first repeat", first_repeat.finish(), InflateError::InvalidRepeat},
      {"no end code", no_end.finish(), InflateError::MissingEndCode},
      {"bad code", bad_code.finish(), InflateError::InvalidCode},
      {"length 286", reserved_length.finish(), InflateError::ReservedSymbol},
      {"distance 30", reserved_distance.finish(), InflateError::ReservedSymbol},
      {"first distance", fixed_block("", 1), InflateError::InvalidDistance},
      {"distance past output", fixed_block("ab", 3), InflateError::InvalidDistance},
      {"non-final last block", fixed_block("ab", 0, false), InflateError::Truncated},
  };
  for (const auto& c : cases) {
    for (std::uint64_t units : {std::uint64_t{1}, std::uint64_t{3}, kInflateStepUnits}) {
      auto r = inflate_raw(c.stream, kWide, units);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name << ": got " << inflate_error_name(r.error());
    }
  }
}

TEST(Inflate, AcceptsSmallHandMadeStreams) {
  EXPECT_EQ(inflate_raw(from_hex("03 00")), Bytes{});
  EXPECT_EQ(inflate_raw(from_hex("01 03 00 fc ff 61 62 63")), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(inflate_raw(fixed_block("ab", 2)), (Bytes{'a', 'b', 'a', 'b', 'a'}));
  // A block that uses one literal code of one bit and no distances.
  std::vector<int> only_end(257, 0);
  only_end[256] = 1;
  BitWriter w = dynamic_header(only_end, {0});
  w.put(0, 1);
  EXPECT_EQ(inflate_raw(w.finish()), Bytes{});
  // An empty non-final stored block, then a final fixed one.
  Bytes two = from_hex("00 00 00 ff ff");
  for (auto b : fixed_block("x", 0)) two.push_back(b);
  EXPECT_EQ(inflate_raw(two), Bytes{'x'});
}

TEST(Inflate, EnforcesBudgets) {
  const Bytes empty = from_hex("03 00");
  EXPECT_EQ(inflate_raw(empty, {100, 100, 0, 0}).error(), InflateError::InvalidBudget);
  EXPECT_EQ(inflate_raw(empty, {1, 100, 0, 1}).error(), InflateError::InputBudget);
  EXPECT_TRUE(inflate_raw(empty, {2, 0, 0, 1}));

  Bytes two_blocks = from_hex("00 00 00 ff ff 03 00");
  EXPECT_EQ(inflate_raw(two_blocks, {100, 100, 0, 1}).error(), InflateError::BlockBudget);
  EXPECT_TRUE(inflate_raw(two_blocks, {100, 100, 0, 2}));

  // Exactly max_output_bytes is allowed, one more is refused, whatever kind of block made it.
  Bytes stored = from_hex("01 03 00 fc ff 61 62 63");
  Bytes literals = fixed_block("abc", 0);
  Bytes match = fixed_block("", 0);
  match = fixed_block("a", 1);  // a, then a match of 3: "aaaa"
  for (const auto& [stream, size] : {std::pair{stored, 3}, {literals, 3}, {match, 4}}) {
    EXPECT_TRUE(inflate_raw(stream, {100, std::uint64_t(size), 0, 1}));
    for (std::uint64_t units : {std::uint64_t{1}, kInflateStepUnits})
      EXPECT_EQ(inflate_raw(stream, {100, std::uint64_t(size - 1), 0, 1}, units).error(), InflateError::OutputBudget);
  }
}

TEST(Inflate, ZlibHeaderAndTrailer) {
  struct Case {
    const char* name;
    Bytes stream;
    InflateError error;
  };
  const Case cases[] = {
      {"short", from_hex("78 01 03 00 00"), InflateError::Truncated},
      {"CINFO 8", from_hex("88 98 03 00 00 00 00 01"), InflateError::InvalidHeader},
      {"method 7", from_hex("77 01 03 00 00 00 00 01"), InflateError::InvalidHeader},
      {"FCHECK", from_hex("78 02 03 00 00 00 00 01"), InflateError::InvalidHeader},
      {"FDICT short", from_hex("78 20 03 00 00 00 00 01"), InflateError::Truncated},
      {"FDICT", from_hex("78 20 00 00 00 01 03 00 00 00 00 01"), InflateError::DictionaryRequired},
      {"Adler-32", from_hex("78 9c 03 00 00 00 00 02"), InflateError::Checksum},
      {"trailing", from_hex("78 9c 03 00 00 00 00 00 01"), InflateError::TrailingData},
  };
  for (const auto& c : cases) {
    auto r = inflate_zlib(c.stream);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": got " << inflate_error_name(r.error());
  }
  EXPECT_EQ(inflate_zlib(from_hex("78 01 03 00 00 00 00 01")), Bytes{});
  EXPECT_EQ(inflate_zlib(from_hex("78 01 03 00 00 00 00 01"), {7, 10, 0, 1}).error(), InflateError::InputBudget);
  EXPECT_EQ(inflate_zlib(from_hex("78 01 03 00 00 00 00 01"), {8, 10, 0, 0}).error(), InflateError::InvalidBudget);
  EXPECT_EQ(inflate_error_message(InflateError::Checksum), "compressed stream: Adler-32 mismatch");
}

TEST(Inflate, ZlibWindowLimitsDistances) {
  // CMF 0x08 (window 256), FLG 0x1d; 300 stored bytes, then a match at distance 256 or 257.
  Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  auto stream_with = [&](unsigned distance) {
    Bytes s = from_hex("08 1d 00 2c 01 d3 fe");
    s.insert(s.end(), data.begin(), data.end());
    Bytes block = fixed_block("", distance);
    s.insert(s.end(), block.begin(), block.end());
    Bytes expected = data;
    for (int i = 0; i < 3; ++i) expected.push_back(expected[expected.size() - distance]);
    std::uint32_t a = adler32(expected);
    for (int shift : {24, 16, 8, 0}) s.push_back(static_cast<std::uint8_t>(a >> shift));
    return std::pair{s, expected};
  };
  auto [ok, expected] = stream_with(256);
  EXPECT_EQ(inflate_zlib(ok), expected);
  EXPECT_EQ(inflate_zlib(stream_with(257).first).error(), InflateError::InvalidDistance);
}

TEST(Inflate, OutputOnlyWhenDoneAndErrorsStick) {
  auto inflater = inflater_new(base::make_shared_bytes(fixed_block("hello", 0)), 0, 4, 32768, std::nullopt, kWide);
  ASSERT_TRUE(inflater);
  EXPECT_EQ(take_inflate_output(std::move(*inflater)).error(), InflateError::NotFinished);
  EXPECT_EQ(inflate_error_message(InflateError::NotFinished), "compressed stream: output is not validated yet");

  auto cut = inflater_new(base::make_shared_bytes(fixed_block("hello", 0)), 0, 4, 32768, std::nullopt, kWide);
  ASSERT_TRUE(cut);
  EXPECT_EQ(inflate_step(*cut, 1000).error(), InflateError::Truncated);
  EXPECT_EQ(inflate_step(*cut, 1000).error(), InflateError::Truncated);
  EXPECT_EQ(take_inflate_output(std::move(*cut)).error(), InflateError::Truncated);
}

TEST(Inflate, StartsAtAGivenBitAndStopsAtEnd) {
  // Three bits of something else, then the fixed block "hi", then bytes past `end`.
  BitWriter w;
  w.put(5, 3);
  w.put(1, 1);
  w.put(1, 2);
  w.fixed_literal('h');
  w.fixed_literal('i');
  w.fixed_literal(256);
  Bytes s = w.finish();
  const std::uint64_t end = s.size();
  s.push_back(0xFF);
  auto inflater = inflater_new(base::make_shared_bytes(s), 3, end, 32768, std::nullopt, kWide);
  ASSERT_TRUE(inflater);
  auto r = inflate_step(*inflater, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, InflateStatus::Done);
  EXPECT_EQ(r->units_used, 4u);  // header, two literals, end of block
  EXPECT_EQ(take_inflate_output(std::move(*inflater)), (Bytes{'h', 'i'}));
}

// Streams made by python3's zlib at every level and strategy, with flushes that leave empty
// stored blocks and windows below 32 KiB, inflate back to the input at every step size.
TEST(InflatePeer, PythonZlibStreams) {
  test::TempDir dir;
  const Bytes input = test_streams::mixed_corpus(200000, 7);
  test::write_file(dir / "input", std::string(input.begin(), input.end()));
  const char* script = R"PY(
import sys, zlib
d = sys.argv[1]
src = open(d + '/input', 'rb').read()
def put(name, data): open(d + '/' + name, 'wb').write(data)
for level in range(10):
    put('z%d' % level, zlib.compress(src, level))
for name, strategy in [('fixed', zlib.Z_FIXED), ('rle', zlib.Z_RLE), ('huffman', zlib.Z_HUFFMAN_ONLY), ('filtered', zlib.Z_FILTERED)]:
    c = zlib.compressobj(9, zlib.DEFLATED, 15, 9, strategy)
    put(name, c.compress(src) + c.flush())
for wbits in (9, 10, 12):
    c = zlib.compressobj(9, zlib.DEFLATED, wbits, 9)
    put('w%d' % wbits, c.compress(src) + c.flush())
c = zlib.compressobj(6, zlib.DEFLATED, -15)
put('raw', c.compress(src) + c.flush())
c = zlib.compressobj(6, zlib.DEFLATED, 15)
out = b''
for i in range(0, len(src), 40000):
    out += c.compress(src[i:i + 40000]) + c.flush(zlib.Z_SYNC_FLUSH if i % 80000 else zlib.Z_FULL_FLUSH)
put('flushed', out + c.flush())
)PY";
  auto r = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(script) + " " +
                          test::shell_quote(dir.path().string()));
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> names = {"fixed", "rle", "huffman", "filtered", "w9", "w10", "w12", "flushed"};
  for (int level = 0; level <= 9; ++level) names.push_back("z" + std::to_string(level));
  for (const auto& name : names) {
    const std::string text = test::read_file(dir / name);
    const Bytes stream(text.begin(), text.end());
    for (std::uint64_t units : {std::uint64_t{1}, std::uint64_t{97}, std::uint64_t{4096}, kInflateStepUnits}) {
      if (units == 1 && name != "z6") continue;  // one unit at a time is slow; once is enough
      auto out = inflate_zlib(stream, kWide, units);
      ASSERT_TRUE(out) << name << " units " << units << ": " << inflate_error_name(out.error());
      EXPECT_TRUE(*out == input) << name << " units " << units;
    }
  }
  const std::string raw = test::read_file(dir / "raw");
  auto out = inflate_raw(Bytes(raw.begin(), raw.end()));
  ASSERT_TRUE(out);
  EXPECT_TRUE(*out == input);
  // Exactly the output size passes; one byte less is refused.
  const std::string z9 = test::read_file(dir / "z9");
  const Bytes z9_bytes(z9.begin(), z9.end());
  EXPECT_TRUE(inflate_zlib(z9_bytes, {1u << 30, input.size(), 0, 1000}));
  EXPECT_EQ(inflate_zlib(z9_bytes, {1u << 30, input.size() - 1, 0, 1000}).error(), InflateError::OutputBudget);
}

// Cut and corrupted streams are refused or decoded exactly as python3's zlib decides, never past
// the output budget.
TEST(InflatePeer, CutAndMutatedStreamsAgreeWithZlib) {
  test::TempDir dir;
  const Bytes input = test_streams::mixed_corpus(6000, 11);
  test::write_file(dir / "input", std::string(input.begin(), input.end()));
  // The python side makes the mutants from a fixed seed and writes, for each, whether zlib
  // accepts it and what it decodes to.
  const char* script = R"PY(
import sys, zlib, random
d = sys.argv[1]
src = open(d + '/input', 'rb').read()
rng = random.Random(1234)
streams = []
for level, strategy in [(9, zlib.Z_DEFAULT_STRATEGY), (9, zlib.Z_FIXED), (1, zlib.Z_RLE), (6, zlib.Z_HUFFMAN_ONLY)]:
    for wbits in (15, -15):
        c = zlib.compressobj(level, zlib.DEFLATED, wbits, 9, strategy)
        streams.append((wbits, c.compress(src) + c.flush()))
out = open(d + '/cases', 'wb')
def case(wbits, data):
    try:
        dec = zlib.decompressobj(wbits)
        res = dec.decompress(data)
        ok = dec.eof and not dec.unused_data
    except zlib.error:
        ok, res = False, b''
    if not ok: res = b''
    out.write(bytes([wbits < 0]) + len(data).to_bytes(4, 'little') + data + bytes([ok]) + len(res).to_bytes(4, 'little') + res)
for wbits, s in streams:
    for cut in range(0, len(s) + 1, max(1, len(s) // 40)):
        case(wbits, s[:cut])
    case(wbits, s)
    case(wbits, s + b'\0')
    for _ in range(250):
        m = bytearray(s)
        for _ in range(rng.randint(1, 3)):
            i = rng.randrange(len(m))
            m[i] ^= 1 << rng.randrange(8)
        case(wbits, bytes(m))
)PY";
  auto r = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(script) + " " +
                          test::shell_quote(dir.path().string()));
  ASSERT_EQ(r.status, 0);
  const std::string cases = test::read_file(dir / "cases");
  std::size_t at = 0;
  auto u32 = [&]() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(std::uint8_t(cases[at + i])) << (8 * i);
    at += 4;
    return v;
  };
  int count = 0, accepted = 0;
  while (at < cases.size()) {
    const bool raw = cases[at++] != 0;
    const std::uint32_t n = u32();
    const Bytes stream(cases.begin() + at, cases.begin() + at + n);
    at += n;
    const bool ok = cases[at++] != 0;
    const std::uint32_t m = u32();
    const Bytes expected(cases.begin() + at, cases.begin() + at + m);
    at += m;
    const std::uint64_t cap = input.size() + 1000;
    const InflateBudget budget{1u << 20, cap, 0, 1000};
    const std::uint64_t units = count % 2 ? 333 : kInflateStepUnits;
    auto out = raw ? inflate_raw(stream, budget, units) : inflate_zlib(stream, budget, units);
    ++count;
    if (!ok && out) {
      ADD_FAILURE() << "case " << count << ": accepted a stream zlib refuses: " << test_streams::to_hex(stream);
      continue;
    }
    if (ok) {
      ASSERT_TRUE(out) << "case " << count << ": " << inflate_error_name(out.error());
      EXPECT_TRUE(*out == expected) << "case " << count;
      ++accepted;
    }
  }
  EXPECT_GT(count, 1000);
  EXPECT_GT(accepted, 20);
}

}  // namespace
}  // namespace moltravine::compress
