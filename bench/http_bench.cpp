// The HTTPS client beside curl and Python's http.client against the same Node HTTPS server on
// 127.0.0.1, with TLS_AES_128_GCM_SHA256 forced on the server: 1,000 small GETs over one pooled
// connection, and one 256 MiB download.
//
// Every side is timed the same way: the marginal cost of the work once a connection is up. Ours
// and Python's time the requests in their own process after one warm-up request; curl, a whole
// process, is timed with the work and with a single /hello request, and the difference is its
// figure (its start-up and handshake cancel out). Each figure is the median of kRuns runs, and
// each ratio is ours over the peer's rate. For the small requests, the processor time per request
// of ours and curl's is given too (the same marginal figure), which load elsewhere on the machine
// does not inflate as it does wall time: each of our requests is handed to a new thread and back.
// What that hand-off costs by itself is `worker_alone_us` (and `_cpu_us`): a request worker that
// answers at once, started and awaited as a request's is. The Node server's processor time per
// request is given for both sides (`server_cpu_us_per_request_*`): a client that comes back
// slowly finds the server asleep and pays for its wake-up as well.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "bench_support.hpp"
#include "net/https.hpp"
#include "net/internal/response_future.hpp"
#include "support/https_peer.hpp"
#include "sys/process.hpp"

namespace moltravine {
namespace {

using moltravine::bench::cpu_seconds;
using moltravine::bench::median;
using moltravine::bench::process_cpu_seconds;

using Clock = std::chrono::steady_clock;

constexpr const char* kSuite = "TLS_AES_128_GCM_SHA256";
constexpr int kRuns = 5;
constexpr int kRequests = 1000;

test::HttpsPeer& peer() {
  static test::HttpsPeer server({}, 5, 900, kSuite);
  return server;
}

net::HttpsClient client() {
  auto trust = net::add_pem_roots(peer().ca_pem());
  auto c = net::parse_https_origin(peer().origin(), *trust);
  return std::move(*c);
}

double seconds_of(const std::function<void()>& run) {
  auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One curl process fetching `urls` over one connection; -1 when it failed. Adds its processor
// seconds to `*cpu`.
double curl_seconds(const std::vector<std::string>& urls, double* cpu) {
  test::TempDir dir;
  std::ofstream config(dir / "urls");
  for (const auto& url : urls) config << "url = \"" << url << "\"\noutput = \"/dev/null\"\n";
  config.close();
  std::string command = "curl -s --fail --tlsv1.3 --cacert " + test::shell_quote(peer().ca_file().string()) + " -K " +
                        test::shell_quote((dir / "urls").string());
  int status = 0;
  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  double s = seconds_of([&] { status = test::run_peer(command).status; });
  *cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
  return status == 0 ? s : -1;
}

// curl's seconds for `urls` beyond those of one process fetching /hello alone; the same for its
// processor seconds, in `*cpu`.
double curl_marginal_seconds(const std::vector<std::string>& urls, double* cpu) {
  double work_cpu = 0, base_cpu = 0;
  const double work = curl_seconds(urls, &work_cpu), base = curl_seconds({peer().origin() + "/hello"}, &base_cpu);
  *cpu = work_cpu - base_cpu;
  return work < 0 || base < 0 ? -1 : work - base;
}

// Python's http.client on one HTTPS connection verified against the test CA: one warm-up GET of
// /hello, then `count` GETs of `path` read whole, timed in its own process.
double python_seconds(const std::string& path, int count) {
  const std::string script =
      "import http.client, ssl, sys, time\n"
      "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
      "c = http.client.HTTPSConnection('127.0.0.1', int(sys.argv[2]), context=ctx)\n"
      "def get(p):\n"
      "    c.request('GET', p)\n"
      "    r = c.getresponse()\n"
      "    while r.read(1 << 20): pass\n"
      "    assert r.status == 200\n"
      "get('/hello')\n"
      "t = time.perf_counter()\n"
      "for _ in range(int(sys.argv[4])): get(sys.argv[3])\n"
      "print(time.perf_counter() - t)\n";
  test::TempDir dir;
  test::write_file(dir / "client.py", script);
  auto r = test::run_peer("python3 " + test::shell_quote((dir / "client.py").string()) + " " +
                          test::shell_quote(peer().ca_file().string()) + " " + std::to_string(peer().port()) + " " +
                          path + " " + std::to_string(count));
  return r.status == 0 ? std::stod(r.output) : -1;
}

void BM_PooledSmallGets(benchmark::State& state) {
  auto c = client();
  auto get = [&] {
    auto future = net::spawn_https_worker(c, net::HttpRequest{.path = "/hello"}, core::new_cancellation_token(), std::nullopt);
    auto r = core::block_on(future);
    if (!r || r->body.size() != 5) state.SkipWithError("request failed");
  };
  // The part of a request that one worker per request costs by itself: a worker that answers at once.
  auto worker_only = [] {
    auto future = net::spawn_request_worker("moltravine-https", [](core::CompletionSender<net::HttpResult> done) {
      (void)done.send(net::HttpResult(std::unexpected(net::TransportError::cancelled())));
    });
    (void)core::block_on(future);
  };
  get();  // the pooled connection is up
  for (auto _ : state) {
    std::vector<double> ours, curl, python, ours_cpu, curl_cpu, workers, workers_cpu, server_ours, server_curl;
    for (int run = 0; run < kRuns; ++run) {
      double cpu_before = cpu_seconds(RUSAGE_SELF), server_before = process_cpu_seconds(peer().pid());
      ours.push_back(seconds_of([&] {
        for (int i = 0; i < kRequests; ++i) get();
      }));
      ours_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu_before);
      server_ours.push_back(process_cpu_seconds(peer().pid()) - server_before);
      cpu_before = cpu_seconds(RUSAGE_SELF);
      workers.push_back(seconds_of([&] {
        for (int i = 0; i < kRequests; ++i) worker_only();
      }));
      workers_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu_before);
      curl_cpu.push_back(0);
      server_before = process_cpu_seconds(peer().pid());
      curl.push_back(curl_marginal_seconds(std::vector<std::string>(kRequests + 1, peer().origin() + "/hello"), &curl_cpu.back()));
      server_curl.push_back(process_cpu_seconds(peer().pid()) - server_before);
      python.push_back(python_seconds("/hello", kRequests));
    }
    state.counters["worker_alone_us"] = median(workers) * 1e6 / kRequests;
    state.counters["worker_alone_cpu_us"] = median(workers_cpu) * 1e6 / kRequests;
    // The server's processor time per request (curl's figure includes its /hello-only process).
    state.counters["server_cpu_us_per_request_ours"] = median(server_ours) * 1e6 / kRequests;
    state.counters["server_cpu_us_per_request_curl"] = median(server_curl) * 1e6 / kRequests;
    // Processor time counts what the client itself spends, whatever else the machine runs.
    state.counters["ours_cpu_us_per_request"] = median(ours_cpu) * 1e6 / kRequests;
    state.counters["curl_cpu_us_per_request"] = median(curl_cpu) * 1e6 / kRequests;
    state.counters["ours_over_curl_cpu"] = median(curl_cpu) / median(ours_cpu);
    state.counters["ours_us_per_request"] = median(ours) * 1e6 / kRequests;
    state.counters["curl_us_per_request"] = median(curl) * 1e6 / kRequests;
    state.counters["python_us_per_request"] = median(python) * 1e6 / kRequests;
    state.counters["ours_over_curl"] = median(curl) / median(ours);
    state.counters["ours_over_python"] = median(python) / median(ours);
  }
  state.SetLabel(std::string(kSuite) + "; request rate ratio, median of " + std::to_string(kRuns) +
                 " runs of 1,000 requests on an open connection");
}
BENCHMARK(BM_PooledSmallGets)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Download256MiB(benchmark::State& state) {
  constexpr uint64_t kMiB = 256;
  auto c = client();
  const std::string path = "/stream/" + std::to_string(kMiB);
  // The pooled connection is up before the timed downloads, as curl's and Python's are.
  (void)core::block_on(*std::make_unique<net::ResponseFuture>(
      net::spawn_https_worker(c, net::HttpRequest{.path = "/hello"}, core::new_cancellation_token(), std::nullopt)));
  for (auto _ : state) {
    std::vector<double> ours, curl, python;
    for (int run = 0; run < kRuns; ++run) {
      uint64_t received = 0;
      ours.push_back(seconds_of([&] {
        net::BodySink sink = [&](std::span<const uint8_t> piece) { received += piece.size(); };
        auto future = net::spawn_https_worker(c, net::HttpRequest{.path = path, .max_response_bytes = kMiB << 20},
                                              core::new_cancellation_token(), sink);
        auto r = core::block_on(future);
        if (!r || received != kMiB << 20) state.SkipWithError("download failed");
      }));
      double curl_cpu = 0;
      curl.push_back(curl_marginal_seconds({peer().origin() + "/hello", peer().origin() + path}, &curl_cpu));
      python.push_back(python_seconds(path, 1));
    }
    state.counters["ours_MiB_per_s"] = kMiB / median(ours);
    state.counters["curl_MiB_per_s"] = kMiB / median(curl);
    state.counters["python_MiB_per_s"] = kMiB / median(python);
    state.counters["ours_over_curl"] = median(curl) / median(ours);
    state.counters["ours_over_python"] = median(python) / median(ours);
  }
  state.SetLabel(std::string(kSuite) + "; throughput ratio, median of " + std::to_string(kRuns) +
                 " downloads on an open connection");
}
BENCHMARK(BM_Download256MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace moltravine

int main(int argc, char** argv) {
  // The program's own start-up, allocator settings included.
  moltravine::sys::start_process();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
