#pragma once
// Test helpers: RSA public keys from hexadecimal text, as the peers and test vectors give them.

#include <bit>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/public_key.hpp"
#include "crypto/rsa.hpp"
#include "support/wycheproof.hpp"

namespace moltravine::test {

// The key of modulus `modulus_hex` (big-endian, even digit count) and exponent limbs `exponent`,
// with the modulus's exact bit length as the certificate parser would record it.
inline crypto::Rsa rsa_key(std::string_view modulus_hex, std::vector<uint64_t> exponent) {
  crypto::Rsa key;
  key.modulus = crypto::bigint_from_be_bytes(from_hex(modulus_hex));
  key.exponent = std::move(exponent);
  key.modulus_bits = static_cast<uint32_t>(64 * key.modulus.size() - std::countl_zero(key.modulus.back()));
  return key;
}

inline crypto::Rsa rsa_key(std::string_view modulus_hex, std::string_view exponent_hex) {
  return rsa_key(modulus_hex, crypto::bigint_from_be_bytes(from_hex(exponent_hex)));
}

}  // namespace moltravine::test
