#pragma once
// The trusted root certificates every HTTPS and upload-socket connection verifies its server
// against, and a fingerprint that identifies the set (the connection pool keys idle connections
// by it, so a client with other roots never gets a connection verified under these).
//
// The system's roots are what `sys::system_root_certificates` hands over (a PEM bundle file on
// Linux, the "ROOT" certificate store on Windows); commands that let MOLTRAVINE_CA_FILE replace
// them read that file and build the store with `add_pem_roots`. Bundle files are read whole,
// whatever their length. Certificates that do not parse are dropped without a message. Failures
// are `Unsupported`: "trust store has no certificates", "trust store is too large", "trust store:
// cannot read {path}: {system error}", "trust store: " followed by the system's failure to hand
// over its roots, "trust store: no usable root certificates".

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "x509/chain_verify.hpp"
#include "x509/x509.hpp"
#include "net/http.hpp"
#include "sys/root_certificates.hpp"

namespace moltravine::net {

struct TrustStore {
  x509::RootList certificates;  // shared, read-only, in load order
  // SHA-256 over, for each certificate in order, its DER length as 8 bytes big-endian and the
  // DER itself: equal lists in equal order give equal fingerprints.
  std::array<uint8_t, 32> fingerprint{};
};

std::expected<TrustStore, TransportError> build_trust_store(std::vector<x509::Certificate> certificates);
std::expected<TrustStore, TransportError> add_pem_roots(std::string_view pem_text);
// The store of the system's roots.
std::expected<TrustStore, TransportError> load_system_roots();
// The store of `roots` as the system handed them over: the PEM blocks, then the encoded
// certificates, each in order, those that parse; "trust store: no usable root certificates"
// when none does.
std::expected<TrustStore, TransportError> trust_store_of_system_roots(const sys::SystemRoots& roots);
// The same for a bundle at `path`.
std::expected<TrustStore, TransportError> load_roots_from_bundle(const std::string& path);

}  // namespace moltravine::net
