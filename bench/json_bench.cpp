// Parse and write of a 16 MiB mixed document, beside RapidJSON and nlohmann-json.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <string>

#include "json/json.hpp"
#include "sys/process.hpp"

namespace {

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

void set_rate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(document().size()));
}

void BM_ParseOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto v = moltravine::json::parse_json(document(), big_limits());
    benchmark::DoNotOptimize(v);
  }
  set_rate(state);
}

void BM_ParseNlohmann(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(document());
    benchmark::DoNotOptimize(v);
  }
  set_rate(state);
}

void BM_ParseRapidJson(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(document().c_str(), document().size());
    benchmark::DoNotOptimize(d);
  }
  set_rate(state);
}

void BM_WriteOurs(benchmark::State& state) {
  auto v = *moltravine::json::parse_json(document(), big_limits());
  for (auto _ : state) {
    auto t = moltravine::json::write_json(v, big_limits());
    benchmark::DoNotOptimize(t);
  }
  set_rate(state);
}

void BM_WriteNlohmann(benchmark::State& state) {
  auto v = nlohmann::json::parse(document());
  for (auto _ : state) {
    auto t = v.dump();
    benchmark::DoNotOptimize(t);
  }
  set_rate(state);
}

void BM_WriteRapidJson(benchmark::State& state) {
  rapidjson::Document d;
  d.Parse(document().c_str(), document().size());
  for (auto _ : state) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  }
  set_rate(state);
}

BENCHMARK(BM_ParseOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRapidJson)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The program's own start-up, allocator settings included; they apply to the peers alike.
  moltravine::sys::start_process();
  document();  // generated once, outside every timed loop
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
