// The validator's pattern engine on 1 MiB subjects beside RE2 and std::regex (std::regex only
// where it terminates: its backtracking recursion overflows the stack on long subjects, so it gets
// a 4 KiB cut of the same subject and its rate is scaled per byte).

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>

#include "bench_support.hpp"
#include "schema/regex.hpp"

namespace {

using moltravine::schema::build_schema_regex;
using moltravine::schema::regex_match;

struct Case {
  const char* pattern;
  std::string subject;
  bool run_std_regex;
};

std::string repeat_to(std::string_view unit, size_t size) {
  std::string s;
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

constexpr size_t kMiB = 1 << 20;

const Case& pathological_nested() {
  static const Case c{"^(a+)+$", std::string(kMiB - 1, 'a') + "!", false};
  return c;
}
const Case& pathological_alternation() {
  static const Case c{"(a|aa)*c", std::string(kMiB, 'a'), false};
  return c;
}
const Case& identifier() {
  static const Case c{"^[A-Za-z_][A-Za-z0-9_]*$", "x" + repeat_to("abcXYZ_0123456789", kMiB - 1), true};
  return c;
}
const Case& uri() {
  static const Case c{"^[a-z][a-z0-9+.-]*://[^/?#]*(/[^?#]*)?$",
                      "https://example.org" + repeat_to("/path/segment-01.x", kMiB - 19), true};
  return c;
}
const Case& search() {
  static const Case c{"[0-9]{4}-[0-9]{2}-[0-9]{2}", repeat_to("lorem ipsum dolor sit amet 12-34 ", kMiB - 10) + "2026-12-14", true};
  return c;
}

void run_case(benchmark::State& state, const Case& c) {
  auto program = build_schema_regex(c.pattern);
  if (!program) {
    state.SkipWithError(program.error().c_str());
    return;
  }
  RE2 re2(c.pattern);
  const bool ours_answer = regex_match(*program, c.subject);
  if (ours_answer != RE2::PartialMatch(c.subject, re2)) {
    state.SkipWithError("answers differ from RE2");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(regex_match(*program, c.subject));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.subject.size()));
  const double ours = static_cast<double>(c.subject.size()) * moltravine::bench::calls_per_second([&] { benchmark::DoNotOptimize(regex_match(*program, c.subject)); });
  const double peer = static_cast<double>(c.subject.size()) * moltravine::bench::calls_per_second([&] { benchmark::DoNotOptimize(RE2::PartialMatch(c.subject, re2)); });
  state.counters["MB/s"] = ours / 1e6;
  state.counters["re2_MB/s"] = peer / 1e6;
  state.counters["vs_re2"] = ours / peer;
  if (c.run_std_regex) {
    const std::regex std_re(c.pattern, std::regex::ECMAScript);
    const std::string cut = c.subject.substr(c.subject.size() - 4096);
    const double std_rate = static_cast<double>(cut.size()) * moltravine::bench::calls_per_second([&] { benchmark::DoNotOptimize(std::regex_search(cut, std_re)); });
    state.counters["std_regex_MB/s"] = std_rate / 1e6;
  }
}

void BM_NestedPlusNoMatch(benchmark::State& state) { run_case(state, pathological_nested()); }
void BM_AlternationStarNoMatch(benchmark::State& state) { run_case(state, pathological_alternation()); }
void BM_Identifier(benchmark::State& state) { run_case(state, identifier()); }
void BM_Uri(benchmark::State& state) { run_case(state, uri()); }
void BM_DateSearch(benchmark::State& state) { run_case(state, search()); }

BENCHMARK(BM_NestedPlusNoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlternationStarNoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Identifier)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Uri)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DateSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
