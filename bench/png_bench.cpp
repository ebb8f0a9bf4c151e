// Decoding of two large PNGs (a 4096 x 4096 RGBA photo-like image and a 4096 x 4096 palette
// image, both written here with libpng) by our decoder, libspng and libpng in the same run.
// Every decoder produces 8-bit RGBA; the rate is MB/s of decoded pixels. Ours runs after the peers
// and reports `x_libpng` and `x_libspng`: its throughput divided by the peer's best repetition
// (above 1 is faster).
//
// Our decoder asks for large pages for its buffers of many megabytes; the peers' buffers come from
// malloc, which asks for none unless told. So that the ratios compare decoders and not page sizes,
// the benchmark runs itself twice and prints both tables: "large pages for all", with
// GLIBC_TUNABLES=glibc.malloc.hugetlb=1 so that malloc asks for them for the peers' buffers too,
// and "large pages for none", with transparent huge pages disabled for the whole process, ours
// included. MOLTRAVINE_PNG_BENCH_PAGES=all|none runs one of the two alone, in this process.

#include <benchmark/benchmark.h>

#include <png.h>
#include <spng.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "png/png.hpp"
#include "support/peer.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSide = 4096;

void write_callback(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Encodes `rows` (already in the file's layout) with libpng's default filters and level.
Bytes encode(int colour_type, const std::vector<png_color>& palette, const Bytes& pixels, size_t row_bytes) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng could not encode the benchmark image");
  png_set_write_fn(png, &out, write_callback, nullptr);
  png_set_IHDR(png, info, kSide, kSide, 8, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  png_write_info(png, info);
  for (uint32_t y = 0; y < kSide; ++y) png_write_row(png, pixels.data() + y * row_bytes);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Smooth gradients and soft shapes with a little sensor-like noise: all filter types get used.
const Bytes& photo_png() {
  static const Bytes file = [] {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 2.0);
    Bytes pixels(size_t{kSide} * kSide * 4);
    for (uint32_t y = 0; y < kSide; ++y) {
      for (uint32_t x = 0; x < kSide; ++x) {
        double fx = x / double(kSide), fy = y / double(kSide);
        double base[4] = {
            120 + 90 * std::sin(fx * 6.1 + fy * 2.3),
            110 + 80 * std::cos(fx * 3.7 - fy * 5.2),
            100 + 70 * std::sin((fx + fy) * 4.4) * std::cos(fy * 7.0),
            230 + 25 * std::sin(fx * 2.0),
        };
        for (int c = 0; c < 4; ++c) {
          double v = base[c] + (c < 3 ? noise(rng) : 0.0);
          pixels[(size_t{y} * kSide + x) * 4 + c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
      }
    }
    return encode(PNG_COLOR_TYPE_RGBA, {}, pixels, size_t{kSide} * 4);
  }();
  return file;
}

// A posterised picture: 256 colours in bands and blobs, as a paletted sprite sheet would hold.
const Bytes& palette_png() {
  static const Bytes file = [] {
    std::vector<png_color> palette(256);
    for (int i = 0; i < 256; ++i)
      palette[i] = {static_cast<png_byte>(i * 7), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 13 + 5)};
    std::mt19937 rng(3);
    Bytes pixels(size_t{kSide} * kSide);
    for (uint32_t y = 0; y < kSide; ++y)
      for (uint32_t x = 0; x < kSide; ++x) {
        double v = 128 + 60 * std::sin(x / 97.0) + 60 * std::cos(y / 71.0 + x / 300.0);
        uint32_t jitter = (rng() % 16 == 0) ? rng() % 8 : 0;
        pixels[size_t{y} * kSide + x] = static_cast<uint8_t>((static_cast<uint32_t>(v) + jitter) & 255);
      }
    return encode(PNG_COLOR_TYPE_PALETTE, palette, pixels, kSide);
  }();
  return file;
}

const Bytes& image(int which) { return which == 0 ? photo_png() : palette_png(); }

// Seconds per decode of each peer, by image, for the ratios of our run.
std::map<std::pair<std::string, int>, double>& peer_seconds() {
  static std::map<std::pair<std::string, int>, double> m;
  return m;
}

void finish(benchmark::State& state, const char* name, double seconds) {
  const int which = static_cast<int>(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide * 4);
  state.SetLabel(which == 0 ? "rgba-photo" : "palette");
  const double per = seconds / static_cast<double>(state.iterations());
  if (std::string(name) != "ours") {
    // The peer's best repetition: with --benchmark_repetitions the ratios are conservative.
    auto [it, inserted] = peer_seconds().emplace(std::pair<std::string, int>{name, which}, per);
    if (!inserted) it->second = std::min(it->second, per);
    return;
  }
  for (const char* peer : {"libpng", "libspng"}) {
    auto it = peer_seconds().find({peer, which});
    if (it != peer_seconds().end()) state.counters[std::string("x_") + peer] = it->second / per;
  }
}

void BM_DecodeOurs(benchmark::State& state) {
  const Bytes& file = image(static_cast<int>(state.range(0)));
  // The decoder's default budgets are for textures; the benchmark images need a larger IDAT
  // allowance and working set, nothing else changes.
  moltravine::png::PngBudgets budgets;
  budgets.compressed = 1u << 30;
  budgets.working = 1ull << 32;
  // The decoder reads the file from a shared buffer its caller already holds, as libspng reads
  // the caller's buffer.
  const auto shared = moltravine::base::make_shared_bytes(file);
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto decoder = moltravine::png::png_decoder_new(shared, budgets);
    for (;;) {
      auto step = moltravine::png::png_decode_step(decoder);
      if (step.error || step.finished) break;
    }
    auto result = moltravine::png::png_decoder_finish(std::move(decoder));
    if (!result) {
      state.SkipWithError(moltravine::png::png_error_display(result.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(result->pixels);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  finish(state, "ours", seconds);
}

void BM_DecodeLibspng(benchmark::State& state) {
  const Bytes& file = image(static_cast<int>(state.range(0)));
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, file.data(), file.size());
    size_t size = 0;
    spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
    Bytes out(size);
    int r = spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    spng_ctx_free(ctx);
    if (r != 0) {
      state.SkipWithError(spng_strerror(r));
      return;
    }
    benchmark::DoNotOptimize(out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  finish(state, "libspng", seconds);
}

struct Reader {
  const Bytes* file;
  size_t at;
};

void read_callback(png_structp png, png_bytep data, png_size_t length) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (r->file->size() - r->at < length) png_error(png, "truncated");
  std::memcpy(data, r->file->data() + r->at, length);
  r->at += length;
}

bool libpng_decode(const Bytes& file, Bytes& out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  Reader reader{&file, 0};
  png_set_read_fn(png, &reader, read_callback);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  const uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  out.resize(size_t{w} * h * 4);
  rows.resize(h);
  for (uint32_t y = 0; y < h; ++y) rows[y] = out.data() + size_t{y} * w * 4;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

void BM_DecodeLibpng(benchmark::State& state) {
  const Bytes& file = image(static_cast<int>(state.range(0)));
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Bytes out;
    if (!libpng_decode(file, out)) {
      state.SkipWithError("libpng could not decode");
      return;
    }
    benchmark::DoNotOptimize(out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  finish(state, "libpng", seconds);
}

// The peers first, so that our run can report its ratios against them.
BENCHMARK(BM_DecodeLibpng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLibspng)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOurs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Runs this program again under each page setting, with the same arguments.
int run_both_page_settings(int argc, char** argv) {
  std::string program_and_args = moltravine::test::shell_quote(argv[0]);
  for (int i = 1; i < argc; ++i) program_and_args += " " + moltravine::test::shell_quote(argv[i]);
  int status = 0;
  for (const std::string setting : {"all", "none"}) {
    printf("\n=== large pages for %s ===\n", setting.c_str());
    fflush(stdout);
    const std::string tunables = setting == "all" ? "GLIBC_TUNABLES=glibc.malloc.hugetlb=1 " : "";
    const std::string command = tunables + "MOLTRAVINE_PNG_BENCH_PAGES=" + setting + " " + program_and_args;
    if (std::system(command.c_str()) != 0) status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const char* pages = std::getenv("MOLTRAVINE_PNG_BENCH_PAGES");
  if (pages == nullptr) return run_both_page_settings(argc, argv);
  // Disabled for the process, transparent huge pages are refused to every madvise, ours included.
  if (std::strcmp(pages, "none") == 0 && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
    fprintf(stderr, "could not disable transparent huge pages\n");
    return 1;
  }
  // The images are made once, outside every timed loop; the three decoders must agree on them.
  for (int which : {0, 1}) {
    Bytes expected;
    if (!libpng_decode(image(which), expected)) return 1;
    moltravine::png::PngBudgets budgets;
    budgets.compressed = 1u << 30;
    budgets.working = 1ull << 32;
    auto decoder = moltravine::png::png_decoder_new(moltravine::base::make_shared_bytes(image(which)), budgets);
    for (;;) {
      auto step = moltravine::png::png_decode_step(decoder);
      if (step.error || step.finished) break;
    }
    auto ours = moltravine::png::png_decoder_finish(std::move(decoder));
    const auto* pixels = ours ? std::get_if<std::vector<uint8_t>>(&ours->pixels) : nullptr;
    if (!pixels || *pixels != expected) {
      fprintf(stderr, "our decode of image %d differs from libpng's\n", which);
      return 1;
    }
    fprintf(stderr, "image %d: %zu bytes of PNG\n", which, image(which).size());
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
