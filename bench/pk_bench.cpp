// Public-key operations beside OpenSSL's libcrypto in the same run: X25519, Ed25519 signing and
// verification, P-256 key agreement, ECDSA P-256/P-384 verification and RSA-2048/4096
// verification (PKCS#1 v1.5, SHA-256).
//
// Each benchmark times one of our operations and the OpenSSL equivalent and reports `ops/s`,
// `openssl_ops/s` and `vs_openssl`, our rate divided by OpenSSL's. Both sides pay their per-call
// set-up (a fresh context on OpenSSL's side; ours rebuilds its constants on every call by design).

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <functional>
#include <vector>

#include "bench_support.hpp"
#include "crypto/ec.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/rsa.hpp"
#include "crypto/signature.hpp"
#include "crypto/x25519.hpp"

namespace {

using namespace moltravine;

const std::vector<uint8_t> kMessage(256, 0x5a);

void report(benchmark::State& state, const std::function<void()>& ours,
            const std::function<void()>& peer) {
  for (auto _ : state) ours();
  const double our_rate = moltravine::bench::calls_per_second(ours);
  const double peer_rate = moltravine::bench::calls_per_second(peer);
  state.counters["ops/s"] = our_rate;
  state.counters["openssl_ops/s"] = peer_rate;
  state.counters["vs_openssl"] = our_rate / peer_rate;
}

std::vector<uint8_t> openssl_sign(EVP_PKEY* key, const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key);
  size_t len = 0;
  EVP_DigestSign(ctx, nullptr, &len, kMessage.data(), kMessage.size());
  std::vector<uint8_t> sig(len);
  EVP_DigestSign(ctx, sig.data(), &len, kMessage.data(), kMessage.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

bool openssl_verify(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key);
  const int ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), kMessage.data(), kMessage.size());
  EVP_MD_CTX_free(ctx);
  return ok == 1;
}

std::vector<uint8_t> bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

std::vector<uint8_t> ec_point(EVP_PKEY* key) {
  std::vector<uint8_t> out(133);
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len);
  out.resize(len);
  return out;
}

// One key agreement by OpenSSL of `own` with `peer` (a 32-byte secret for both curves here).
void openssl_derive(EVP_PKEY* own, EVP_PKEY* peer) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  uint8_t out[32];
  size_t len = sizeof out;
  EVP_PKEY_derive(ctx, out, &len);
  benchmark::DoNotOptimize(out);
  EVP_PKEY_CTX_free(ctx);
}

void BM_X25519(benchmark::State& state) {
  const crypto::X25519Bytes secret{7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                   16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  const crypto::X25519Bytes peer = crypto::x25519(crypto::X25519Bytes{9, 9, 9}, crypto::kX25519BasePoint);
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), 32);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32);
  report(
      state, [&] { benchmark::DoNotOptimize(crypto::x25519(secret, peer)); },
      [&] { openssl_derive(priv, pub); });
  EVP_PKEY_free(priv);
  EVP_PKEY_free(pub);
}

void BM_Ed25519Sign(benchmark::State& state) {
  const crypto::Ed25519Bytes seed{3, 1, 4, 1, 5, 9, 2, 6};
  const auto key = crypto::ed25519_signing_key_from_seed(seed);
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  report(
      state, [&] { benchmark::DoNotOptimize(crypto::ed25519_sign(key, kMessage)); },
      [&] { benchmark::DoNotOptimize(openssl_sign(priv, nullptr)); });
  EVP_PKEY_free(priv);
}

void BM_Ed25519Verify(benchmark::State& state) {
  const crypto::Ed25519Bytes seed{3, 1, 4, 1, 5, 9, 2, 6};
  const auto key = crypto::ed25519_signing_key_from_seed(seed);
  const auto sig = crypto::ed25519_sign(key, kMessage);
  const std::vector<uint8_t> sig_bytes(sig.begin(), sig.end());
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), 32);
  report(
      state, [&] { benchmark::DoNotOptimize(crypto::ed25519_verify(key.public_key, kMessage, sig)); },
      [&] { benchmark::DoNotOptimize(openssl_verify(pub, nullptr, sig_bytes)); });
  EVP_PKEY_free(pub);
}

void BM_P256Ecdh(benchmark::State& state) {
  EVP_PKEY* a = EVP_EC_gen("P-256");
  EVP_PKEY* b = EVP_EC_gen("P-256");
  crypto::P256Secret secret{};
  const auto priv = bn_param(a, OSSL_PKEY_PARAM_PRIV_KEY);
  std::copy(priv.begin(), priv.end(), secret.end() - static_cast<std::ptrdiff_t>(priv.size()));
  const auto peer = ec_point(b);
  report(
      state, [&] { benchmark::DoNotOptimize(crypto::p256_shared_secret(secret, peer)); },
      [&] { openssl_derive(a, b); });
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
}

void ecdsa_verify(benchmark::State& state, const char* curve_name, crypto::EcCurve curve,
                  const EVP_MD* md, crypto::HashId hash) {
  EVP_PKEY* key = EVP_EC_gen(curve_name);
  const auto sig = openssl_sign(key, md);
  const crypto::PublicKey ours = crypto::Ec{curve, ec_point(key)};
  report(
      state,
      [&] { benchmark::DoNotOptimize(crypto::verify_signature(ours, crypto::SignatureKind::Ecdsa, hash, kMessage, sig)); },
      [&] { benchmark::DoNotOptimize(openssl_verify(key, md, sig)); });
  EVP_PKEY_free(key);
}

void BM_EcdsaP256Verify(benchmark::State& state) {
  ecdsa_verify(state, "P-256", crypto::EcCurve::P256, EVP_sha256(), crypto::kHashSha256);
}
void BM_EcdsaP384Verify(benchmark::State& state) {
  ecdsa_verify(state, "P-384", crypto::EcCurve::P384, EVP_sha384(), crypto::kHashSha384);
}

void rsa_verify(benchmark::State& state, unsigned bits) {
  EVP_PKEY* key = EVP_RSA_gen(bits);
  const auto sig = openssl_sign(key, EVP_sha256());
  crypto::Rsa ours;
  ours.modulus = crypto::bigint_from_be_bytes(bn_param(key, OSSL_PKEY_PARAM_RSA_N));
  ours.exponent = crypto::bigint_from_be_bytes(bn_param(key, OSSL_PKEY_PARAM_RSA_E));
  ours.modulus_bits = bits;
  const crypto::PublicKey pk = ours;
  report(
      state,
      [&] { benchmark::DoNotOptimize(crypto::verify_signature(pk, crypto::SignatureKind::Pkcs1v15, crypto::kHashSha256, kMessage, sig)); },
      [&] { benchmark::DoNotOptimize(openssl_verify(key, EVP_sha256(), sig)); });
  EVP_PKEY_free(key);
}

void BM_Rsa2048Verify(benchmark::State& state) { rsa_verify(state, 2048); }
void BM_Rsa4096Verify(benchmark::State& state) { rsa_verify(state, 4096); }

BENCHMARK(BM_X25519);
BENCHMARK(BM_Ed25519Sign);
BENCHMARK(BM_Ed25519Verify);
BENCHMARK(BM_P256Ecdh);
BENCHMARK(BM_EcdsaP256Verify);
BENCHMARK(BM_EcdsaP384Verify);
BENCHMARK(BM_Rsa2048Verify);
BENCHMARK(BM_Rsa4096Verify);

}  // namespace

BENCHMARK_MAIN();
