// The TLS client: full handshakes against a loopback openssl s_server (TLS 1.3 with only x25519
// and TLS_AES_128_GCM_SHA256 allowed; ECDSA P-256, Ed25519 and RSA-2048 server keys, under a
// P-256 test CA), beside OpenSSL's client in this process against the same server; and
// application-data records of 16 KiB sealed and opened, beside the bare AEADs.
//
// Both clients do the same work per handshake: a new TCP connection, a full handshake (no
// session resumption: OpenSSL's session cache is off and ours has none), the chain verified to
// the test CA and the name checked, close_notify, close. Both are timed the same way, in slices
// of kSliceSeconds taken in turn, and each figure is the median of the slices' rates.
//
// Counters:
//   handshakes/s       our full handshakes per wall-clock second (server time included)
//   openssl/s          OpenSSL's, same server, same suite, same statistic
//   vs_openssl         the ratio of the two
//   client_us          processor time of the client per handshake, replayed against the
//                      server's recorded answers, so that socket calls and scheduling under
//                      load do not count
//   pk_us              the public-key operations one handshake needs, timed here one by one:
//                      two X25519 (key share, shared secret), the CertificateVerify check and the
//                      leaf certificate's signature check (ECDSA P-256 by the CA)
//   vs_pk              client_us / pk_us; the target is at most 1.25
//   MB/s, aead_MB/s, vs_aead   record throughput, the AEAD alone on the same 16 KiB, their
//                      ratio; the target is at least 0.67

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "bench_support.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/signature.hpp"
#include "tls/internal/test_peer.hpp"
#include "crypto/x25519.hpp"
#include "support/tls_peer.hpp"

namespace {

using moltravine::bench::median;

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
  x509::RootList roots;
};

Server& server_for(const std::string& key_args) {
  static std::map<std::string, std::unique_ptr<Server>> servers;
  auto& slot = servers[key_args];
  if (!slot) {
    slot = std::make_unique<Server>();
    if (test::make_server_certificate(slot->dir.path(), key_args) != 0) std::abort();
    slot->process = std::make_unique<test::PeerServer>(
        "exec timeout 900 openssl s_server -tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256 -groups X25519 -quiet "
        "-accept 127.0.0.1:" + std::to_string(slot->reserved.port()) +
            " -cert " + test::shell_quote((slot->dir / "leaf.pem").string()) + " -key " +
            test::shell_quote((slot->dir / "leaf.key").string()),
        slot->dir / "server.log");
    slot->roots = test::roots_of(slot->dir.path());
  }
  return *slot;
}

tls::TlsConfig config_for(const Server& server) {
  tls::TlsConfig config;
  config.server_name = "localhost";
  config.verifier = std::make_unique<x509::ChainVerifier>(server.roots, std::make_unique<x509::SystemValidityClock>());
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
    auto client = tls::start_handshake(config_for(server), random);
    (void)tls::take_outgoing(*client);
    if (!tls::tls_receive(*client, answers) || tls::is_handshaking(*client)) std::abort();
    benchmark::DoNotOptimize(tls::take_outgoing(*client));
  }, 5, 10);
}

// OpenSSL's client, configured to do what ours does: TLS 1.3 only, x25519, the chain verified to
// the test CA and the name "localhost" checked, and no session kept for resumption.
class OpensslClient {
 public:
  explicit OpensslClient(const Server& server) : port_(server.reserved.port()), ctx_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(ctx_, "X25519");
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx_, (server.dir / "ca.pem").c_str(), nullptr) != 1) std::abort();
  }
  ~OpensslClient() { SSL_CTX_free(ctx_); }

  void handshake() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) != 1 || SSL_get_verify_result(ssl) != X509_V_OK) std::abort();
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }

 private:
  uint16_t port_;
  SSL_CTX* ctx_;
};

constexpr double kSliceSeconds = 0.4;
constexpr int kSlices = 7;

// Calls of `run` per wall-clock second over one slice.
double slice_rate(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  int64_t count = 0;
  double elapsed = 0;
  do {
    run();
    ++count;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < kSliceSeconds);
  return static_cast<double>(count) / elapsed;
}

// The public-key work of one handshake, timed operation by operation.
double public_key_seconds(const Server& server, bool ed25519_leaf) {
  const auto roots = x509::read_pem_certificates(test::read_file(server.dir / "ca.pem"));
  const auto leaf = x509::read_pem_certificates(test::read_file(server.dir / "leaf.pem")).at(0);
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

// `pk_leaf`: which public-key work the handshake's checks are compared with (none for RSA).
enum class PkLeaf { EcdsaP256, Ed25519, None };

void handshake_benchmark(benchmark::State& state, const std::string& key_args, PkLeaf pk_leaf) {
  const Server& server = server_for(key_args);
  const OpensslClient openssl(server);
  one_handshake(server);  // the server is up and the path is warm
  openssl.handshake();
  for (auto _ : state) {
    std::vector<double> ours, peer;
    for (int i = 0; i < kSlices; ++i) {
      ours.push_back(slice_rate([&] { one_handshake(server); }));
      peer.push_back(slice_rate([&] { openssl.handshake(); }));
    }
    state.counters["handshakes/s"] = median(ours);
    state.counters["openssl/s"] = median(peer);
    state.counters["vs_openssl"] = median(ours) / median(peer);
  }
  state.counters["client_us"] = replayed_client_seconds(server) * 1e6;
  if (pk_leaf != PkLeaf::None) {
    const double pk = public_key_seconds(server, pk_leaf == PkLeaf::Ed25519);
    state.counters["pk_us"] = pk * 1e6;
    state.counters["vs_pk"] = state.counters["client_us"] / state.counters["pk_us"];
  }
  state.SetLabel("TLS_AES_128_GCM_SHA256 x25519, verified, no resumption; median of " + std::to_string(kSlices) +
                 " slices' rates");
}

void BM_HandshakeEcdsaP256(benchmark::State& state) {
  handshake_benchmark(state, "-newkey ec -pkeyopt ec_paramgen_curve:P-256", PkLeaf::EcdsaP256);
}
void BM_HandshakeEd25519(benchmark::State& state) { handshake_benchmark(state, "-newkey ed25519", PkLeaf::Ed25519); }
void BM_HandshakeRsa2048(benchmark::State& state) { handshake_benchmark(state, "-newkey rsa:2048", PkLeaf::None); }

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
    if (suite == tls::kTlsAes128GcmSha256) {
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
  state.SetLabel(std::string(suite == tls::kTlsAes128GcmSha256 ? "TLS_AES_128_GCM_SHA256" : "TLS_CHACHA20_POLY1305_SHA256") +
                 ", 16 KiB; both the fastest slice of thread CPU time");
}

void records_send(benchmark::State& state, uint16_t suite) {
  auto pair = tls::testing::connected_pair(suite);
  std::vector<uint8_t> out;
  const auto send = [&] {
    (void)tls::send_application_data(pair.client, payload());
    out = tls::take_outgoing(pair.client);
    benchmark::DoNotOptimize(out.data());
  };
  for (auto _ : state) send();
  report_records(state, best_seconds_per_call(send, 50, 20), suite);
}

void records_receive(benchmark::State& state, uint16_t suite) {
  // Records sealed in advance by the peer side; a fresh pair when they run out.
  constexpr size_t kBatch = 64;
  std::optional<tls::testing::ConnectedPair> pair;
  std::vector<std::vector<uint8_t>> records;
  size_t next = kBatch;
  const auto refill = [&] {
    pair.emplace(tls::testing::connected_pair(suite));
    records.clear();
    for (size_t i = 0; i < kBatch; ++i) records.push_back(pair->server.seal_split(23, payload()));
    next = 0;
  };
  const auto receive = [&] {
    (void)tls::tls_receive(pair->client, records[next++]);
    auto plain = tls::take_plaintext(pair->client);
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

void BM_RecordsSendAes128Gcm(benchmark::State& state) { records_send(state, tls::kTlsAes128GcmSha256); }
void BM_RecordsReceiveAes128Gcm(benchmark::State& state) { records_receive(state, tls::kTlsAes128GcmSha256); }
void BM_RecordsSendChaCha20Poly1305(benchmark::State& state) { records_send(state, tls::kTlsChaCha20Poly1305Sha256); }
void BM_RecordsReceiveChaCha20Poly1305(benchmark::State& state) {
  records_receive(state, tls::kTlsChaCha20Poly1305Sha256);
}

BENCHMARK(BM_HandshakeEcdsaP256)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HandshakeEd25519)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HandshakeRsa2048)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RecordsSendAes128Gcm);
BENCHMARK(BM_RecordsReceiveAes128Gcm);
BENCHMARK(BM_RecordsSendChaCha20Poly1305);
BENCHMARK(BM_RecordsReceiveChaCha20Poly1305);

}  // namespace

BENCHMARK_MAIN();
