// The HTTPS client beside curl against the same Node HTTPS server on 127.0.0.1: 1,000 small GETs
// over one pooled connection (curl reuses its connection across the URLs of one run), and one
// 256 MiB download. Counters give each side's figure and ours relative to curl's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "sdk/https.hpp"
#include "support/https_peer.hpp"

namespace moltravine {
namespace {

using Clock = std::chrono::steady_clock;

test::HttpsPeer& peer() {
  static test::HttpsPeer server({}, 5, 600);
  return server;
}

sdk::HttpsClient client() {
  auto trust = sdk::add_pem_roots(peer().ca_pem());
  auto c = sdk::parse_https_origin(peer().origin(), *trust);
  return std::move(*c);
}

double seconds_of(const std::function<void()>& run) {
  auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double curl_seconds(const std::vector<std::string>& urls) {
  test::TempDir dir;
  std::ofstream config(dir / "urls");
  for (const auto& url : urls) config << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  config.close();
  std::string command = "curl -s --fail --cacert " + test::shell_quote(peer().ca_file().string()) + " -K " +
                        test::shell_quote((dir / "urls").string());
  int status = 0;
  double s = seconds_of([&] { status = test::run_peer(command).status; });
  return status == 0 ? s : -1;
}

void BM_PooledSmallGets(benchmark::State& state) {
  constexpr int kRequests = 1000;
  auto c = client();
  for (auto _ : state) {
    double ours = seconds_of([&] {
      for (int i = 0; i < kRequests; ++i) {
        auto future = sdk::spawn_https_worker(c, sdk::HttpRequest{.path = "/hello"}, core::new_cancellation_token(), std::nullopt);
        auto r = core::block_on(future);
        if (!r || r->body.size() != 5) state.SkipWithError("request failed");
      }
    });
    double curl = curl_seconds(std::vector<std::string>(kRequests, peer().origin() + "/hello"));
    state.counters["ours_us_per_request"] = ours * 1e6 / kRequests;
    state.counters["curl_us_per_request"] = curl * 1e6 / kRequests;
    state.counters["ours_over_curl"] = ours / curl;
  }
}
BENCHMARK(BM_PooledSmallGets)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Download256MiB(benchmark::State& state) {
  constexpr uint64_t kMiB = 256;
  auto c = client();
  for (auto _ : state) {
    uint64_t received = 0;
    double ours = seconds_of([&] {
      sdk::BodySink sink = [&](std::span<const uint8_t> piece) { received += piece.size(); };
      auto future = sdk::spawn_https_worker(
          c, sdk::HttpRequest{.path = "/stream/" + std::to_string(kMiB), .max_response_bytes = kMiB << 20}, core::new_cancellation_token(), sink);
      auto r = core::block_on(future);
      if (!r || received != kMiB << 20) state.SkipWithError("download failed");
    });
    double curl = curl_seconds({peer().origin() + "/stream/" + std::to_string(kMiB)});
    state.counters["ours_MiB_per_s"] = kMiB / ours;
    state.counters["curl_MiB_per_s"] = kMiB / curl;
    state.counters["ours_throughput_over_curl"] = curl / ours;
  }
}
BENCHMARK(BM_Download256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace moltravine

BENCHMARK_MAIN();
