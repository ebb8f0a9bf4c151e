// Hashes and record AEADs over 16 KiB buffers, beside OpenSSL's libcrypto in the same run.
//
// Each of our benchmarks also times the OpenSSL equivalent on the same buffer and reports
// `vs_openssl`, our throughput divided by OpenSSL's: the median of 40 slices of each, alternated, in
// processor time; the label names the algorithm and the statistic. To compare SHA-256 without the SHA
// extensions on OpenSSL's side, run with OPENSSL_ia32cap=":~0x20000000"; our SHA-256 uses the
// extensions when the processor has them (`Sha256Portable` shows the scalar compressor alone).
// Likewise ChaCha20-Poly1305SealAvx2 runs our AVX2 kernels; OPENSSL_ia32cap=":~0x10000" keeps
// OpenSSL off AVX-512 for the like-for-like figure.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <random>
#include <vector>

#include "bench_support.hpp"
#include "crypto/aead.hpp"
#include "crypto/internal/aead.hpp"
#include "crypto/internal/chacha_kernels.hpp"
#include "crypto/hash.hpp"
#include "crypto/internal/sha_kernels.hpp"

namespace {

using moltravine::bench::median;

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

constexpr int kSlices = 40;
constexpr int kCallsPerSlice = 25;

// Our throughput and the peer's, in bytes per second of processor time. The two are timed in
// alternating slices of 25 calls, and the median slice of each counts, so that a load change on
// the machine affects both alike.
std::pair<double, double> throughputs(const std::function<void()>& ours, const std::function<void()>& peer) {
  for (int i = 0; i < 20; ++i) {
    ours();
    peer();
  }
  std::vector<double> ours_seconds, peer_seconds;
  for (int slice = 0; slice < kSlices; ++slice) {
    for (int which = 0; which < 2; ++which) {
      const auto& run = which == 0 ? ours : peer;
      double start = thread_seconds();
      for (int i = 0; i < kCallsPerSlice; ++i) run();
      (which == 0 ? ours_seconds : peer_seconds).push_back(thread_seconds() - start);
    }
  }
  return {kCallsPerSlice * double{kSize} / median(ours_seconds), kCallsPerSlice * double{kSize} / median(peer_seconds)};
}

// `what` names the algorithm both sides run, for the label beside the ratio.
void report(benchmark::State& state, const char* what, const std::function<void()>& ours,
            const std::function<void()>& peer) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  auto [our_rate, peer_rate] = throughputs(ours, peer);
  state.counters["MB/s"] = our_rate / 1e6;
  state.counters["openssl_MB/s"] = peer_rate / 1e6;
  state.counters["vs_openssl"] = our_rate / peer_rate;
  state.SetLabel(std::string(what) + ", 16 KiB; median of " + std::to_string(kSlices) + " alternating slices of " +
                 std::to_string(kCallsPerSlice) + " calls, thread CPU time");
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
  report(state, "SHA-256", sha256_ours, [] { openssl_digest(EVP_sha256()); });
}
void BM_Sha256Portable(benchmark::State& state) {
  for (auto _ : state) sha256_portable();
  report(state, "SHA-256 (our scalar compressor)", sha256_portable, [] { openssl_digest(EVP_sha256()); });
}
void BM_Sha384(benchmark::State& state) {
  for (auto _ : state) sha384_ours();
  report(state, "SHA-384", sha384_ours, [] { openssl_digest(EVP_sha384()); });
}
void BM_Sha512(benchmark::State& state) {
  for (auto _ : state) sha512_ours();
  report(state, "SHA-512", sha512_ours, [] { openssl_digest(EVP_sha512()); });
}

// OpenSSL's AEAD operation under the benchmark's key and nonce (sealing when `seal`), started and
// given the same 5-byte additional data; one context serves every call.
EVP_CIPHER_CTX* openssl_start(const EVP_CIPHER* cipher, bool seal) {
  static EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, seal ? 1 : 0);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
  EVP_CipherInit_ex(ctx, nullptr, nullptr, kKey, kNonce, seal ? 1 : 0);
  EVP_CipherUpdate(ctx, nullptr, &len, kHeader, 5);
  return ctx;
}

// OpenSSL's AEAD seal of the buffer in place; the tag into `tag`.
void openssl_seal_in_place(const EVP_CIPHER* cipher, uint8_t tag[16]) {
  EVP_CIPHER_CTX* ctx = openssl_start(cipher, true);
  int len = 0;
  EVP_EncryptUpdate(ctx, buffer().data(), &len, buffer().data(), static_cast<int>(kSize));
  EVP_EncryptFinal_ex(ctx, tag, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
}

void openssl_seal(const EVP_CIPHER* cipher, size_t key_size) {
  uint8_t tag[16];
  (void)key_size;
  openssl_seal_in_place(cipher, tag);
  benchmark::DoNotOptimize(tag);
}

// OpenSSL's AEAD open of the buffer's size at `data` in place, which must hold a record sealed with
// `tag` under the benchmark's key, nonce and additional data.
void openssl_open_in_place(const EVP_CIPHER* cipher, uint8_t* data, const uint8_t tag[16]) {
  EVP_CIPHER_CTX* ctx = openssl_start(cipher, false);
  int len = 0;
  EVP_DecryptUpdate(ctx, data, &len, data, static_cast<int>(kSize));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(tag));
  int ok = EVP_DecryptFinal_ex(ctx, data + len, &len);
  if (ok != 1) std::abort();
}

// The same pair on OpenSSL's side: the buffer sealed in place, then opened in place with that tag.
void openssl_seal_then_open(const EVP_CIPHER* cipher) {
  uint8_t tag[16];
  openssl_seal_in_place(cipher, tag);
  openssl_open_in_place(cipher, buffer().data(), tag);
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

// Opening needs a valid tag: each call seals the buffer in place and opens it again, so that every
// open sees a valid record and the buffer is left as it was (one seal and one open per call).
void gcm_open(bool hardware) {
  auto tag = crypto::aes_gcm_seal(gcm_key(hardware), kNonce, kHeader, buffer());
  auto ok = crypto::aes_gcm_open(gcm_key(hardware), kNonce, kHeader, buffer(), *tag);
  benchmark::DoNotOptimize(ok);
}

void BM_AesGcmSealHardware(benchmark::State& state) {
  for (auto _ : state) gcm_seal(true);
  report(state, "AES-128-GCM seal", [] { gcm_seal(true); }, [] { openssl_seal(EVP_aes_128_gcm(), 16); });
}
void BM_AesGcmSealOpenHardware(benchmark::State& state) {
  for (auto _ : state) gcm_open(true);
  report(state, "AES-128-GCM seal then open", [] { gcm_open(true); },
         [] { openssl_seal_then_open(EVP_aes_128_gcm()); });
}
void BM_AesGcmSealPortable(benchmark::State& state) {
  for (auto _ : state) gcm_seal(false);
  report(state, "AES-128-GCM seal (our portable path)", [] { gcm_seal(false); }, [] { openssl_seal(EVP_aes_128_gcm(), 16); });
}

void chacha_seal() {
  auto tag = crypto::chacha20_poly1305_seal(kKey, kNonce, kHeader, buffer());
  benchmark::DoNotOptimize(tag);
}

void chacha_seal_avx2() {
  auto tag = crypto::detail::chacha20_poly1305_seal_for_testing(crypto::detail::ChaChaKernel::Avx2, kKey, kNonce,
                                                                kHeader, buffer());
  benchmark::DoNotOptimize(tag);
}

void BM_ChaCha20Poly1305SealAvx2(benchmark::State& state) {
  for (auto _ : state) chacha_seal_avx2();
  report(state, "ChaCha20-Poly1305 seal (our AVX2 kernels)", chacha_seal_avx2,
         [] { openssl_seal(EVP_chacha20_poly1305(), 32); });
}

void BM_ChaCha20Poly1305Seal(benchmark::State& state) {
  for (auto _ : state) chacha_seal();
  report(state, "ChaCha20-Poly1305 seal", chacha_seal, [] { openssl_seal(EVP_chacha20_poly1305(), 32); });
}

// Opening: both sides copy the same sealed record into a work buffer and open it there in place.
std::vector<uint8_t>& work() {
  static std::vector<uint8_t> data(kSize);
  return data;
}

struct SealedRecord {
  std::vector<uint8_t> ciphertext;
  uint8_t tag[16];
};

void openssl_open(const EVP_CIPHER* cipher, const SealedRecord& sealed) {
  std::memcpy(work().data(), sealed.ciphertext.data(), kSize);
  openssl_open_in_place(cipher, work().data(), sealed.tag);
}

template <typename Seal>
SealedRecord sealed_record(Seal seal) {
  SealedRecord r;
  r.ciphertext = buffer();
  auto tag = seal(r.ciphertext);
  std::memcpy(r.tag, tag.data(), 16);
  return r;
}

const SealedRecord& chacha_record() {
  static const SealedRecord r = sealed_record(
      [](std::vector<uint8_t>& data) { return *crypto::chacha20_poly1305_seal(kKey, kNonce, kHeader, data); });
  return r;
}

const SealedRecord& gcm_record() {
  static const SealedRecord r = sealed_record(
      [](std::vector<uint8_t>& data) { return *crypto::aes_gcm_seal(gcm_key(true), kNonce, kHeader, data); });
  return r;
}

void chacha_open() {
  std::memcpy(work().data(), chacha_record().ciphertext.data(), kSize);
  if (!crypto::chacha20_poly1305_open(kKey, kNonce, kHeader, work(), chacha_record().tag)) std::abort();
}

void gcm_open_only() {
  std::memcpy(work().data(), gcm_record().ciphertext.data(), kSize);
  if (!crypto::aes_gcm_open(gcm_key(true), kNonce, kHeader, work(), gcm_record().tag)) std::abort();
}

void BM_ChaCha20Poly1305Open(benchmark::State& state) {
  for (auto _ : state) chacha_open();
  report(state, "ChaCha20-Poly1305 open (copy in, open in place)", chacha_open,
         [] { openssl_open(EVP_chacha20_poly1305(), chacha_record()); });
}

void BM_AesGcmOpenHardware(benchmark::State& state) {
  for (auto _ : state) gcm_open_only();
  report(state, "AES-128-GCM open (copy in, open in place)", gcm_open_only,
         [] { openssl_open(EVP_aes_128_gcm(), gcm_record()); });
}

BENCHMARK(BM_Sha256);
BENCHMARK(BM_Sha256Portable);
BENCHMARK(BM_Sha384);
BENCHMARK(BM_Sha512);
BENCHMARK(BM_AesGcmSealHardware);
BENCHMARK(BM_AesGcmSealOpenHardware);
BENCHMARK(BM_AesGcmSealPortable);
BENCHMARK(BM_AesGcmOpenHardware);
BENCHMARK(BM_ChaCha20Poly1305Seal);
BENCHMARK(BM_ChaCha20Poly1305Open);
BENCHMARK(BM_ChaCha20Poly1305SealAvx2);

}  // namespace

BENCHMARK_MAIN();
