// The remote files pass over 256 MiB of mixed files (text, structured binary, incompressible
// media; 1 to 16 MiB each) on one processor and on all of them, beside `pigz -z -p N` over the same
// files in the same run. Rates are MB/s of input; ours reports `x_pigz`, its throughput divided by
// pigz's at the same thread count (above 1 is faster). One processor is had by pinning the
// process (and so pigz, its child) to one CPU; the pass then starts one worker.

#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "package/access/package.hpp"
#include "package/web/remote_objects.hpp"
#include "sys/thread.hpp"

namespace {

namespace fs = std::filesystem;
using moltravine::package::Package;

struct Corpus {
  fs::path root;
  std::vector<fs::path> files;
  uint64_t bytes = 0;
};

std::string text_bytes(std::mt19937_64& rng, size_t n) {
  static const char* kWords[] = {"texture", "sprite",  "level",  "enemy", "player", "score", "{\"id\":", "\"name\":",
                                 "0.125",   "true",    "null",   "mesh",  "vertex", "normal", "uv",     "shader",
                                 "return",  "function", "const", "let",   "=",      ";",      "\n",     "    "};
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    s += kWords[rng() % std::size(kWords)];
    s += (rng() % 7 == 0) ? std::to_string(rng() % 100000) : " ";
  }
  s.resize(n);
  return s;
}

std::string binary_bytes(std::mt19937_64& rng, size_t n) {
  // Vertex-like records: slowly varying floats with a little noise and small indices.
  std::string s(n, '\0');
  std::normal_distribution<float> noise(0.0f, 0.01f);
  float x = 0, y = 0, z = 0;
  for (size_t at = 0; at + 16 <= n; at += 16) {
    x += 0.01f + noise(rng);
    y += noise(rng);
    z = std::sin(x) + noise(rng);
    uint32_t index = static_cast<uint32_t>(at / 16 % 4096);
    std::memcpy(&s[at], &x, 4);
    std::memcpy(&s[at + 4], &y, 4);
    std::memcpy(&s[at + 8], &z, 4);
    std::memcpy(&s[at + 12], &index, 4);
  }
  return s;
}

std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t at = 0; at + 8 <= n; at += 8) {
    uint64_t v = rng();
    std::memcpy(&s[at], &v, 8);
  }
  return s;
}

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    c.root = fs::temp_directory_path() / ("moltravine-remote-bench-" + std::to_string(::getpid()));
    fs::create_directories(c.root / "big");
    std::ofstream(c.root / "moltravine.txt") << "name=Bench\nengine.api=1\nengine.entry=main.js\nengine.minor=43\n"
                                                "engine.remote.files=big/**\nengine.remote.urls=https://cdn.example.com/\n";
    std::ofstream(c.root / "main.js") << "start()";
    std::mt19937_64 rng(5);
    // 8 x 16 MiB + 24 x 4 MiB + 32 x 1 MiB = 256 MiB, the kinds taking turns.
    std::vector<size_t> sizes;
    for (int i = 0; i < 8; ++i) sizes.push_back(16u << 20);
    for (int i = 0; i < 24; ++i) sizes.push_back(4u << 20);
    for (int i = 0; i < 32; ++i) sizes.push_back(1u << 20);
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string bytes = i % 3 == 0 ? text_bytes(rng, sizes[i]) : i % 3 == 1 ? binary_bytes(rng, sizes[i])
                                                                                : random_bytes(rng, sizes[i]);
      fs::path p = c.root / "big" / ("f" + std::to_string(i) + ".bin");
      std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      c.files.push_back(p);
      c.bytes += bytes.size();
    }
    return c;
  }();
  return c;
}

const Package& package() {
  static const Package p = [] {
    auto opened = moltravine::package::open_package(corpus().root.string());
    if (!opened) {
      fprintf(stderr, "open_package: %s\n", opened.error().message().c_str());
      std::exit(1);
    }
    return std::move(*opened);
  }();
  return p;
}

cpu_set_t& all_cpus() {
  static cpu_set_t set = [] {
    cpu_set_t s;
    sched_getaffinity(0, sizeof s, &s);
    return s;
  }();
  return set;
}

// Pins the process to one CPU (threads = 1) or back to all of them (threads = 0); the thread
// count the pass and pigz then use.
size_t use_threads(int one) {
  if (one) {
    cpu_set_t s;
    CPU_ZERO(&s);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &all_cpus())) {
        CPU_SET(cpu, &s);
        break;
      }
    sched_setaffinity(0, sizeof s, &s);
  } else {
    sched_setaffinity(0, sizeof(cpu_set_t), &all_cpus());
  }
  // The pass starts min(processors, 8) workers.
  return std::min<size_t>(moltravine::sys::processor_count(), 8);
}

std::map<int, double>& pigz_seconds() {
  static std::map<int, double> m;
  return m;
}

void BM_Pigz(benchmark::State& state) {
  const size_t threads = use_threads(static_cast<int>(state.range(0)));
  std::string command = "pigz -z -p " + std::to_string(threads) + " -c";
  for (const auto& f : corpus().files) command += " '" + f.string() + "'";
  command += " > /dev/null";
  double seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("pigz failed");
      break;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    seconds += s;
  }
  use_threads(0);
  state.counters["threads"] = static_cast<double>(threads);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().bytes));
  if (state.iterations() > 0) {
    // pigz's best repetition: with --benchmark_repetitions the ratios are conservative.
    const double per = seconds / static_cast<double>(state.iterations());
    auto [it, inserted] = pigz_seconds().emplace(static_cast<int>(state.range(0)), per);
    if (!inserted) it->second = std::min(it->second, per);
  }
}

void BM_RemoteFilesPass(benchmark::State& state) {
  const size_t threads = use_threads(static_cast<int>(state.range(0)));
  double seconds = 0;
  uint64_t download = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto result = moltravine::package::author_remote_files(package(), std::nullopt, {});
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result || !*result) {
      state.SkipWithError(result ? "no remote settings" : result.error().c_str());
      break;
    }
    download = (*result)->download_bytes;
    state.SetIterationTime(s);
    seconds += s;
  }
  use_threads(0);
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["stored_fraction"] = static_cast<double>(download) / static_cast<double>(corpus().bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().bytes));
  auto it = pigz_seconds().find(static_cast<int>(state.range(0)));
  if (it != pigz_seconds().end() && seconds > 0) state.counters["x_pigz"] = it->second / (seconds / state.iterations());
}

// Argument 1: one processor; 0: all of them. pigz first, so our run can report the ratio.
BENCHMARK(BM_Pigz)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteFilesPass)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  all_cpus();
  package();  // the files are written and the package opened once, outside every timed loop
  fprintf(stderr, "%zu files, %llu bytes\n", corpus().files.size(), static_cast<unsigned long long>(corpus().bytes));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(corpus().root, ec);
}
