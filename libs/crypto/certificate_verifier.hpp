#pragma once
// The seam between the TLS client and certificate verification: the client hands the server's
// certificates to a `CertificateVerifier` and keeps the leaf key it returns.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/public_key.hpp"
#include "crypto/x509.hpp"

namespace moltravine::crypto {

// Verifies a server's chain for one connection.
class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;
  // `chain` is the DER certificates in the order the server sent them, the leaf first;
  // `server_name` is the name the client connects to, exactly as configured. Returns the leaf's
  // key when the chain is acceptable for that name.
  virtual std::expected<PublicKey, CertificateError> verify_server_certificate(
      std::span<const std::vector<uint8_t>> chain, std::string_view server_name) = 0;
};

}  // namespace moltravine::crypto
