// WebP decoding beside libwebp in the same run.
//
// Inputs: the test photos encoded by cwebp (lossless, and lossy at -q 80), and a 4096 x 4096
// synthetic image encoded lossless and lossy with the encoding library. Both decoders produce
// RGBA into a fresh buffer. Counters: `Mpixel/s` ours, `libwebp_Mpixel/s` the peer on the same
// file, and `vs_libwebp` our throughput divided by the peer's (the target is at least 0.5). Both are
// timed in processor time, so a busy machine skews the ratio less.

#include <benchmark/benchmark.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "webp/webp.hpp"
#include "support/peer.hpp"

namespace {

using namespace moltravine::webp;
using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

Bytes cwebp(const std::string& image, const std::string& options) {
  const auto out = std::filesystem::temp_directory_path() / ("webp-bench-" + std::to_string(std::rand()) + ".webp");
  const std::string command = "cwebp -quiet " + options + " '" + moltravine::test::shared_dir() + "/testdata/images/" + image +
                              "' -o '" + out.string() + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  Bytes bytes = read_file(out);
  std::filesystem::remove(out);
  return bytes;
}

Bytes synthetic(bool lossless) {
  const int side = 4096;
  std::vector<std::uint8_t> rgba(std::size_t(side) * side * 4);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      std::uint8_t* p = &rgba[(std::size_t(y) * side + x) * 4];
      p[0] = static_cast<std::uint8_t>(x ^ y);
      p[1] = static_cast<std::uint8_t>((x * 3 + y) >> 4);
      p[2] = static_cast<std::uint8_t>(((x >> 5) + (y >> 5)) * 37);
      p[3] = 255;
    }
  }
  std::uint8_t* out = nullptr;
  const std::size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), side, side, side * 4, &out)
                                    : WebPEncodeRGBA(rgba.data(), side, side, side * 4, 80, &out);
  Bytes bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

const Bytes& input(const std::string& name) {
  static std::map<std::string, Bytes> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  Bytes bytes;
  if (name == "synthetic_lossless") bytes = synthetic(true);
  else if (name == "synthetic_lossy") bytes = synthetic(false);
  else if (name.ends_with("_lossless")) bytes = cwebp(name.substr(0, name.size() - 9) + ".png", "-lossless");
  else bytes = cwebp(name.substr(0, name.size() - 6) + ".png", "-q 80");
  return cache.emplace(name, std::move(bytes)).first->second;
}

void BM_Decode(benchmark::State& state, const std::string& name) {
  const Bytes& bytes = input(name);
  if (bytes.empty()) {
    state.SkipWithError("could not make the input (is cwebp installed?)");
    return;
  }
  auto shared = std::make_shared<const Bytes>(bytes);
  WebpLimits limits = texture_webp_limits();
  limits.working = 1ull << 31;
  double pixels = 0, ours = 0, theirs = 0;
  for (auto _ : state) {
    const std::clock_t t0 = std::clock();
    auto image = decode_webp(shared, limits, 65536);
    const std::clock_t t1 = std::clock();
    if (!image) {
      state.SkipWithError(webp_error_display(image.error()).c_str());
      return;
    }
    int w = 0, h = 0;
    std::uint8_t* peer = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
    const std::clock_t t2 = std::clock();
    WebPFree(peer);
    benchmark::DoNotOptimize(image->rgba.data());
    pixels += double(image->width) * image->height;
    ours += double(t1 - t0) / CLOCKS_PER_SEC;
    theirs += double(t2 - t1) / CLOCKS_PER_SEC;
  }
  state.counters["Mpixel/s"] = pixels / ours / 1e6;
  state.counters["libwebp_Mpixel/s"] = pixels / theirs / 1e6;
  state.counters["vs_libwebp"] = theirs / ours;
}

const bool registered = [] {
  for (const char* name : {"astronaut_lossless", "coffee_lossless", "hubble_lossless", "synthetic_lossless",
                           "astronaut_lossy", "coffee_lossy", "hubble_lossy", "synthetic_lossy"}) {
    benchmark::RegisterBenchmark(("Decode/" + std::string(name)).c_str(), BM_Decode, std::string(name))
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
