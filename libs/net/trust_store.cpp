/*
 * Builds trust stores of root certificates from a PEM bundle file, PEM text, or the system's roots
 * in PEM and DER form. Every path ends in `build_trust_store`, which refuses an empty list and
 * hashes the certificates into the store's fingerprint. Certificates that fail to parse are
 * dropped before that point. File and system loaders replace an empty-store error with "no usable
 * root certificates".
 */
#include "net/trust_store.hpp"

#include "base/endian.hpp"
#include "crypto/hash.hpp"
#include "sys/files.hpp"

namespace moltravine::net {

std::expected<TrustStore, TransportError> build_trust_store(std::vector<x509::Certificate> certificates) {
  // Refusing an empty list is what the outer loaders later report as "no usable root
  // certificates".
  if (certificates.empty()) return std::unexpected(TransportError::unsupported("trust store has no certificates"));
  crypto::Sha256 hash = crypto::sha256_new();
  for (const auto& certificate : certificates) {
    uint8_t length[8];
    // The length prefix keeps boundaries fixed: without it, certificates "ab" then "c" would hash
    // like "a" then "bc".
    base::store_be64(length, certificate.der.size());
    // A failed hash update is reported as an oversized store.
    if (!crypto::sha256_update(hash, std::span<const uint8_t>(length)) || !crypto::sha256_update(hash, certificate.der))
      return std::unexpected(TransportError::unsupported("trust store is too large"));
  }
  TrustStore store;
  store.fingerprint = crypto::sha256_finalize(hash);
  // Stores share one read-only list, so copies of the store do not copy certificates.
  store.certificates = std::make_shared<const std::vector<x509::Certificate>>(std::move(certificates));
  return store;
}

std::expected<TrustStore, TransportError> add_pem_roots(std::string_view pem_text) {
  return build_trust_store(x509::read_pem_certificates(pem_text));
}

std::expected<TrustStore, TransportError> load_roots_from_bundle(const std::string& path) {
  auto file = sys::open_file_for_reading(path);
  // Read whole: a root certificate may come after any amount of other text.
  auto text = file ? file->read_to_end(UINT64_MAX, 1 << 20) : std::unexpected(file.error());
  if (!text)
    return std::unexpected(
        TransportError::unsupported("trust store: cannot read " + path + ": " + sys::to_display_text(text.error())));
  auto store = add_pem_roots(*text);
  // Every failure of `add_pem_roots` is reported this way, including "trust store has no
  // certificates".
  if (!store) return std::unexpected(TransportError::unsupported("trust store: no usable root certificates"));
  return store;
}

std::expected<TrustStore, TransportError> trust_store_of_system_roots(const sys::SystemRoots& roots) {
  // PEM certificates come first, then DER entries, each in their own order. That order goes into
  // the fingerprint.
  std::vector<x509::Certificate> certificates = x509::read_pem_certificates(roots.pem_bundle);
  for (const auto& der : roots.der)
    if (auto certificate = x509::parse_certificate(der)) certificates.push_back(std::move(*certificate));
  auto store = build_trust_store(std::move(certificates));
  if (!store) return std::unexpected(TransportError::unsupported("trust store: no usable root certificates"));
  return store;
}

std::expected<TrustStore, TransportError> load_system_roots() {
  auto roots = sys::system_root_certificates();
  if (!roots) return std::unexpected(TransportError::unsupported("trust store: " + roots.error()));
  return trust_store_of_system_roots(*roots);
}

}  // namespace moltravine::net
