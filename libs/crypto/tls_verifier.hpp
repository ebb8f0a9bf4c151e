#pragma once
// The seam between the TLS client and certificate verification: the client hands the server's
// certificates to a `CertificateVerifier` and keeps the leaf key it returns.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/public_key.hpp"

namespace moltravine::crypto {

// Why a certificate or a chain was refused. Every payload is a fixed text.
struct CertificateError {
  enum class Kind : uint8_t { Der, Unsupported, Invalid, Expired, HostName, UntrustedRoot, NotServerAuth, Constraint };
  Kind kind = Kind::Invalid;
  std::string_view what;  // the reason of Der, Unsupported, Invalid and Constraint
  friend bool operator==(const CertificateError&, const CertificateError&) = default;
};

// "DER: …", "unsupported certificate feature: …", "invalid certificate: …",
// "certificate is expired or not yet valid", "certificate does not match the host name",
// "certificate chain does not reach a trusted root", "certificate is not valid for server
// authentication", "certificate constraint violated: …".
std::string certificate_error_message(const CertificateError& error);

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
