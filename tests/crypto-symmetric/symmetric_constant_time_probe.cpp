// Runs the symmetric secret paths with keys and plaintexts marked undefined for valgrind
// memcheck. Every conditional jump or memory index that depends on them is then a memcheck
// error; the probe counts them per operation and fails when any appears. A deliberate
// secret-dependent branch at the end proves that the marking is seen at all.
//
// Exit status 0 when everything holds, 1 otherwise; outside valgrind it refuses to run.

#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/internal/aead.hpp"
#include "crypto/internal/chacha_kernels.hpp"
#include "crypto/internal/processor.hpp"
#include "crypto/hash.hpp"
#include "crypto/hmac.hpp"
#include "tls/internal/key_schedule.hpp"

namespace {

using namespace moltravine;
using namespace moltravine::crypto;

int failures = 0;

void mark_secret(void* data, size_t size) { VALGRIND_MAKE_MEM_UNDEFINED(data, size); }
template <typename T>
void mark_public(T& value) {
  VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
}
void mark_public(std::vector<uint8_t>& v) { VALGRIND_MAKE_MEM_DEFINED(v.data(), v.size()); }

unsigned long error_count() { return VALGRIND_COUNT_ERRORS; }

void check(const char* what, unsigned long errors_before, bool result_ok) {
  const unsigned long errors = error_count() - errors_before;
  if (errors != 0) {
    std::fprintf(stderr, "constant-time probe: %s: %lu secret-dependent branch(es) or index(es)\n", what, errors);
    ++failures;
  }
  if (!result_ok) {
    std::fprintf(stderr, "constant-time probe: %s: wrong result\n", what);
    ++failures;
  }
}

[[gnu::noinline]] int secret_dependent_branch(const uint8_t* secret) {
  volatile int sink = 0;
  if (secret[5] & 1) sink = 1;
  return sink;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + 31 * i);
  return v;
}

// Seals and opens a record with a secret key and secret plaintext on `path`, or on the processor's
// own path when empty.
void probe_aes_gcm(const char* what, std::optional<detail::AesGcmPath> path) {
  auto key_bytes = pattern(16, 1);
  auto plain = pattern(300, 2);  // past 128 bytes: the eight-block GHASH and counter steps
  const uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint8_t header[5] = {23, 3, 3, 1, 60};
  const auto expected_plain = plain;
  unsigned long before = error_count();
  mark_secret(key_bytes.data(), key_bytes.size());
  mark_secret(plain.data(), plain.size());
  auto key = path ? detail::aes_gcm_key_new_for_testing(key_bytes, *path) : aes_gcm_key_new(key_bytes);
  if (!key) {
    check(what, before, false);
    return;
  }
  auto data = plain;
  auto tag = aes_gcm_seal(*key, nonce, header, data);
  if (!tag) {
    check(what, before, false);
    return;
  }
  mark_public(*tag);
  auto opened = aes_gcm_open(*key, nonce, header, data, *tag);
  mark_public(data);
  check(what, before, opened.has_value() && data == expected_plain);
}

// Seals and opens with a secret key, secret plaintext and secret additional data on `kernel`.
void probe_chacha20_poly1305(const char* what, detail::ChaChaKernel kernel) {
  auto key = pattern(32, 3);
  // 1024 + 512 + 256 + 64 + 13 bytes: every keystream step of every kernel and a partial block;
  // 116 Poly1305 blocks, past every vector kernel's threshold, with a remainder.
  auto plain = pattern(1869, 4);
  auto aad = pattern(700, 5);
  const uint8_t nonce[12] = {9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8};
  const auto expected_plain = plain;
  unsigned long before = error_count();
  mark_secret(key.data(), key.size());
  mark_secret(plain.data(), plain.size());
  mark_secret(aad.data(), aad.size());
  auto data = plain;
  auto tag = detail::chacha20_poly1305_seal_for_testing(kernel, ChaChaKey(key.data(), 32), nonce, aad, data);
  bool ok = tag.has_value();
  if (ok) {
    mark_public(*tag);
    auto opened = detail::chacha20_poly1305_open_for_testing(kernel, ChaChaKey(key.data(), 32), nonce, aad, data, *tag);
    mark_public(data);
    ok = opened.has_value() && data == expected_plain;
  }
  check(what, before, ok);
}

}  // namespace

int main() {
  if (!RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "constant-time probe: run me under valgrind --tool=memcheck\n");
    return 1;
  }

  probe_aes_gcm("AES-GCM portable", detail::AesGcmPath::Portable);
  if (detail::hw_aes_capable()) {
    probe_aes_gcm("AES-GCM with AES-NI and bit-serial GHASH", detail::AesGcmPath::BitSerialGhash);
  }
  if (detail::hw_aes_capable() && detail::hw_clmul_ghash_capable()) {
    probe_aes_gcm("AES-GCM with AES-NI and PCLMULQDQ", std::nullopt);
  }

  // ChaCha20-Poly1305 on every kernel this processor runs (valgrind offers no AVX-512).
  probe_chacha20_poly1305("ChaCha20-Poly1305 portable", detail::ChaChaKernel::Portable);
  if (detail::hw_avx2_capable()) probe_chacha20_poly1305("ChaCha20-Poly1305 AVX2", detail::ChaChaKernel::Avx2);
  if (detail::hw_avx512_capable()) probe_chacha20_poly1305("ChaCha20-Poly1305 AVX-512", detail::ChaChaKernel::Avx512);
  {  // And the AEAD's own choice, through the record-shaped entry points.
    auto key = pattern(32, 3);
    auto plain = pattern(600, 4);
    const uint8_t nonce[12] = {9, 9, 9, 9, 1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t header[5] = {23, 3, 3, 2, 104};
    const auto expected_plain = plain;
    unsigned long before = error_count();
    mark_secret(key.data(), key.size());
    mark_secret(plain.data(), plain.size());
    auto data = plain;
    auto tag = chacha20_poly1305_seal(ChaChaKey(key.data(), 32), nonce, header, data);
    bool ok = tag.has_value();
    if (ok) {
      mark_public(*tag);
      auto opened = chacha20_poly1305_open(ChaChaKey(key.data(), 32), nonce, header, data, *tag);
      mark_public(data);
      ok = opened.has_value() && data == expected_plain;
    }
    check("ChaCha20-Poly1305", before, ok);
  }

  {  // SHA-256 and SHA-512 over secret bytes, streamed across block edges.
    auto secret = pattern(300, 5);
    unsigned long before = error_count();
    mark_secret(secret.data(), secret.size());
    Sha256 s256 = sha256_new();
    Sha512 s512 = sha512_new();
    bool ok = sha256_update(s256, std::span(secret).first(70)).has_value() &&
              sha256_update(s256, std::span(secret).subspan(70)).has_value() &&
              sha512_update(s512, std::span(secret).first(130)).has_value() &&
              sha512_update(s512, std::span(secret).subspan(130)).has_value();
    auto d256 = sha256_finalize(s256);
    auto d512 = sha512_finalize(s512);
    mark_public(d256);
    mark_public(d512);
    mark_public(secret);
    check("SHA-256 and SHA-512", before, ok && d256 == *sha256_digest(secret) && d512 == *sha512_digest(secret));
  }

  {  // HMAC with a long (hashed) and a short key, HKDF and the TLS label form.
    auto long_key = pattern(100, 6);
    auto ikm = pattern(32, 7);
    auto message = pattern(77, 8);
    unsigned long before = error_count();
    mark_secret(long_key.data(), long_key.size());
    mark_secret(ikm.data(), ikm.size());
    auto tag = hmac_sha256(long_key, message);
    auto prk = hkdf_extract({}, ikm);
    auto okm = hkdf_expand(prk, message, 100);
    auto label = tls::internal::hkdf_expand_label(prk, "c hs traffic", std::span(message).first(32), 32);
    mark_public(tag);
    mark_public(prk);
    bool ok = okm.has_value() && okm->size() == 100 && label.size() == 32;
    check("HMAC and HKDF", before, ok);
  }

  {  // The probe itself: a branch on a secret must be seen.
    auto secret = pattern(32, 9);
    unsigned long before = error_count();
    mark_secret(secret.data(), secret.size());
    secret_dependent_branch(secret.data());
    if (error_count() == before) {
      std::fprintf(stderr, "constant-time probe: a secret-dependent branch went unseen\n");
      ++failures;
    }
  }

  return failures == 0 ? 0 : 1;
}
