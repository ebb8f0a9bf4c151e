#pragma once
// The trusted root certificates the system keeps, handed over as the system holds them; reading
// them as certificates is the caller's business.
//
// Linux: the PEM bundle /etc/ssl/certs/ca-certificates.crt, read whole, whatever its length. A
// failure is "cannot read /etc/ssl/certs/ca-certificates.crt: {system error}".
//
// Windows: the encoded bytes of every certificate of the current user's system store "ROOT", in
// the order the store lists them; a certificate whose encoding is not X.509 ASN.1, or that has
// no encoded bytes, is passed over. A store that cannot be opened is
// "CertOpenSystemStoreW(ROOT) failed: {system message} (os error {code})".

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace moltravine::sys {

struct SystemRoots {
  std::string pem_bundle;                // where the system keeps a bundle file
  std::vector<std::vector<uint8_t>> der;  // where it keeps a certificate store
};

std::expected<SystemRoots, std::string> system_root_certificates();

}  // namespace moltravine::sys
