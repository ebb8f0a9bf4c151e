// The 90 MiB bundle upload beside libcurl's, both in this process, against the same server with
// the same TLS 1.3 suite forced on the server. Both sides send the same bytes from memory (ours
// from the bundle it is given, libcurl through its read callback, as `curl -T` streams a file,
// without the "expect: 100-continue" wait that ours does not make either), each upload on a fresh
// connection with a full handshake (no pooling, no resumption), timed the same way (the call,
// by the wall clock), ours and libcurl's alternating; each figure is the median of kRuns uploads.
//
// Two servers: the platform double (Node, single-threaded: it decrypts, hashes every byte and,
// for the upload socket, unmasks every frame), and the upload sink (upload_sink.hpp: OpenSSL,
// drops what it reads), which does not limit the client. Ours goes over HTTPS and over the upload
// socket; libcurl's is always the HTTPS POST.
//
// Counters:
//   ours_MB_per_s, curl_MB_per_s  bundle megabytes (10^6 bytes) per second of one upload
//   ours_over_curl                ours / libcurl (goals: 0.9 over HTTPS, 0.7 over the socket)
//   peak_copies                   the memory our upload holds at its peak, in bundle sizes: the
//                                 bundle the caller holds (one) and what the process's resident
//                                 memory rose by during the upload (the highest of the runs)
//   process_peak_copies           the process's whole resident peak in bundle sizes, which adds
//                                 this benchmark's own libraries (libcurl, OpenSSL) and buffers
//   server_cpu_ours, server_cpu_curl  the server's processor seconds per second of upload: near 1
//                                 (or near the share a loaded machine gives one thread) for the
//                                 single-threaded Node double means the double is what limits
//   server_cpu_us_per_MB_ours, server_cpu_us_per_MB_curl  the server's processor time per megabyte
//   ours_cpu_us_per_MB, curl_cpu_us_per_MB  this process's processor time per megabyte
//
// And the whole program: `publish --upload DIR` of a folder holding one 80 MiB file of random
// bytes, to the platform double over HTTPS and over the upload socket, with the counter
//   publish_peak_over_upload      the program's peak resident size over the upload's bytes (the
//                                 bundle it sends is about 1.06 of them)

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "bench_support.hpp"
#include "net/trust_store.hpp"
#include "platform/client.hpp"
#include "platform/upload.hpp"
#include "platform/upload_socket.hpp"
#include "support/platform_double.hpp"
#include "sys/process.hpp"
#include "upload_sink.hpp"

namespace moltravine {
namespace {

using bench::cpu_seconds;
using bench::median;
using bench::process_cpu_seconds;
using Clock = std::chrono::steady_clock;

constexpr size_t kBundleBytes = 90u << 20;
constexpr int kRuns = 5;
constexpr const char* kUploadPath = "/api/v1/me/github-games/game-1/bundle";

// Resident-set peak since the last reset, in bytes (Linux: VmHWM, reset through clear_refs). The
// reset first hands the allocator's free memory back, so that what earlier uploads left free in
// the heap does not count as this one's.
void reset_peak_memory() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}
double status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stod(line.substr(field.size())) * 1024.0;
  return 0;
}
double peak_memory_bytes() { return status_bytes("VmHWM:"); }
double resident_bytes() { return status_bytes("VmRSS:"); }

const std::shared_ptr<const std::vector<uint8_t>>& bundle() {
  static const auto bytes = [] {
    auto v = std::make_shared<std::vector<uint8_t>>(kBundleBytes);
    std::mt19937_64 gen(1);
    for (size_t i = 0; i + 8 <= v->size(); i += 8) {
      const uint64_t x = gen();
      std::memcpy(v->data() + i, &x, 8);
    }
    return std::shared_ptr<const std::vector<uint8_t>>(std::move(v));
  }();
  return bytes;
}

// One server with one suite: its origin, its CA file and its process.
struct Server {
  virtual ~Server() = default;
  virtual bool ready() const = 0;
  virtual std::string origin() const = 0;
  virtual std::string ca_file() const = 0;
  virtual pid_t pid() const = 0;
};

struct NodeDouble final : Server {
  explicit NodeDouble(const std::string& suite)
      : platform(R"({"tokens":["tok"],"games":["game-1"],"socket":{"ackBytes":4194304}})", 1800, suite) {}
  bool ready() const override { return platform.ready(); }
  std::string origin() const override { return platform.origin(); }
  std::string ca_file() const override { return platform.ca_file().string(); }
  pid_t pid() const override { return platform.pid(); }
  test::PlatformDouble platform;
};

struct Sink final : Server {
  explicit Sink(const std::string& suite)
      : certificates(test::make_server_certificate(dir.path(), "-newkey ec -pkeyopt ec_paramgen_curve:P-256")),
        server({self_path(), "--upload-sink", dir.path().string(), suite}) {}
  static std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }
  bool ready() const override { return certificates == 0 && server.port() != 0; }
  std::string origin() const override { return "https://127.0.0.1:" + std::to_string(server.port()); }
  std::string ca_file() const override { return (dir / "ca.pem").string(); }
  pid_t pid() const override { return server.pid(); }
  test::TempDir dir;
  int certificates;
  test::ScriptServer server;
};

enum class Peer { Node, Sink };
enum class Way { Https, Socket };

Server& server(Peer peer, const std::string& suite) {
  static std::map<std::pair<Peer, std::string>, std::unique_ptr<Server>> servers;
  auto& slot = servers[{peer, suite}];
  if (!slot) {
    if (peer == Peer::Node) slot = std::make_unique<NodeDouble>(suite);
    else slot = std::make_unique<Sink>(suite);
  }
  return *slot;
}

// ---- Ours ----------------------------------------------------------------------------------------

std::optional<std::string> upload_ours(const Server& s, Way way) {
  auto trust = net::add_pem_roots(test::read_file(s.ca_file()));
  auto https = net::parse_https_origin(s.origin(), std::move(*trust));
  if (!https) return "origin refused";
  https->timeout = std::chrono::seconds(1800);
  https->pool = nullptr;  // a fresh connection for every upload, as libcurl's
  const platform::UploadTarget target{platform::UploadTarget::Existing{"game-1"}};
  if (way == Way::Socket) {
    auto r = platform::upload_bundle_socket(*https, "tok", target, *bundle(), false);
    if (!r) return to_display_text(r.error());
    return std::nullopt;
  }
  auto client = platform::new_platform_client(*https, std::make_shared<platform::TokenCell>("tok"), platform::ClientSettings{});
  auto r = platform::upload_bundle_http(client, target, bundle(), false);
  if (!r) return to_display_text(r.error());
  return std::nullopt;
}

// ---- libcurl -------------------------------------------------------------------------------------

struct CurlBody {
  const uint8_t* data;
  size_t left;
};

size_t read_body(char* out, size_t size, size_t count, void* user) {
  auto* body = static_cast<CurlBody*>(user);
  const size_t n = std::min(size * count, body->left);
  std::memcpy(out, body->data, n);
  body->data += n;
  body->left -= n;
  return n;
}

size_t keep_answer(char* in, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(in, size * count);
  return size * count;
}

std::optional<std::string> upload_curl(const Server& s) {
  CURL* curl = curl_easy_init();
  CurlBody body{bundle()->data(), bundle()->size()};
  std::string answer;
  const std::string url = s.origin() + kUploadPath, ca = s.ca_file();
  curl_slist* headers = nullptr;
  for (const char* h : {"authorization: Bearer tok", "content-type: application/gzip", "accept: application/json", "expect:"})
    headers = curl_slist_append(headers, h);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.left));
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
  curl_easy_setopt(curl, CURLOPT_READDATA, &body);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_answer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return std::string("libcurl: ") + curl_easy_strerror(code);
  if (status != 200) return "libcurl: HTTP " + std::to_string(status);
  return std::nullopt;
}

// ---- The comparison ------------------------------------------------------------------------------

struct Timed {
  double seconds = 0, cpu = 0, server_cpu = 0;
};

template <typename Upload>
std::expected<Timed, std::string> timed(const Server& s, Upload upload) {
  const double cpu_before = cpu_seconds(RUSAGE_SELF), server_before = process_cpu_seconds(s.pid());
  const auto start = Clock::now();
  if (auto error = upload()) return std::unexpected(*error);
  Timed t;
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  t.cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  t.server_cpu = process_cpu_seconds(s.pid()) - server_before;
  return t;
}

void BM_Upload(benchmark::State& state, Peer peer, Way way, std::string suite) {
  Server& s = server(peer, suite);
  if (!s.ready()) {
    state.SkipWithError("the server did not start");
    return;
  }
  (void)bundle();
  constexpr double kMB = static_cast<double>(kBundleBytes) / 1e6;
  for (auto _ : state) {
    std::vector<double> ours_rate, curl_rate, ours_cpu, curl_cpu, ours_server, curl_server, ours_server_per_mb,
        curl_server_per_mb;
    double peak = 0, rise = 0;
    for (int run = 0; run < kRuns; ++run) {
      reset_peak_memory();
      const double start = resident_bytes();
      auto ours = timed(s, [&] { return upload_ours(s, way); });
      peak = std::max(peak, peak_memory_bytes());
      rise = std::max(rise, peak_memory_bytes() - start);
      auto curl = timed(s, [&] { return upload_curl(s); });
      if (!ours || !curl) {
        state.SkipWithError((ours ? curl.error() : ours.error()).c_str());
        return;
      }
      ours_rate.push_back(kMB / ours->seconds);
      curl_rate.push_back(kMB / curl->seconds);
      ours_cpu.push_back(ours->cpu * 1e6 / kMB);
      curl_cpu.push_back(curl->cpu * 1e6 / kMB);
      ours_server.push_back(ours->server_cpu / ours->seconds);
      curl_server.push_back(curl->server_cpu / curl->seconds);
      ours_server_per_mb.push_back(ours->server_cpu * 1e6 / kMB);
      curl_server_per_mb.push_back(curl->server_cpu * 1e6 / kMB);
    }
    state.counters["ours_MB_per_s"] = median(ours_rate);
    state.counters["curl_MB_per_s"] = median(curl_rate);
    state.counters["ours_over_curl"] = median(ours_rate) / median(curl_rate);
    state.counters["peak_copies"] = 1 + rise / static_cast<double>(kBundleBytes);
    state.counters["process_peak_copies"] = peak / static_cast<double>(kBundleBytes);
    state.counters["ours_cpu_us_per_MB"] = median(ours_cpu);
    state.counters["curl_cpu_us_per_MB"] = median(curl_cpu);
    state.counters["server_cpu_ours"] = median(ours_server);
    state.counters["server_cpu_curl"] = median(curl_server);
    state.counters["server_cpu_us_per_MB_ours"] = median(ours_server_per_mb);
    state.counters["server_cpu_us_per_MB_curl"] = median(curl_server_per_mb);
  }
  state.SetLabel(suite + "; throughput ratio, median of " + std::to_string(kRuns) +
                 " alternating uploads from memory, fresh connection each");
}

// ---- The whole program ---------------------------------------------------------------------------

constexpr size_t kUploadFolderBytes = 80u << 20;

// Runs the program with `args` and the environment `env`; its peak resident size in bytes, or 0
// when it did not exit with 0.
double program_peak_bytes(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 0;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

void BM_PublishUploadFolder(benchmark::State& state, Way way) {
  static NodeDouble platform("TLS_AES_128_GCM_SHA256");
  if (!platform.ready()) {
    state.SkipWithError("the server did not start");
    return;
  }
  test::TempDir dir;
  test::write_file(dir / "upload/big.bin",
                   std::string_view(reinterpret_cast<const char*>(bundle()->data()), kUploadFolderBytes));
  test::write_file(dir / "upload/moltravine.txt", "name=Big\n");
  std::vector<std::string> args = {MOLTRAVINE_TOOL, "publish", "--upload", (dir / "upload").string(), "--game-id",
                                   "game-1", "--out-dir", (dir / "reports").string()};
  if (way == Way::Socket) args.push_back("--socket");
  const std::vector<std::string> env = {"MOLTRAVINE_API_BASE=" + platform.origin(),
                                        "MOLTRAVINE_CA_FILE=" + platform.ca_file(), "MOLTRAVINE_ACCESS_TOKEN=tok",
                                        "PATH=/usr/bin:/bin"};
  for (auto _ : state) {
    const double peak = program_peak_bytes(args, env);
    if (peak == 0) {
      state.SkipWithError("publish failed");
      return;
    }
    state.counters["publish_peak_over_upload"] = peak / static_cast<double>(kUploadFolderBytes);
  }
  state.SetLabel("publish --upload of one 80 MiB file of random bytes, peak resident size over the upload");
}

}  // namespace
}  // namespace moltravine

int main(int argc, char** argv) {
  using namespace moltravine;
  if (argc == 4 && std::string_view(argv[1]) == "--upload-sink") return bench::run_upload_sink(argv[2], argv[3]);
  sys::start_process();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"}) {
    for (auto [peer, peer_name] : {std::pair{Peer::Node, "node_double"}, std::pair{Peer::Sink, "sink"}}) {
      for (auto [way, way_name] : {std::pair{Way::Https, "https"}, std::pair{Way::Socket, "socket"}}) {
        const std::string name = std::string("BM_Upload/") + way_name + "/" + peer_name + "/" +
                                 (std::string_view(suite).find("CHACHA") != std::string_view::npos ? "chacha20" : "aes128gcm");
        benchmark::RegisterBenchmark(name.c_str(), BM_Upload, peer, way, std::string(suite))
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  for (auto [way, way_name] : {std::pair{Way::Https, "https"}, std::pair{Way::Socket, "socket"}}) {
    const std::string name = std::string("BM_PublishUploadFolder/") + way_name + "/node_double";
    benchmark::RegisterBenchmark(name.c_str(), BM_PublishUploadFolder, way)->Iterations(1)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
}
