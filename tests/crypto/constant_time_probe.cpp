// Runs the secret paths of the public-key code with the secrets marked undefined for valgrind
// memcheck. Every conditional jump or memory index that depends on a secret is then a memcheck
// error; the probe counts them per operation and fails when any appears. A deliberate
// secret-dependent branch at the end proves that the marking is seen at all.
//
// Exit status 0 when everything holds, 1 otherwise; outside valgrind it refuses to run.

#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "crypto/internal/ec_kernels.hpp"
#include "crypto/ec.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/x25519.hpp"

namespace {

using namespace moltravine::crypto;

int failures = 0;

template <typename T>
void mark_secret(T& value) {
  VALGRIND_MAKE_MEM_UNDEFINED(&value, sizeof value);
}

// Results computed from secrets are public once produced; make them comparable.
template <typename T>
void mark_public(T& value) {
  VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
}

unsigned long error_count() { return VALGRIND_COUNT_ERRORS; }

void check(const char* what, unsigned long errors_before, bool result_ok) {
  const unsigned long errors = error_count() - errors_before;
  if (errors != 0) {
    std::fprintf(stderr, "constant-time probe: %s: %lu secret-dependent branch(es) or index(es)\n",
                 what, errors);
    ++failures;
  }
  if (!result_ok) {
    std::fprintf(stderr, "constant-time probe: %s: wrong result\n", what);
    ++failures;
  }
}

[[gnu::noinline]] int secret_dependent_branch(const std::array<uint8_t, 32>& secret) {
  volatile int sink = 0;
  if (secret[5] & 1) sink = 1;
  return sink;
}

}  // namespace

int main() {
  if (!RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "constant-time probe: run me under valgrind --tool=memcheck\n");
    return 1;
  }
  const std::array<uint8_t, 32> kSecret{0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                                        0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                                        0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  const std::vector<uint8_t> message{'s', 'i', 'g', 'n', '-', 'i', 'n'};

  {  // X25519: public share and shared secret.
    const X25519Bytes peer = x25519(X25519Bytes{1, 2, 3}, kX25519BasePoint);
    const X25519Bytes expected_pub = x25519(kSecret, kX25519BasePoint);
    const X25519Bytes expected_shared = x25519(kSecret, peer);
    X25519Bytes secret = kSecret;
    mark_secret(secret);
    const unsigned long before = error_count();
    X25519Bytes pub = x25519(secret, kX25519BasePoint);
    X25519Bytes shared = x25519(secret, peer);
    mark_public(pub);
    mark_public(shared);
    check("x25519", before, pub == expected_pub && shared == expected_shared);
  }

  {  // Ed25519: key from seed and deterministic signing.
    const Ed25519SigningKey reference = ed25519_signing_key_from_seed(kSecret);
    const Ed25519Signature expected = ed25519_sign(reference, message);
    Ed25519Bytes seed = kSecret;
    mark_secret(seed);
    const unsigned long before = error_count();
    Ed25519SigningKey key = ed25519_signing_key_from_seed(seed);
    Ed25519Signature sig = ed25519_sign(key, message);
    mark_public(key.public_key);
    mark_public(sig);
    check("ed25519 signing", before, key.public_key == reference.public_key && sig == expected);
  }

  {  // P-256: key share and shared secret.
    const auto peer = p256_keygen(P256Secret{0x11, 0x22, 0x33});
    const auto expected_pub = p256_keygen(kSecret);
    const auto expected_shared = peer ? p256_shared_secret(kSecret, *peer) : std::nullopt;
    P256Secret secret = kSecret;
    mark_secret(secret);
    const unsigned long before = error_count();
    auto pub = p256_keygen(secret);
    auto shared = peer ? p256_shared_secret(secret, *peer) : std::nullopt;
    if (pub) mark_public(*pub);
    if (shared) mark_public(*shared);
    check("p256 key agreement", before,
          pub && shared && expected_pub && expected_shared && *pub == *expected_pub &&
              *shared == *expected_shared);
  }

  {  // P-256 scalar multiplication with each multiplication kernel. Valgrind hides BMI2 and ADX
     // from the feature probe, so the public operations above take the portable kernel; it
     // executes the instructions all the same, so the wide-multiply kernel is forced here.
    const CurveContext<4> curve = p256_curve();
    const auto expected = to_affine<4>(curve, scalar_mul<4>(curve, curve.generator, kSecret));
    using detail::EcKernel;
    const std::pair<const char*, EcKernel> kernels[] = {
        {"p256 scalar multiplication, portable kernel", EcKernel::Portable},
        {"p256 scalar multiplication, wide-multiply kernel", EcKernel::WideMultiply}};
    for (const auto& [name, kernel] : kernels) {
      P256Secret secret = kSecret;
      mark_secret(secret);
      const unsigned long before = error_count();
      ProjectivePoint<4> product =
          detail::ec_operations_for_testing<4>(kernel).scalar_mul(curve, curve.generator, secret);
      mark_public(product);
      const auto affine = to_affine<4>(curve, product);
      check(name, before,
            affine && expected && affine->x == expected->x && affine->y == expected->y);
    }
  }

  {  // The marking must be visible: one deliberate secret-dependent branch is one error.
    std::array<uint8_t, 32> secret = kSecret;
    mark_secret(secret);
    const unsigned long before = error_count();
    (void)secret_dependent_branch(secret);
    if (error_count() - before != 1) {
      std::fprintf(stderr, "constant-time probe: memcheck did not see a secret-dependent branch\n");
      ++failures;
    }
  }

  if (failures == 0) std::printf("constant-time probe: no secret-dependent branch or index\n");
  return failures == 0 ? 0 : 1;
}
