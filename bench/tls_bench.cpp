// The TLS client: full handshakes against a loopback openssl s_server (x25519; ECDSA P-256 and
// Ed25519 server keys, under a P-256 test CA), beside `openssl s_time -new` to the same server;
// and application-data records of 16 KiB sealed and opened, beside the bare AEADs.
//
// Counters:
//   handshakes/s       our full handshakes per wall-clock second (server time included)
//   s_time/s           openssl s_time -new connections per wall-clock second, same server
//   vs_s_time          the ratio of the two, for information
//   client_us          processor time of the client per handshake, replayed against the
//                      server's recorded answers, so that socket calls and scheduling under
//                      load do not count
//   pk_us              the public-key operations one handshake needs, timed here one by one:
//                      two X25519 (key share, shared secret), the CertificateVerify check and the
//                      leaf certificate's signature check (ECDSA P-256 by the CA)
//   vs_pk              client_us / pk_us; the target is at most 1.25
//   MB/s, aead_MB/s, vs_aead   record throughput, the AEAD alone on the same 16 KiB, their
//                      ratio; the target is at least 0.67

#include <benchmark/benchmark.h>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <regex>

#include "crypto/ed25519.hpp"
#include "crypto/signature.hpp"
#include "crypto/tls_test_peer.hpp"
#include "crypto/x25519.hpp"
#include "support/tls_peer.hpp"

namespace {

using namespace moltravine;

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Seconds of this thread's processor time per call of `run`: the fastest of several slices, so
// that load elsewhere on the machine counts as little as possible.
double best_seconds_per_call(const std::function<void()>& run, int per_slice = 20, int slices = 15) {
  for (int i = 0; i < per_slice; ++i) run();
  double best = 1e30;
  for (int s = 0; s < slices; ++s) {
    const double start = thread_seconds();
    for (int i = 0; i < per_slice; ++i) run();
    best = std::min(best, (thread_seconds() - start) / per_slice);
  }
  return best;
}

struct Server {
  test::TempDir dir;
  test::ReservedPort reserved;
  std::unique_ptr<test::PeerServer> process;
  crypto::RootList roots;
};

Server& server_for(const std::string& key_args) {
  static std::map<std::string, std::unique_ptr<Server>> servers;
  auto& slot = servers[key_args];
  if (!slot) {
    slot = std::make_unique<Server>();
    if (test::make_server_certificate(slot->dir.path(), key_args) != 0) std::abort();
    slot->process = std::make_unique<test::PeerServer>(
        "exec timeout 900 openssl s_server -tls1_3 -quiet -accept 127.0.0.1:" + std::to_string(slot->reserved.port()) +
            " -cert " + test::shell_quote((slot->dir / "leaf.pem").string()) + " -key " +
            test::shell_quote((slot->dir / "leaf.key").string()),
        slot->dir / "server.log");
    slot->roots = test::roots_of(slot->dir.path());
  }
  return *slot;
}

crypto::TlsConfig config_for(const Server& server) {
  crypto::TlsConfig config;
  config.server_name = "localhost";
  config.verifier = std::make_unique<crypto::ChainVerifier>(server.roots, std::make_unique<crypto::SystemClock>());
  return config;
}

void one_handshake(const Server& server, const std::array<uint8_t, 96>* random = nullptr,
                   std::vector<uint8_t>* recording = nullptr) {
  test::TlsSession session;
  session.recording = recording;
  const int64_t deadline = test::now_ms() + 10000;
  if (!session.connect(server.reserved.port(), config_for(server), deadline, random).empty()) std::abort();
  if (!session.handshake(deadline).empty()) std::abort();
  session.close();
}

// The client's own processor time per handshake, without the network: the server's answers to
// a client with fixed random bytes are recorded once, and the same client is run against the
// recording (the client is deterministic given its random bytes).
double replayed_client_seconds(const Server& server) {
  std::array<uint8_t, 96> random;
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 37 + 11);
  std::vector<uint8_t> answers;
  one_handshake(server, &random, &answers);
  return best_seconds_per_call([&] {
    auto client = crypto::start_handshake(config_for(server), random);
    (void)crypto::take_outgoing(*client);
    if (!crypto::tls_receive(*client, answers) || crypto::is_handshaking(*client)) std::abort();
    benchmark::DoNotOptimize(crypto::take_outgoing(*client));
  }, 5, 10);
}

double s_time_rate(const Server& server) {
  auto r = test::run_peer("openssl s_time -tls1_3 -new -time 2 -connect 127.0.0.1:" + std::to_string(server.reserved.port()) +
                          " 2>/dev/null");
  std::smatch m;
  const std::regex re(R"((\d+) connections in (\d+) real seconds)");
  if (!std::regex_search(r.output, m, re)) return 0;
  return std::stod(m[1]) / std::stod(m[2]);
}

// The public-key work of one handshake, timed operation by operation.
double public_key_seconds(const Server& server, bool ed25519_leaf) {
  const auto roots = crypto::read_pem_certificates(test::read_file(server.dir / "ca.pem"));
  const auto leaf = crypto::read_pem_certificates(test::read_file(server.dir / "leaf.pem")).at(0);
  const auto& ca_key = *roots.at(0).public_key;
  const crypto::X25519Bytes scalar{1, 2, 3};
  const double x25519 = best_seconds_per_call([&] { benchmark::DoNotOptimize(crypto::x25519(scalar, crypto::kX25519BasePoint)); });
  const auto ecdsa_check = [&] {
    bool ok = crypto::verify_signature(ca_key, crypto::SignatureKind::Ecdsa, crypto::kHashSha256, leaf.tbs(), leaf.signature);
    if (!ok) std::abort();
  };
  const double ecdsa = best_seconds_per_call(ecdsa_check);
  double certificate_verify = ecdsa;
  if (ed25519_leaf) {
    const auto key = crypto::ed25519_signing_key_from_seed(crypto::Ed25519Bytes{9});
    const std::vector<uint8_t> content(130, 0x20);
    const auto sig = crypto::ed25519_sign(key, content);
    const crypto::PublicKey pk = crypto::Ed25519Key{key.public_key};
    certificate_verify = best_seconds_per_call([&] {
      if (!crypto::verify_signature(pk, crypto::SignatureKind::Ed25519Signature, crypto::kHashSha256, content, sig)) std::abort();
    });
  }
  return 2 * x25519 + certificate_verify + ecdsa;
}

void handshake_benchmark(benchmark::State& state, const std::string& key_args, bool ed25519_leaf) {
  const Server& server = server_for(key_args);
  one_handshake(server);  // the server is up and the path is warm
  int64_t count = 0;
  const auto wall_start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    one_handshake(server);
    ++count;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double client = replayed_client_seconds(server);
  const double pk = public_key_seconds(server, ed25519_leaf);
  const double peer = s_time_rate(server);
  state.counters["handshakes/s"] = count / wall;
  state.counters["s_time/s"] = peer;
  state.counters["vs_s_time"] = peer > 0 ? (count / wall) / peer : 0;
  state.counters["client_us"] = client * 1e6;
  state.counters["pk_us"] = pk * 1e6;
  state.counters["vs_pk"] = client / pk;
}

void BM_HandshakeEcdsaP256(benchmark::State& state) {
  handshake_benchmark(state, "-newkey ec -pkeyopt ec_paramgen_curve:P-256", false);
}
void BM_HandshakeEd25519(benchmark::State& state) { handshake_benchmark(state, "-newkey ed25519", true); }

// ---- records ----

constexpr size_t kRecord = 16384;

const std::vector<uint8_t>& payload() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(kRecord);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
  }();
  return data;
}

double aead_seconds(uint16_t suite) {
  std::vector<uint8_t> buffer = payload();
  buffer.push_back(23);  // the inner type byte a record carries
  const uint8_t key[32] = {1, 2, 3};
  const uint8_t nonce[12] = {4};
  const uint8_t header[5] = {23, 3, 3, 0x40, 0x11};
  const auto gcm = *crypto::aes_gcm_key_new(std::span(key, 16));
  return best_seconds_per_call([&] {
    if (suite == crypto::kTlsAes128GcmSha256) {
      benchmark::DoNotOptimize(crypto::aes_gcm_seal(gcm, nonce, header, buffer));
    } else {
      benchmark::DoNotOptimize(crypto::chacha20_poly1305_seal(key, nonce, header, buffer));
    }
  }, 50, 20);
}

void report_records(benchmark::State& state, double seconds_per_record, uint16_t suite) {
  const double aead = aead_seconds(suite);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecord));
  state.counters["MB/s"] = kRecord / seconds_per_record / 1e6;
  state.counters["aead_MB/s"] = kRecord / aead / 1e6;
  state.counters["vs_aead"] = aead / seconds_per_record;
}

void records_send(benchmark::State& state, uint16_t suite) {
  auto pair = crypto::testing::connected_pair(suite);
  std::vector<uint8_t> out;
  const auto send = [&] {
    (void)crypto::send_application_data(pair.client, payload());
    out = crypto::take_outgoing(pair.client);
    benchmark::DoNotOptimize(out.data());
  };
  for (auto _ : state) send();
  report_records(state, best_seconds_per_call(send, 50, 20), suite);
}

void records_receive(benchmark::State& state, uint16_t suite) {
  // Records sealed in advance by the peer side; a fresh pair when they run out.
  constexpr size_t kBatch = 64;
  std::optional<crypto::testing::ConnectedPair> pair;
  std::vector<std::vector<uint8_t>> records;
  size_t next = kBatch;
  const auto refill = [&] {
    pair.emplace(crypto::testing::connected_pair(suite));
    records.clear();
    for (size_t i = 0; i < kBatch; ++i) records.push_back(pair->server.seal_split(23, payload()));
    next = 0;
  };
  const auto receive = [&] {
    (void)crypto::tls_receive(pair->client, records[next++]);
    auto plain = crypto::take_plaintext(pair->client);
    benchmark::DoNotOptimize(plain.data());
  };
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
    receive();
  }
  // Timed in slices of one batch each.
  double best = 1e30;
  for (int s = 0; s < 10; ++s) {
    refill();
    const double start = thread_seconds();
    while (next < kBatch) receive();
    best = std::min(best, (thread_seconds() - start) / kBatch);
  }
  report_records(state, best, suite);
}

void BM_RecordsSendAes128Gcm(benchmark::State& state) { records_send(state, crypto::kTlsAes128GcmSha256); }
void BM_RecordsReceiveAes128Gcm(benchmark::State& state) { records_receive(state, crypto::kTlsAes128GcmSha256); }
void BM_RecordsSendChaCha20Poly1305(benchmark::State& state) { records_send(state, crypto::kTlsChaCha20Poly1305Sha256); }
void BM_RecordsReceiveChaCha20Poly1305(benchmark::State& state) {
  records_receive(state, crypto::kTlsChaCha20Poly1305Sha256);
}

BENCHMARK(BM_HandshakeEcdsaP256)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_HandshakeEd25519)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_RecordsSendAes128Gcm);
BENCHMARK(BM_RecordsReceiveAes128Gcm);
BENCHMARK(BM_RecordsSendChaCha20Poly1305);
BENCHMARK(BM_RecordsReceiveChaCha20Poly1305);

}  // namespace

BENCHMARK_MAIN();
