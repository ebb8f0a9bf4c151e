// Parse and write of a 16 MiB mixed document, beside RapidJSON and nlohmann-json. Each ratio is
// ours over the peer's throughput on the same bytes in memory, timed the same way: warm (median
// of several runs in one process) and, for parsing, cold (median of first parses, each in a fresh
// process).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "json/json.hpp"
#include "support/peer.hpp"
#include "sys/process.hpp"

namespace {

using moltravine::bench::median;

const std::string& document() {
  static const std::string text = [] {
    std::mt19937 rng(1);
    std::string s = "[";
    bool first = true;
    while (s.size() < 16u << 20) {
      if (!first) s += ",";
      first = false;
      s += "{\"id\":" + std::to_string(rng()) + ",\"name\":\"item " + std::to_string(rng() % 100000) +
           " with some text\\n\",\"price\":" + std::to_string(rng() % 10000) + "." + std::to_string(rng() % 100) +
           ",\"tags\":[\"a\",\"bb\",\"ccc\"],\"ok\":true,\"none\":null,\"nested\":{\"x\":-1.5e3,\"y\":[1,2,3]}}";
    }
    s += "]";
    return s;
  }();
  return text;
}

moltravine::json::JsonLimits big_limits() { return {1ull << 30, 64, 1ull << 30, 1ull << 30}; }

using Clock = std::chrono::steady_clock;

template <typename Run>
double seconds_of(Run&& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One parse of the document by each side.
void parse_ours() {
  auto v = moltravine::json::parse_json(document(), big_limits());
  if (!v) std::abort();
  benchmark::DoNotOptimize(v);
}
void parse_nlohmann() {
  auto v = nlohmann::json::parse(document());
  benchmark::DoNotOptimize(v);
}
void parse_rapidjson() {
  rapidjson::Document d;
  d.Parse(document().c_str(), document().size());
  if (d.HasParseError()) std::abort();
  benchmark::DoNotOptimize(d);
}

struct Parser {
  const char* name;
  void (*parse)();
};
constexpr Parser kParsers[] = {{"ours", parse_ours}, {"rapidjson", parse_rapidjson}, {"nlohmann", parse_nlohmann}};
constexpr int kRuns = 7;
std::string self_path;  // this benchmark, run afresh for each cold parse

// Warm: in one process, each side parses once untimed, then kRuns times; the figure is the
// median. The first parse of a process pays for growing the heap, which the cold figure shows.
// Each parser's median seconds from `seconds_of_runs(parser)`, its rate and the ratios as counters.
template <typename Runs>
void report_parsers(benchmark::State& state, Runs seconds_of_runs) {
  std::vector<double> medians;
  for (const auto& p : kParsers) {
    auto runs = seconds_of_runs(p);
    if (runs.empty()) return state.SkipWithError("a parse run failed");
    medians.push_back(median(runs));
    state.counters[std::string(p.name) + "_MB_per_s"] = static_cast<double>(document().size()) / 1e6 / medians.back();
  }
  state.counters["ours_over_rapidjson"] = medians[1] / medians[0];
  state.counters["ours_over_nlohmann"] = medians[2] / medians[0];
}

void BM_ParseWarm(benchmark::State& state) {
  for (auto _ : state) {
    report_parsers(state, [](const Parser& p) {
      p.parse();
      std::vector<double> runs;
      for (int i = 0; i < kRuns; ++i) runs.push_back(seconds_of(p.parse));
      return runs;
    });
  }
  state.SetLabel("throughput ratio, median of 7 warm parses each, in-process");
}
BENCHMARK(BM_ParseWarm)->Iterations(1)->Unit(benchmark::kMillisecond);

// Cold: a fresh process per parse (this binary with --cold-parse=NAME), which builds the document
// untimed and reports the seconds of its first and only parse; the figure is the median.
void BM_ParseCold(benchmark::State& state) {
  for (auto _ : state) {
    report_parsers(state, [](const Parser& p) {
      std::vector<double> runs;
      for (int i = 0; i < kRuns; ++i) {
        auto r = moltravine::test::run_peer(moltravine::test::shell_quote(self_path) + " --cold-parse=" + p.name);
        if (r.status != 0) return std::vector<double>{};
        runs.push_back(std::stod(r.output));
      }
      return runs;
    });
  }
  state.SetLabel("throughput ratio, median of 7 first parses, each in a fresh process");
}
BENCHMARK(BM_ParseCold)->Iterations(1)->Unit(benchmark::kMillisecond);

// Writes of the parsed document, warm, median of kRuns after one untimed write each.
void BM_WriteWarm(benchmark::State& state) {
  auto ours_value = *moltravine::json::parse_json(document(), big_limits());
  auto nlohmann_value = nlohmann::json::parse(document());
  rapidjson::Document rapidjson_value;
  rapidjson_value.Parse(document().c_str(), document().size());
  auto write_ours = [&] {
    auto t = moltravine::json::write_json(ours_value, big_limits());
    benchmark::DoNotOptimize(t);
  };
  auto write_nlohmann = [&] {
    auto t = nlohmann_value.dump();
    benchmark::DoNotOptimize(t);
  };
  auto write_rapidjson = [&] {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    rapidjson_value.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  };
  auto warm_median = [](auto& write) {
    write();
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) runs.push_back(seconds_of(write));
    return median(runs);
  };
  for (auto _ : state) {
    const double ours = warm_median(write_ours), rapid = warm_median(write_rapidjson), nl = warm_median(write_nlohmann);
    state.counters["ours_MB_per_s"] = static_cast<double>(document().size()) / 1e6 / ours;
    state.counters["ours_over_rapidjson"] = rapid / ours;
    state.counters["ours_over_nlohmann"] = nl / ours;
  }
  state.SetLabel("throughput ratio, median of 7 warm writes each, in-process");
}
BENCHMARK(BM_WriteWarm)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The program's own start-up, allocator settings included; they apply to the peers alike.
  moltravine::sys::start_process();
  self_path = argv[0];
  document();  // generated once, outside every timed loop
  for (const auto& p : kParsers) {
    if (argc == 2 && std::string_view(argv[1]) == std::string("--cold-parse=") + p.name) {
      std::printf("%.9f\n", seconds_of(p.parse));
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
