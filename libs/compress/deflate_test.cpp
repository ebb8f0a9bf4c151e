/*
 * Tests the DEFLATE encoder in its whole-input and streaming forms. They cover option and budget
 * checks, exact bit layouts built with BitWriter, errors that stick, output that does not depend
 * on step or piece sizes, and byte-for-byte agreement with a reference encoder run under python3.
 * The helpers `encode` and `inflate` drive the stepped encoder and the stepped inflater to
 * completion, so each test compares finished streams. `encode_in_pieces` feeds the streaming
 * encoder and must give the same bytes as `encode`.
 */
#include "compress/deflate.hpp"

#include <gtest/gtest.h>

#include <span>
#include <stdexcept>
#include <string>

#include "base/bytes.hpp"
#include "compress/inflate.hpp"
#include "compress/internal/test_streams.hpp"
#include "support/peer.hpp"

namespace moltravine::compress {
namespace {

using test_streams::BitWriter;
using test_streams::Bytes;
using test_streams::from_hex;
using test_streams::to_hex;

// Caps that never bind for these inputs, blocks of 32768 bytes and a chain limit of 32, the same
// block size and chain as the peer test's variant "a".
constexpr DeflateOptions kBundle{2147483647, 2147483647, 1048576, 32768, 32};

// Calls deflate_step with `units` per call until it reports completion, then takes the stream. A
// step error is returned as is, so a test sees the first error the encoder raises.
std::expected<Bytes, DeflateError> encode(const Bytes& input, const DeflateOptions& options, bool zlib,
                                          std::uint64_t units = kDeflateStepUnits) {
  auto encoder = deflate_encoder_new(base::make_shared_bytes(input), options, zlib);
  if (!encoder) return std::unexpected(encoder.error());
  for (;;) {
    auto r = deflate_step(*encoder, units);
    if (!r) return std::unexpected(r.error());
    if (*r) break;
  }
  return finish_deflate(std::move(*encoder));
}

// Decodes raw DEFLATE from bit 0 over the whole buffer with a 32768-byte window, or the zlib form
// through zlib_open, under caps of 2^30 bytes. Only the block cap is left to the caller, so tests
// can count blocks.
std::expected<Bytes, InflateError> inflate(const Bytes& stream, bool zlib, std::uint64_t max_blocks = 1u << 20) {
  const InflateBudget budget{1u << 30, 1u << 30, 0, max_blocks};
  auto inflater = zlib ? zlib_open(base::make_shared_bytes(stream), budget)
                       : inflater_new(base::make_shared_bytes(stream), 0, stream.size(), 32768, std::nullopt, budget);
  if (!inflater) return std::unexpected(inflater.error());
  for (;;) {
    auto r = inflate_step(*inflater, kInflateStepUnits);
    if (!r) return std::unexpected(r.error());
    if (r->status == InflateStatus::Done) break;
  }
  return take_inflate_output(std::move(*inflater));
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Deflate, RefusesOptionsInOrder) {
  struct Case {
    DeflateOptions options;
    std::size_t input;
    DeflateError error;
  };
  // Block sizes 0 and 65536, chains 0 and 257 and a zero block cap are refused, while the call
  // below accepts 65535 and 256. The sixth case has a zero input cap, a zero block cap and one
  // byte of input, so it must report the option error.
  const Case cases[] = {
      {{100, 100, 1, 0, 32}, 0, DeflateError::InvalidBudget},
      {{100, 100, 1, 65536, 32}, 0, DeflateError::InvalidBudget},
      {{100, 100, 1, 100, 0}, 0, DeflateError::InvalidBudget},
      {{100, 100, 1, 100, 257}, 0, DeflateError::InvalidBudget},
      {{100, 100, 0, 100, 32}, 0, DeflateError::InvalidBudget},
      {{0, 100, 0, 100, 32}, 1, DeflateError::InvalidBudget},  // options before the input
      {{9, 100, 1, 100, 32}, 10, DeflateError::InputBudget},
  };
  for (const auto& c : cases) {
    auto r = deflate_encoder_new(base::make_shared_bytes(Bytes(c.input, 'x')), c.options, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // An input of 10 bytes under an input cap of 10 is accepted; the last case above shows that one
  // byte over the cap gives InputBudget.
  EXPECT_TRUE(deflate_encoder_new(base::make_shared_bytes(Bytes(10, 'x')), {10, 100, 1, 65535, 256}, false));
  EXPECT_EQ(deflate_error_message(DeflateError::OutputBudget), "DEFLATE encoding: OutputBudget");
}

TEST(Deflate, EmptyInput) {
  // Empty input is one final fixed block holding only the end code. The zlib form wraps the same
  // two bytes in a two-byte header and the big-endian Adler-32 of no data.
  EXPECT_EQ(to_hex(*encode({}, kBundle, false)), "03 00");
  EXPECT_EQ(to_hex(*encode({}, kBundle, true)), "78 01 03 00 00 00 00 01");
}

TEST(Deflate, RunOfEqualBytesIsOneLiteralAndTwoMatches) {
  BitWriter w;
  // The final bit, then block type 1 (fixed Huffman) in two bits, in the order the peer test's
  // reference writes them.
  w.put(1, 1);
  w.put(1, 2);
  w.fixed_literal('a');
  // 300 bytes are one literal, then copies at distance 1 of the longest length 258 and of the
  // remaining 41, since 1 + 258 + 41 = 300.
  w.fixed_match(258, 1);
  w.fixed_match(41, 1);
  w.fixed_literal(256);
  EXPECT_EQ(to_hex(*encode(Bytes(300, 'a'), kBundle, false)), to_hex(w.finish()));
}

TEST(Deflate, BlocksCoverBlockBytesAndMatchesStopAtBlockEnds) {
  // "abcabc..." in blocks of 8: each block ends its match at the block end, and the next block
  // starts with a match back into the previous one.
  const Bytes input = bytes_of("abcabcabcabcabcabc");  // 18 bytes: blocks 8, 8, 2
  // Block size 8 and a cap of three blocks, exactly the 8 + 8 + 2 the input needs; the cap of two
  // below fails.
  const DeflateOptions options{100, 100, 3, 8, 32};
  BitWriter w;
  // The first block is not final: "abc" as literals, then a 5-byte match at distance 3, fill its 8
  // bytes.
  w.put(0, 1);
  w.put(1, 2);
  for (char c : std::string("abc")) w.fixed_literal(static_cast<unsigned char>(c));
  w.fixed_match(5, 3);
  w.fixed_literal(256);
  w.put(0, 1);
  w.put(1, 2);
  // The second block is one 8-byte match at distance 3 whose source lies in the first block.
  w.fixed_match(8, 3);
  w.fixed_literal(256);
  w.put(1, 1);
  w.put(1, 2);
  w.fixed_literal('b');  // two bytes left in the block: literals only
  w.fixed_literal('c');
  w.fixed_literal(256);
  EXPECT_EQ(to_hex(*encode(input, options, false)), to_hex(w.finish()));
  // Two blocks of 8 bytes cannot hold 18 bytes.
  EXPECT_EQ(encode(input, {100, 100, 2, 8, 32}, false).error(), DeflateError::BlockBudget);

  // Exactly two blocks' worth: two blocks, the second final, no empty third.
  const Bytes sixteen = bytes_of("0123456789abcdef");
  // The inflater's block cap counts the blocks written: the stream passes with a cap of two and is
  // refused with a cap of one.
  auto two = encode(sixteen, {100, 100, 2, 8, 1}, false);
  ASSERT_TRUE(two);
  EXPECT_EQ(inflate(*two, false, 2), sixteen);
  EXPECT_EQ(inflate(*two, false, 1).error(), InflateError::BlockBudget);
  EXPECT_EQ(encode(sixteen, {100, 100, 1, 8, 1}, false).error(), DeflateError::BlockBudget);
}

// The output cap is exact. A cap equal to the full stream's size still gives that stream, one byte
// less fails, and after the failure every step and finish_deflate return the same error.
TEST(Deflate, OutputBudgetIsExactAndSticks) {
  const Bytes input = test_streams::mixed_corpus(50000, 5);
  for (bool zlib : {false, true}) {
    const Bytes full = *encode(input, kBundle, zlib);
    DeflateOptions tight = kBundle;
    tight.max_output_bytes = full.size();
    EXPECT_EQ(encode(input, tight, zlib), full);
    tight.max_output_bytes = full.size() - 1;
    auto encoder = deflate_encoder_new(base::make_shared_bytes(input), tight, zlib);
    ASSERT_TRUE(encoder);
    std::expected<bool, DeflateError> r;
    // Steps of 1000 units, so the failure comes mid-stream; the loop ends at an error or at
    // completion.
    do r = deflate_step(*encoder, 1000);
    while (r && !*r);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DeflateError::OutputBudget);
    // A step with the default units after the failure still gives the recorded error.
    EXPECT_EQ(deflate_step(*encoder).error(), DeflateError::OutputBudget);
    EXPECT_EQ(finish_deflate(std::move(*encoder)).error(), DeflateError::OutputBudget);
  }
}

TEST(Deflate, NotFinishedBeforeTheEnd) {
  auto encoder = deflate_encoder_new(base::make_shared_bytes(Bytes(1000, 'q')), kBundle, true);
  ASSERT_TRUE(encoder);
  // Two units cannot encode 1000 bytes, so the step reports not done, and finishing at that point
  // is refused.
  ASSERT_EQ(deflate_step(*encoder, 2), false);
  EXPECT_EQ(finish_deflate(std::move(*encoder)).error(), DeflateError::NotFinished);
}

TEST(Deflate, SameOutputWhateverTheStepSizeAndRoundTrips) {
  const Bytes input = test_streams::mixed_corpus(120000, 9);
  for (const DeflateOptions& options :
       {kBundle, DeflateOptions{1u << 20, 1u << 20, 1000, 1000, 1}, DeflateOptions{1u << 20, 1u << 20, 10, 65535, 256}}) {
    for (bool zlib : {false, true}) {
      // 2^40 units finish in one call. Steps of 1, 77 and the default must give identical bytes,
      // so the encoder's choices do not depend on where a step stops.
      const auto whole = encode(input, options, zlib, 1ull << 40);
      ASSERT_TRUE(whole);
      for (std::uint64_t units : {std::uint64_t{1}, std::uint64_t{77}, kDeflateStepUnits})
        EXPECT_TRUE(encode(input, options, zlib, units) == whole) << units;
      // A round trip through this library's inflater in the same framing.
      EXPECT_TRUE(inflate(*whole, zlib) == input);
    }
  }
}

// The input in pieces of `piece` bytes through a streaming encoder.
std::expected<Bytes, DeflateError> encode_in_pieces(const Bytes& input, const DeflateOptions& options, bool zlib,
                                                    std::size_t piece) {
  // The streaming encoder is told the total length first; each write appends its output to `out`.
  auto encoder = deflate_stream_new(input.size(), options, zlib);
  if (!encoder) return std::unexpected(encoder.error());
  Bytes out;
  std::span<const std::uint8_t> rest(input);
  // The do-while makes at least one write even for empty input, where that piece is empty.
  do {
    const auto next = rest.first(std::min(piece, rest.size()));
    rest = rest.subspan(next.size());
    if (auto r = deflate_write(*encoder, next, out); !r) return std::unexpected(r.error());
  } while (!rest.empty());
  // The empty write after all the data completes the stream; GzipWriter::finish relies on the same
  // call.
  if (auto r = deflate_write(*encoder, {}, out); !r) return std::unexpected(r.error());
  return out;
}

TEST(DeflateStream, SameStreamWhateverThePieces) {
  // Longer than a streaming round, with repeats reaching back across rounds.
  Bytes input = test_streams::mixed_corpus(600000, 31);
  // Appends 40000 bytes copied from the 20000 bytes at 280000 to 300000, stepping by 3; the index
  // groups as (i * 3) % 20000.
  for (std::size_t i = 0; i < 40000; ++i) input.push_back(input[300000 - 20000 + i * 3 % 20000]);
  const Bytes small = bytes_of("abcabcabcabcabcabc");
  // The inputs are the long one, a short repeat, empty input, two bytes (shorter than any match)
  // and 70000 zeros.
  for (const Bytes& data : {input, small, Bytes{}, Bytes(2, 'x'), Bytes(70000, 0)}) {
    for (const DeflateOptions& options : {kBundle, DeflateOptions{1u << 20, 1u << 20, 1000, 1000, 1},
                                          DeflateOptions{1u << 20, 1u << 20, 100, 65535, 256},
                                          DeflateOptions{1u << 20, 1u << 20, 1000000, 7, 4}}) {
      for (bool zlib : {false, true}) {
        const auto whole = encode(data, options, zlib);
        ASSERT_TRUE(whole);
        // Piece sizes are one byte, a small odd size, just over 32768, just over 262144 and the
        // whole input. For empty input the last is zero, and the only data write is empty.
        for (std::size_t piece : {std::size_t{1}, std::size_t{9}, std::size_t{32770}, std::size_t{262145}, data.size()}) {
          if (piece == 1 && data.size() > 100000) continue;  // a byte a call is for the small inputs
          EXPECT_TRUE(encode_in_pieces(data, options, zlib, piece) == whole)
              << data.size() << " bytes in pieces of " << piece << ", blocks of " << options.block_bytes << ", zlib "
              << zlib;
        }
      }
    }
  }
}

// The streaming encoder keeps the budget rules of `encode`: an exact output cap reproduces the
// stream, and one byte less fails and stays failed.
TEST(DeflateStream, RefusesAsTheWholeInputEncoderDoes) {
  const Bytes input = test_streams::mixed_corpus(50000, 5);
  for (bool zlib : {false, true}) {
    const Bytes full = *encode(input, kBundle, zlib);
    DeflateOptions tight = kBundle;
    tight.max_output_bytes = full.size();
    EXPECT_EQ(encode_in_pieces(input, tight, zlib, 1000), full);
    // One byte short: the same error at some piece, then on every call.
    tight.max_output_bytes = full.size() - 1;
    auto encoder = deflate_stream_new(input.size(), tight, zlib);
    ASSERT_TRUE(encoder);
    Bytes out;
    std::expected<void, DeflateError> r;
    // Writes stop at the first error; the final empty write runs only if every piece succeeded.
    for (std::size_t at = 0; r && at < input.size(); at += 1000)
      r = deflate_write(*encoder, std::span(input).subspan(at, 1000), out);
    if (r) r = deflate_write(*encoder, {}, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DeflateError::OutputBudget);
    // Output appended before the failure stays in `out` but falls short of the full stream.
    EXPECT_LT(out.size(), full.size());
    EXPECT_EQ(deflate_write(*encoder, {}, out).error(), DeflateError::OutputBudget);
  }
  // deflate_stream_new checks the announced length against the input cap, and checks the options,
  // as deflate_encoder_new does.
  EXPECT_EQ(deflate_stream_new(10, {9, 100, 1, 100, 32}, false).error(), DeflateError::InputBudget);
  EXPECT_EQ(deflate_stream_new(10, {9, 100, 1, 0, 32}, false).error(), DeflateError::InvalidBudget);
  // Five-byte pieces of the 18-byte input still need three 8-byte blocks, so the block cap of two
  // fails here too.
  EXPECT_EQ(encode_in_pieces(bytes_of("abcabcabcabcabcabc"), {100, 100, 2, 8, 32}, false, 5).error(),
            DeflateError::BlockBudget);

  // Bytes past the announced length, or the calls of the other kind, are the caller's fault.
  auto three = deflate_stream_new(3, kBundle, false);
  Bytes out;
  EXPECT_THROW((void)deflate_write(*three, Bytes(4, 'a'), out), std::logic_error);
  EXPECT_THROW((void)deflate_step(*three), std::logic_error);
  auto whole = deflate_encoder_new(base::make_shared_bytes(Bytes(3, 'a')), kBundle, false);
  EXPECT_THROW((void)deflate_write(*whole, Bytes(3, 'a'), out), std::logic_error);
}

// The encoder's exact bytes against a direct, byte-at-a-time rendering of the algorithm in
// python3, and python3's zlib decoding them back.
TEST(DeflatePeer, MatchesReferenceAndPythonZlibDecodes) {
  // Each variant's stream is written under its name. The script's list of (name, block size,
  // chain, zlib) must match the variants array, or the comparison checks different settings.
  test::TempDir dir;
  Bytes input = test_streams::mixed_corpus(40000, 21);
  // Long-distance repeats exercise the window limit and the chain.
  for (std::size_t i = 0; i < 3000; ++i) input.push_back(input[i * 7 % 3000]);
  test::write_file(dir / "input", std::string(input.begin(), input.end()));
  struct Variant {
    const char* name;
    DeflateOptions options;
    bool zlib;
  };
  // Block sizes 32768, 1000, 65535 and 7 with chains 32, 4, 256 and 1; variants a and c use the
  // zlib form.
  const Variant variants[] = {
      {"a", {1u << 20, 1u << 20, 1000, 32768, 32}, true},
      {"b", {1u << 20, 1u << 20, 1000, 1000, 4}, false},
      {"c", {1u << 20, 1u << 20, 1000, 65535, 256}, true},
      {"d", {1u << 20, 1u << 20, 100000, 7, 1}, false},
  };
  for (const auto& v : variants) {
    auto out = encode(input, v.options, v.zlib);
    ASSERT_TRUE(out);
    test::write_file(dir / v.name, std::string(out->begin(), out->end()));
  }
  // The reference matches greedily. A three-byte hash leads into a chain walked newest first up to
  // the chain limit, and only a strictly longer match replaces the best, so the nearest wins a
  // tie. It searches only when three or more bytes remain in the block, caps a match at 258 and at
  // the block end, and writes fixed-Huffman blocks padded to a byte.
  const char* script = R"PY(
import sys, zlib
d = sys.argv[1]
data = open(d + '/input', 'rb').read()
LB = [3,4,5,6,7,8,9,10,11,13,15,17,19,23,27,31,35,43,51,59,67,83,99,115,131,163,195,227,258]
DB = [1,2,3,4,5,7,9,13,17,25,33,49,65,97,129,193,257,385,513,769,1025,1537,2049,3073,4097,6145,8193,12289,16385,24577]
def encode(data, block_bytes, max_chain, zlib_form):
    out = bytearray(); st = [0, 0]
    def put(bits, width):
        st[0] |= bits << st[1]; st[1] += width
        while st[1] >= 8:
            out.append(st[0] & 255); st[0] >>= 8; st[1] -= 8
    def code(c, w): put(int(format(c, '0%db' % w)[::-1], 2), w)
    def sym(s):
        if s < 144: code(0x30 + s, 8)
        elif s < 256: code(0x190 + s - 144, 9)
        elif s < 280: code(s - 256, 7)
        else: code(0xC0 + s - 280, 8)
    def match(length, dist):
        i = max(k for k in range(29) if LB[k] <= length)
        sym(257 + i)
        if i < 28: put(length - LB[i], 0 if i < 8 else i // 4 - 1)
        j = max(k for k in range(30) if DB[k] <= dist)
        code(j, 5); put(dist - DB[j], 0 if j < 4 else j // 2 - 1)
    heads = [-1] * 32768; chain = [-1] * 32768; size = len(data)
    h = lambda p: (data[p] * 251 + data[p + 1] * 31 + data[p + 2]) % 32768
    if zlib_form: put(0x78, 8); put(0x01, 8)
    pos = 0
    while True:
        end = pos + min(block_bytes, size - pos); final = end == size
        put(1 if final else 0, 1); put(1, 2)
        while pos < end:
            best = 2; bd = 0
            if end - pos >= 3:
                L = min(258, end - pos); cand = heads[h(pos)]; n = 0
                while cand != -1 and cand < pos and pos - cand <= 32768 and best < L and n < max_chain:
                    k = 0
                    while k < L and data[cand + k] == data[pos + k]: k += 1
                    if k > best: best, bd = k, pos - cand
                    cand = chain[cand % 32768]; n += 1
            if best >= 3: match(best, bd); adv = best
            else: sym(data[pos]); adv = 1
            for p in range(pos, pos + adv):
                if p + 2 < size: chain[p % 32768] = heads[h(p)]; heads[h(p)] = p
            pos += adv
        sym(256)
        if final: break
    if st[1]: put(0, 8 - st[1])
    if zlib_form: out += zlib.adler32(data).to_bytes(4, 'big')
    return bytes(out)
for name, bb, chain, z in [('a', 32768, 32, 1), ('b', 1000, 4, 0), ('c', 65535, 256, 1), ('d', 7, 1, 0)]:
    ours = open(d + '/' + name, 'rb').read()
    ref = encode(data, bb, chain, z)
    back = zlib.decompress(ours) if z else zlib.decompress(ours, -15)
    print(name, 'same' if ours == ref else 'differs', 'decodes' if back == data else 'wrong')
)PY";
  // The script and the directory are shell-quoted; the script prints one line per variant.
  auto r = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(script) + " " +
                          test::shell_quote(dir.path().string()));
  ASSERT_EQ(r.status, 0);
  // "same" means bit-identical to the reference. "decodes" means python's zlib gives back the
  // input, reading raw DEFLATE with wbits -15 for the non-zlib variants.
  EXPECT_EQ(r.output, "a same decodes\nb same decodes\nc same decodes\nd same decodes\n");
}

}  // namespace
}  // namespace moltravine::compress
