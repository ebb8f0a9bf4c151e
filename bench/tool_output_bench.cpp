// Keeping the tail of a tool child's output as it arrives, in 64 KiB pieces as the pipe gives
// them: the time per byte must not grow with the output, for one endless line and for short
// lines alike (the complexity fit should say O(N)). The floor beside it is one memchr pass over
// the same bytes; "x floor" is our time over the floor's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "bench_support.hpp"
#include "sys/child_process.hpp"

namespace {

std::string piece_of(size_t line_length) {
  std::string piece(65536, 'x');
  if (line_length > 0) {
    for (size_t at = line_length - 1; at < piece.size(); at += line_length) piece[at] = '\n';
  }
  return piece;
}

void keep_tail(const std::string& piece, size_t total) {
  // As much as one answer line of the MCP server holds.
  moltravine::sys::PipeTail tail(16 << 20);
  for (size_t fed = 0; fed < total; fed += piece.size()) tail.append(piece);
  benchmark::DoNotOptimize(tail.text());
}

void scan_floor(const std::string& piece, size_t total) {
  size_t found = 0;
  for (size_t fed = 0; fed < total; fed += piece.size()) {
    for (const char* at = piece.data(); (at = static_cast<const char*>(std::memchr(at, '\n', piece.data() + piece.size() - at)));
         ++at) {
      ++found;
    }
  }
  benchmark::DoNotOptimize(found);
}

void BM_PipeTail(benchmark::State& state, size_t line_length) {
  const size_t total = static_cast<size_t>(state.range(0));
  const std::string piece = piece_of(line_length);
  for (auto _ : state) keep_tail(piece, total);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
  state.SetComplexityN(state.range(0));
  const double ours = moltravine::bench::calls_per_second([&] { keep_tail(piece, total); });
  const double floor = moltravine::bench::calls_per_second([&] { scan_floor(piece, total); });
  state.counters["x floor"] = floor / ours;
}

BENCHMARK_CAPTURE(BM_PipeTail, one_line, size_t{0})
    ->RangeMultiplier(4)
    ->Range(1 << 23, 1 << 30)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PipeTail, lines_of_100, size_t{100})
    ->RangeMultiplier(4)
    ->Range(1 << 23, 1 << 30)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
