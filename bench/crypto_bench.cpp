// Hashes and record AEADs over 16 KiB buffers, beside OpenSSL's libcrypto in the same run.
//
// Each of our benchmarks also times the OpenSSL equivalent on the same buffer and reports
// `vs_openssl`, our throughput divided by OpenSSL's (best slices of processor time, alternated). To compare SHA-256 without the SHA
// extensions on OpenSSL's side, run with OPENSSL_ia32cap=":~0x20000000"; our SHA-256 uses the
// extensions when the processor has them (`Sha256Portable` shows the scalar compressor alone).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <ctime>
#include <functional>
#include <random>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/aead_internal.hpp"
#include "crypto/hash.hpp"
#include "crypto/detail/sha_kernels.hpp"

namespace {

using namespace moltravine;

constexpr size_t kSize = 16384;

std::vector<uint8_t>& buffer() {
  static std::vector<uint8_t> data = [] {
    std::mt19937 rng(1);
    std::vector<uint8_t> v(kSize);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  return data;
}

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kNonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
const uint8_t kHeader[5] = {23, 3, 3, 0x40, 0x11};

// Processor time of this thread, so that time spent descheduled on a busy machine is not counted.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Our throughput and the peer's, in bytes per second of processor time. The two are timed in
// alternating slices of 25 calls, and the fastest slice of each counts, so that a load change on
// the machine affects both alike.
std::pair<double, double> throughputs(const std::function<void()>& ours, const std::function<void()>& peer) {
  for (int i = 0; i < 20; ++i) {
    ours();
    peer();
  }
  double best_ours = 1e30, best_peer = 1e30;
  for (int slice = 0; slice < 40; ++slice) {
    for (int which = 0; which < 2; ++which) {
      const auto& run = which == 0 ? ours : peer;
      double start = thread_seconds();
      for (int i = 0; i < 25; ++i) run();
      double elapsed = thread_seconds() - start;
      double& best = which == 0 ? best_ours : best_peer;
      if (elapsed < best) best = elapsed;
    }
  }
  return {25.0 * kSize / best_ours, 25.0 * kSize / best_peer};
}

void report(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& peer) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  auto [our_rate, peer_rate] = throughputs(ours, peer);
  state.counters["MB/s"] = our_rate / 1e6;
  state.counters["openssl_MB/s"] = peer_rate / 1e6;
  state.counters["vs_openssl"] = our_rate / peer_rate;
}

void openssl_digest(const EVP_MD* md) {
  uint8_t out[64];
  unsigned len = 0;
  EVP_Digest(buffer().data(), kSize, out, &len, md, nullptr);
  benchmark::DoNotOptimize(out);
}

void sha256_ours() {
  auto d = crypto::sha256_digest(buffer());
  benchmark::DoNotOptimize(d);
}
void sha384_ours() {
  auto d = crypto::sha384_digest(buffer());
  benchmark::DoNotOptimize(d);
}
void sha512_ours() {
  auto d = crypto::sha512_digest(buffer());
  benchmark::DoNotOptimize(d);
}
void sha256_portable() {
  uint32_t state[8] = {};
  crypto::detail::sha256_compress_portable(state, buffer().data(), kSize / 64);
  benchmark::DoNotOptimize(state);
}

void BM_Sha256(benchmark::State& state) {
  for (auto _ : state) sha256_ours();
  report(state, sha256_ours, [] { openssl_digest(EVP_sha256()); });
}
void BM_Sha256Portable(benchmark::State& state) {
  for (auto _ : state) sha256_portable();
  report(state, sha256_portable, [] { openssl_digest(EVP_sha256()); });
}
void BM_Sha384(benchmark::State& state) {
  for (auto _ : state) sha384_ours();
  report(state, sha384_ours, [] { openssl_digest(EVP_sha384()); });
}
void BM_Sha512(benchmark::State& state) {
  for (auto _ : state) sha512_ours();
  report(state, sha512_ours, [] { openssl_digest(EVP_sha512()); });
}

// OpenSSL's AEAD seal of the buffer with the same 5-byte additional data.
void openssl_seal(const EVP_CIPHER* cipher, size_t key_size) {
  static EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  uint8_t tag[16];
  EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey, kNonce);
  (void)key_size;
  EVP_EncryptUpdate(ctx, nullptr, &len, kHeader, 5);
  EVP_EncryptUpdate(ctx, buffer().data(), &len, buffer().data(), static_cast<int>(kSize));
  EVP_EncryptFinal_ex(ctx, tag, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  benchmark::DoNotOptimize(tag);
}

const crypto::AesGcmKey& gcm_key(bool hardware) {
  static const crypto::AesGcmKey hw = *crypto::aes_gcm_key_new(std::span(kKey, 16));
  static const crypto::AesGcmKey sw =
      *crypto::detail::aes_gcm_key_new_for_testing(std::span(kKey, 16), crypto::detail::AesGcmPath::Portable);
  return hardware ? hw : sw;
}

void gcm_seal(bool hardware) {
  auto tag = crypto::aes_gcm_seal(gcm_key(hardware), kNonce, kHeader, buffer());
  benchmark::DoNotOptimize(tag);
}

// Opening needs a valid tag; the buffer is sealed once, opened, and sealed again so that every
// call sees a valid record (the pair costs one seal and one open).
void gcm_open(bool hardware) {
  auto tag = crypto::aes_gcm_seal(gcm_key(hardware), kNonce, kHeader, buffer());
  auto ok = crypto::aes_gcm_open(gcm_key(hardware), kNonce, kHeader, buffer(), *tag);
  benchmark::DoNotOptimize(ok);
}

void BM_AesGcmSealHardware(benchmark::State& state) {
  for (auto _ : state) gcm_seal(true);
  report(state, [] { gcm_seal(true); }, [] { openssl_seal(EVP_aes_128_gcm(), 16); });
}
void BM_AesGcmSealOpenHardware(benchmark::State& state) {
  for (auto _ : state) gcm_open(true);
  report(state, [] { gcm_open(true); }, [] {
    openssl_seal(EVP_aes_128_gcm(), 16);
    openssl_seal(EVP_aes_128_gcm(), 16);
  });
}
void BM_AesGcmSealPortable(benchmark::State& state) {
  for (auto _ : state) gcm_seal(false);
  report(state, [] { gcm_seal(false); }, [] { openssl_seal(EVP_aes_128_gcm(), 16); });
}

void chacha_seal() {
  auto tag = crypto::chacha20_poly1305_seal(kKey, kNonce, kHeader, buffer());
  benchmark::DoNotOptimize(tag);
}

void BM_ChaCha20Poly1305Seal(benchmark::State& state) {
  for (auto _ : state) chacha_seal();
  report(state, chacha_seal, [] { openssl_seal(EVP_chacha20_poly1305(), 32); });
}

BENCHMARK(BM_Sha256);
BENCHMARK(BM_Sha256Portable);
BENCHMARK(BM_Sha384);
BENCHMARK(BM_Sha512);
BENCHMARK(BM_AesGcmSealHardware);
BENCHMARK(BM_AesGcmSealOpenHardware);
BENCHMARK(BM_AesGcmSealPortable);
BENCHMARK(BM_ChaCha20Poly1305Seal);

}  // namespace

BENCHMARK_MAIN();
