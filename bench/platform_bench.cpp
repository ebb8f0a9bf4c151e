// The 90 MiB bundle upload to the platform double over HTTPS and over the upload socket, beside
// curl posting the same bytes to the same endpoint in the same run.
//
// Counters:
//   MB_per_s        bundle megabytes (10^6 bytes) per second of one upload
//   curl_MB_per_s   the same for `curl --tlsv1.3 --data-binary @file`
//   vs_curl         ours / curl (the target is at least 0.7)
//   peak_copies     the process's peak resident memory during one upload, in bundle sizes (the
//                   bundle the caller holds counts as one; the target is below 2)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "platform/client.hpp"
#include "platform/upload.hpp"
#include "net/trust_store.hpp"
#include "platform/upload_socket.hpp"
#include "support/platform_double.hpp"

namespace {

using namespace moltravine;

constexpr size_t kBundleBytes = 90u << 20;

// Resident-set peak since the last reset, in bytes (Linux: VmHWM, reset through clear_refs).
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peak_memory_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024.0;
  return 0;
}

struct Fixture {
  test::TempDir dir;
  test::PlatformDouble platform{R"({"tokens":["tok"],"games":["game-1"],"socket":{"ackBytes":4194304}})", 600};
  std::vector<uint8_t> bundle;
  std::shared_ptr<const std::vector<uint8_t>> shared_bundle;
  std::string bundle_file;
  net::HttpsClient https;
  double curl_mb_per_s = 0;

  Fixture() {
    bundle.resize(kBundleBytes);
    std::mt19937_64 gen(1);
    for (size_t i = 0; i + 8 <= bundle.size(); i += 8) {
      const uint64_t v = gen();
      std::memcpy(bundle.data() + i, &v, 8);
    }
    bundle_file = (dir / "bundle.bin").string();
    test::write_file(bundle_file, std::string_view(reinterpret_cast<const char*>(bundle.data()), bundle.size()));
    auto trust = net::add_pem_roots(test::read_file(platform.ca_file()));
    https = *net::parse_https_origin(platform.origin(), std::move(*trust));
    https.timeout = std::chrono::seconds(1800);
    shared_bundle = std::make_shared<const std::vector<uint8_t>>(std::move(bundle));
    curl_mb_per_s = time_curl();
  }

  double time_curl() {
    const std::string command = "curl -sS --tlsv1.3 --cacert " + test::shell_quote(platform.ca_file().string()) +
                                " -H 'authorization: Bearer tok' -H 'content-type: application/gzip' --data-binary @" +
                                test::shell_quote(bundle_file) + " -o /dev/null " + platform.origin() +
                                "/api/v1/me/github-games/game-1/bundle";
    double best = 0;
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (test::run_peer(command).status != 0) return 0;
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      best = std::max(best, static_cast<double>(kBundleBytes) / 1e6 / seconds);
    }
    return best;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <typename Upload>
void run_upload(benchmark::State& state, Upload upload) {
  Fixture& f = fixture();
  if (!f.platform.ready() || f.curl_mb_per_s == 0) {
    state.SkipWithError("platform double or curl did not run");
    return;
  }
  double seconds = 0, peak = 0;
  for (auto _ : state) {
    reset_peak_memory();
    const auto start = std::chrono::steady_clock::now();
    if (auto error = upload(f)) {
      state.SkipWithError(error->c_str());
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak = std::max(peak, peak_memory_bytes());
  }
  const double mb_per_s = static_cast<double>(kBundleBytes) / 1e6 * static_cast<double>(state.iterations()) / seconds;
  state.counters["MB_per_s"] = mb_per_s;
  state.counters["curl_MB_per_s"] = f.curl_mb_per_s;
  state.counters["vs_curl"] = mb_per_s / f.curl_mb_per_s;
  state.counters["peak_copies"] = peak / static_cast<double>(kBundleBytes);
}

void BM_UploadOverHttps(benchmark::State& state) {
  run_upload(state, [](Fixture& f) -> std::optional<std::string> {
    platform::ClientSettings settings;
    auto client = platform::new_platform_client(f.https, std::make_shared<platform::TokenCell>("tok"), std::move(settings));
    auto r = platform::upload_bundle_http(client, {platform::UploadTarget::Existing{"game-1"}}, f.shared_bundle, false);
    if (!r) return to_display_text(r.error());
    return std::nullopt;
  });
}

void BM_UploadOverSocket(benchmark::State& state) {
  run_upload(state, [](Fixture& f) -> std::optional<std::string> {
    auto r = platform::upload_bundle_socket(f.https, "tok", {platform::UploadTarget::Existing{"game-1"}}, *f.shared_bundle, false);
    if (!r) return to_display_text(r.error());
    return std::nullopt;
  });
}

BENCHMARK(BM_UploadOverHttps)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UploadOverSocket)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
