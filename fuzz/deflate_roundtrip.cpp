// The DEFLATE encoder on any bytes with any valid options: its stream, raw or zlib, inflates back
// to the input (by the inflater and by zlib), and the stream does not depend on the step size.
#include <zlib.h>

#include "base/bytes.hpp"
#include "compress/deflate.hpp"
#include "compress/inflate.hpp"
#include "fuzz_support.hpp"

using namespace moltravine;

namespace {

std::optional<std::vector<uint8_t>> encode(const base::SharedBytes& input, const compress::DeflateOptions& options,
                                           bool zlib, uint64_t units) {
  auto encoder = compress::deflate_encoder_new(input, options, zlib);
  FUZZ_CHECK(encoder.has_value());
  for (;;) {
    auto step = compress::deflate_step(*encoder, units);
    if (!step) return std::nullopt;
    if (*step) break;
  }
  auto stream = compress::finish_deflate(std::move(*encoder));
  FUZZ_CHECK(stream.has_value());
  return std::move(*stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const bool zlib = in.byte() & 1;
  compress::DeflateOptions options;
  options.block_bytes = 1 + in.u32() % 65535;
  options.max_chain = 1 + in.byte();
  const uint64_t units = 1 + in.u32() % 100000;
  const auto payload = in.rest();
  options.max_input_bytes = payload.size();
  options.max_blocks = payload.size() / options.block_bytes + 1;
  // Fixed-Huffman codes take at most 9 bits a literal: never more than 9/8 of the input, plus
  // block ends and framing.
  options.max_output_bytes = payload.size() * 9 / 8 + 3 * options.max_blocks + 16;
  auto input = base::make_shared_bytes(payload);

  auto stream = encode(input, options, zlib, units);
  FUZZ_CHECK(stream.has_value());
  auto stepped = encode(input, options, zlib, compress::kDeflateStepUnits);
  FUZZ_CHECK(stepped.has_value() && *stepped == *stream);

  const compress::InflateBudget budget{stream->size(), payload.size(), 0, options.max_blocks};
  auto shared = base::make_shared_bytes(std::span<const uint8_t>(*stream));
  auto inflater = zlib ? compress::zlib_open(shared, budget)
                       : compress::inflater_new(shared, 0, stream->size(), 32768, std::nullopt, budget);
  FUZZ_CHECK(inflater.has_value());
  for (;;) {
    auto step = compress::inflate_step(*inflater, compress::kInflateStepUnits);
    FUZZ_CHECK(step.has_value());
    if (step->status == compress::InflateStatus::Done) break;
  }
  auto back = compress::take_inflate_output(std::move(*inflater));
  FUZZ_CHECK(back.has_value() && std::equal(back->begin(), back->end(), payload.begin(), payload.end()));

  std::vector<uint8_t> peer(payload.size() + 1);
  uLongf peer_size = peer.size();
  if (zlib) {
    FUZZ_CHECK(uncompress(peer.data(), &peer_size, stream->data(), stream->size()) == Z_OK);
  } else {
    z_stream z{};
    FUZZ_CHECK(inflateInit2(&z, -15) == Z_OK);
    z.next_in = stream->data();
    z.avail_in = static_cast<uInt>(stream->size());
    z.next_out = peer.data();
    z.avail_out = static_cast<uInt>(peer.size());
    FUZZ_CHECK(inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_in == 0);
    peer_size = z.total_out;
    inflateEnd(&z);
  }
  FUZZ_CHECK(peer_size == payload.size() && std::equal(payload.begin(), payload.end(), peer.begin()));
  return 0;
}
