#include "crypto/tls_verifier.hpp"

namespace moltravine::crypto {

std::string certificate_error_message(const CertificateError& error) {
  using Kind = CertificateError::Kind;
  switch (error.kind) {
    case Kind::Der: return "DER: " + std::string(error.what);
    case Kind::Unsupported: return "unsupported certificate feature: " + std::string(error.what);
    case Kind::Invalid: return "invalid certificate: " + std::string(error.what);
    case Kind::Expired: return "certificate is expired or not yet valid";
    case Kind::HostName: return "certificate does not match the host name";
    case Kind::UntrustedRoot: return "certificate chain does not reach a trusted root";
    case Kind::NotServerAuth: return "certificate is not valid for server authentication";
    case Kind::Constraint: return "certificate constraint violated: " + std::string(error.what);
  }
  return {};
}

}  // namespace moltravine::crypto
