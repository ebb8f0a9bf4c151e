// Inflate, CRC-32, Adler-32 and the DEFLATE encoder, beside zlib and libdeflate in the same run.
//
// The corpus is 64 MiB of text, PNG scanlines (the inflated IDAT data of the test images) and
// binary data, cut into 1 MiB pieces the way images and archive entries come. Every decoder
// produces each piece into a fresh buffer, so all pay the same allocation costs. Counters:
// `MB/s` ours, `zlib_MB/s` and `libdeflate_MB/s` the peers on the same input, and `vs_zlib`,
// `vs_libdeflate` our throughput divided by theirs. The encoder's format is fixed (greedy,
// fixed-Huffman blocks), so its `size_vs_zlib1` is for information only.

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "bench_support.hpp"
#include "compress/checksum.hpp"
#include "compress/deflate.hpp"
#include "compress/inflate.hpp"
#include "compress/internal/test_streams.hpp"
#include "support/peer.hpp"

namespace {

using namespace moltravine::compress;
namespace base = moltravine::base;
using Bytes = std::vector<std::uint8_t>;

// 64u << 20 is 67,108,864 bytes; the corpus loop stops at exactly this size.
constexpr std::size_t kCorpusBytes = 64u << 20;
// At 1 MiB a piece, the 64 MiB corpus splits into exactly 64 pieces of equal size.
constexpr std::size_t kPiece = 1u << 20;

// Reads the whole file as bytes. A file that cannot be opened gives an empty vector, which idat_of
// then walks over without finding a chunk.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The concatenated IDAT data of a PNG file (a zlib stream), or nothing.
Bytes idat_of(const Bytes& png) {
  Bytes idat;
  // Starts past the 8-byte PNG signature, at the first chunk.
  std::size_t at = 8;
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, so 12 bytes beyond
  // its data; the loop needs room for at least a bare header and CRC.
  while (at + 12 <= png.size()) {
    // The chunk length is stored big-endian.
    const std::uint32_t len = std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 |
                              std::uint32_t{png[at + 2]} << 8 | png[at + 3];
    // A chunk whose data runs past the file ends the walk; IDAT data gathered before it is kept.
    if (at + 12 + len > png.size()) break;
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) idat.insert(idat.end(), &png[at + 8], &png[at + 8 + len]);
    at += 12 + len;
  }
  return idat;
}

// Output is capped at 64 MiB. A stream that inflates to more, or fails for any other reason, gives
// an empty result, which callers read as failure.
Bytes zlib_inflate_whole(const Bytes& stream) {
  Bytes out(64u << 20);
  uLongf len = out.size();
  if (uncompress(out.data(), &len, stream.data(), stream.size()) != Z_OK) return {};
  out.resize(len);
  return out;
}

// The test images' IDAT streams, each with its inflated size.
struct ImageStream {
  Bytes idat;
  std::size_t size = 0;
};

// Built once, on the first call. A missing directory gives an empty list, and a PNG whose IDAT
// does not inflate is left out. The order follows the directory iteration.
const std::vector<ImageStream>& image_streams() {
  static const std::vector<ImageStream> streams = [] {
    std::vector<ImageStream> v;
    const auto dir = std::filesystem::path(moltravine::test::shared_dir()) / "testdata" / "images";
    if (std::filesystem::exists(dir)) {
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".png") continue;
        Bytes idat = idat_of(read_file(entry.path()));
        const Bytes pixels = zlib_inflate_whole(idat);
        if (!pixels.empty()) v.push_back({std::move(idat), pixels.size()});
      }
    }
    return v;
  }();
  return streams;
}

const Bytes& corpus() {
  static const Bytes data = [] {
    // A third of the corpus, 22,369,621 bytes, of the mixed text stream.
    Bytes text = test_streams::mixed_corpus(kCorpusBytes / 3, 1);
    Bytes scanlines;
    for (const auto& s : image_streams()) {
      const Bytes pixels = zlib_inflate_whole(s.idat);
      scanlines.insert(scanlines.end(), pixels.begin(), pixels.end());
    }
    // With no usable images, a 1 MiB mixed stream stands in for the scanlines, so each round still
    // has three kinds of data.
    if (scanlines.empty()) scanlines = test_streams::mixed_corpus(1u << 20, 2);
    Bytes out;
    out.reserve(kCorpusBytes);
    // A fixed seed gives the same binary bytes, and so the same corpus, on every run.
    std::mt19937 rng(3);
    // Each round appends text, then all the scanlines, then up to 4 MiB of binary. Rounds repeat
    // until 64 MiB, and every append checks the remaining room, so the last round is cut short.
    while (out.size() < kCorpusBytes) {
      out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), kCorpusBytes - out.size())));
      for (std::size_t i = 0; i < scanlines.size() && out.size() < kCorpusBytes; ++i) out.push_back(scanlines[i]);
      // Binary: words of mostly small numbers, as in tables and meshes.
      for (std::size_t i = 0; i < (4u << 20) && out.size() < kCorpusBytes; ++i)
        out.push_back(static_cast<std::uint8_t>(i % 4 == 3 ? rng() : (rng() % 8 == 0 ? rng() % 64 : 0)));
    }
    return out;
  }();
  return data;
}

struct Piece {
  // size is the piece's uncompressed length, which sizes every decoder's output buffer. shared
  // holds the same zlib stream in the form our inflater takes.
  Bytes stream;  // zlib, level 6
  std::size_t size = 0;
  base::SharedBytes shared;
};

const std::vector<Piece>& pieces() {
  static const std::vector<Piece> v = [] {
    std::vector<Piece> out;
    const Bytes& c = corpus();
    for (std::size_t at = 0; at < c.size(); at += kPiece) {
      const std::size_t n = std::min(kPiece, c.size() - at);
      // compressBound gives a buffer that level 6 always fits, so the result of compress2 is not
      // checked here.
      Bytes stream(compressBound(n));
      uLongf len = stream.size();
      compress2(stream.data(), &len, c.data() + at, n, 6);
      stream.resize(len);
      Piece p{stream, n, base::make_shared_bytes(stream)};
      out.push_back(std::move(p));
    }
    return out;
  }();
  return v;
}

constexpr std::chrono::milliseconds kWindow{500};

// The counters do not come from the benchmark loop. Each side is timed on its own with
// calls_per_second over kWindow, after one warm-up call and at least two timed calls. bytes is the
// uncompressed amount handled per call.
void report(benchmark::State& state, std::size_t bytes, const std::function<void()>& ours,
            const std::function<void()>& zlib, const std::function<void()>& libdeflate) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  const double our_rate = static_cast<double>(bytes) * moltravine::bench::calls_per_second(ours, kWindow);
  const double zlib_rate = static_cast<double>(bytes) * moltravine::bench::calls_per_second(zlib, kWindow);
  const double libdeflate_rate = static_cast<double>(bytes) * moltravine::bench::calls_per_second(libdeflate, kWindow);
  state.counters["MB/s"] = our_rate / 1e6;
  state.counters["zlib_MB/s"] = zlib_rate / 1e6;
  state.counters["libdeflate_MB/s"] = libdeflate_rate / 1e6;
  state.counters["vs_zlib"] = our_rate / zlib_rate;
  state.counters["vs_libdeflate"] = our_rate / libdeflate_rate;
}

Bytes inflate_ours(const base::SharedBytes& stream, std::size_t size) {
  // Budget values are the stream length, the expected output size, 0 and 1 MiB.
  auto inflater = zlib_open(stream, InflateBudget{stream->size(), size, 0, 1u << 20});
  if (!inflater) throw std::runtime_error("zlib_open failed");
  // Steps the inflater until it reports Done. A failed step throws with the library's message, and
  // the benchmark run ends there.
  for (;;) {
    auto r = inflate_step(*inflater, kInflateStepUnits);
    if (!r) throw std::runtime_error(inflate_error_message(r.error()));
    if (r->status == InflateStatus::Done) break;
  }
  return *take_inflate_output(std::move(*inflater));
}

void BM_InflateCorpus(benchmark::State& state) {
  const auto& ps = pieces();
  auto ours = [&] {
    for (const auto& p : ps) benchmark::DoNotOptimize(inflate_ours(p.shared, p.size));
  };
  auto zlib = [&] {
    for (const auto& p : ps) {
      // The peers' results are not checked; only their time counts.
      Bytes out(p.size);
      uLongf len = out.size();
      uncompress(out.data(), &len, p.stream.data(), p.stream.size());
      benchmark::DoNotOptimize(out);
    }
  };
  // One decompressor is reused by every libdeflate call and freed only after report has finished
  // timing.
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  auto libdeflate = [&] {
    for (const auto& p : ps) {
      Bytes out(p.size);
      libdeflate_zlib_decompress(d, p.stream.data(), p.stream.size(), out.data(), out.size(), nullptr);
      benchmark::DoNotOptimize(out);
    }
  };
  // The loop gives the library its fixed iteration count; the reported rates come from report.
  for (auto _ : state) ours();
  report(state, corpus().size(), ours, zlib, libdeflate);
  libdeflate_free_decompressor(d);
}
BENCHMARK(BM_InflateCorpus)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_InflatePngIdat(benchmark::State& state) {
  const auto& streams = image_streams();
  std::vector<base::SharedBytes> shared;
  std::size_t total = 0;
  for (const auto& s : streams) {
    shared.push_back(base::make_shared_bytes(s.idat));
    // total sums the inflated sizes, so the rates are in output bytes, as for the corpus.
    total += s.size;
  }
  if (streams.empty()) {
    state.SkipWithError("no PNG images in the shared test data");
    return;
  }
  auto ours = [&] {
    for (std::size_t i = 0; i < streams.size(); ++i) benchmark::DoNotOptimize(inflate_ours(shared[i], streams[i].size));
  };
  auto zlib = [&] {
    for (const auto& s : streams) {
      Bytes out(s.size);
      uLongf len = out.size();
      uncompress(out.data(), &len, s.idat.data(), s.idat.size());
      benchmark::DoNotOptimize(out);
    }
  };
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  auto libdeflate = [&] {
    for (const auto& s : streams) {
      Bytes out(s.size);
      libdeflate_zlib_decompress(d, s.idat.data(), s.idat.size(), out.data(), out.size(), nullptr);
      benchmark::DoNotOptimize(out);
    }
  };
  for (auto _ : state) ours();
  report(state, total, ours, zlib, libdeflate);
  libdeflate_free_decompressor(d);
}
BENCHMARK(BM_InflatePngIdat)->Unit(benchmark::kMillisecond)->Iterations(5);

const Bytes& big_buffer() {
  static const Bytes data = [] {
    // 256 MiB filled with four whole copies of the corpus.
    Bytes v(256u << 20);
    const Bytes& c = corpus();
    for (std::size_t i = 0; i < v.size(); i += c.size()) std::memcpy(v.data() + i, c.data(), std::min(c.size(), v.size() - i));
    return v;
  }();
  return data;
}

void BM_Crc32(benchmark::State& state) {
  const Bytes& b = big_buffer();
  // All three checksums run over the same 256 MiB. Their results are discarded, so only speed is
  // compared.
  auto ours = [&] { benchmark::DoNotOptimize(crc32_update(0xFFFFFFFFu, b)); };
  // 256 MiB fits in zlib's 32-bit length.
  auto zlib = [&] { benchmark::DoNotOptimize(::crc32(0, b.data(), static_cast<uInt>(b.size()))); };
  auto libdeflate = [&] { benchmark::DoNotOptimize(libdeflate_crc32(0, b.data(), b.size())); };
  for (auto _ : state) ours();
  report(state, b.size(), ours, zlib, libdeflate);
}
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Adler32(benchmark::State& state) {
  const Bytes& b = big_buffer();
  // Adler-32 starts from 1 on all three sides.
  auto ours = [&] { benchmark::DoNotOptimize(adler32_update(1, b)); };
  auto zlib = [&] { benchmark::DoNotOptimize(::adler32(1, b.data(), static_cast<uInt>(b.size()))); };
  auto libdeflate = [&] { benchmark::DoNotOptimize(libdeflate_adler32(1, b.data(), b.size())); };
  for (auto _ : state) ours();
  report(state, b.size(), ours, zlib, libdeflate);
}
BENCHMARK(BM_Adler32)->Unit(benchmark::kMillisecond)->Iterations(5);

// Encoding against the fastest levels of the peers (zlib 1, libdeflate 1), zlib framing on all.
void BM_Encode(benchmark::State& state) {
  const Bytes& c = corpus();
  const base::SharedBytes shared = base::make_shared_bytes(c);
  // For the 64 MiB corpus these come to 67,108,864, then 75,501,568, then 16,448, then 32768 and
  // 32.
  const DeflateOptions options{c.size(), c.size() + c.size() / 8 + 4096, c.size() / 4096 + 64, 32768, 32};
  std::size_t our_size = 0, zlib_size = 0;
  auto ours = [&] {
    auto encoder = deflate_encoder_new(shared, options, true);
    // deflate_step returns true once the encoder has finished; an error throws.
    for (;;) {
      auto r = deflate_step(*encoder);
      if (!r) throw std::runtime_error(deflate_error_message(r.error()));
      if (*r) break;
    }
    // The size is kept from the last call, and so is zlib_size below, for the size ratio.
    our_size = finish_deflate(std::move(*encoder))->size();
  };
  auto zlib = [&] {
    Bytes out(compressBound(c.size()));
    uLongf len = out.size();
    compress2(out.data(), &len, c.data(), c.size(), 1);
    zlib_size = len;
  };
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
  auto libdeflate = [&] {
    Bytes out(libdeflate_zlib_compress_bound(compressor, c.size()));
    // The libdeflate output size is not recorded, so only zlib's size enters the ratio.
    benchmark::DoNotOptimize(libdeflate_zlib_compress(compressor, c.data(), c.size(), out.data(), out.size()));
  };
  for (auto _ : state) ours();
  report(state, c.size(), ours, zlib, libdeflate);
  // Uses the sizes from the last calls made inside report. Both sides encode the same corpus, so
  // every call gives the same sizes.
  state.counters["size_vs_zlib1"] = static_cast<double>(our_size) / static_cast<double>(zlib_size);
  libdeflate_free_compressor(compressor);
}
// One loop iteration, since each call encodes the whole 64 MiB corpus.
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
