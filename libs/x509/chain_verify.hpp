#pragma once
// Server certificate chain verification: does the chain prove, under one of the trusted roots
// and at the present time, that the server holds the name the client asked for?
//
// Typical use, once per handshake:
//   ChainVerifier verifier(roots, std::make_unique<SystemValidityClock>());
//   auto key = verifier.verify_server_certificate(chain, "example.com");
//   if (!key) return bad_certificate(key.error());

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/public_key.hpp"
#include "x509/x509.hpp"

namespace moltravine::x509 {

// The seam between a TLS client and certificate verification: the client hands the server's
// certificates to a `CertificateVerifier` and keeps the leaf key it returns.
class CertificateVerifier {
 public:
  virtual ~CertificateVerifier() = default;
  // `chain` is the DER certificates in the order the server sent them, the leaf first;
  // `server_name` is the name the client connects to, exactly as configured. Returns the leaf's
  // key when the chain is acceptable for that name.
  virtual std::expected<crypto::PublicKey, CertificateError> verify_server_certificate(
      std::span<const std::vector<uint8_t>> chain, std::string_view server_name) = 0;
};

// The time against which validity periods are checked.
class ValidityClock {
 public:
  virtual ~ValidityClock() = default;
  // Whole seconds since 1970-01-01 00:00:00 UTC; 0 for any time before that.
  virtual uint64_t unix_time_now() const = 0;
};

// The system's wall clock.
class SystemValidityClock final : public ValidityClock {
 public:
  uint64_t unix_time_now() const override;
};

// A clock stopped at one moment: verification as of a stated time.
class FixedValidityClock final : public ValidityClock {
 public:
  explicit FixedValidityClock(uint64_t now) : now_(now) {}
  uint64_t unix_time_now() const override { return now_; }

 private:
  uint64_t now_;
};

// A shared, read-only list of trusted root certificates.
using RootList = std::shared_ptr<const std::vector<Certificate>>;

// Verifies against `roots` at the time `clock` gives, read once per verification.
//
// Refuses, in this order, the first failure winning:
//   - an empty chain: `UntrustedRoot`;
//   - the leaf or one of the next 15 certificates does not parse: its parse failure (anything
//     past the 16th certificate is ignored unparsed);
//   - the leaf carries a critical extension nothing here enforces: `Unsupported` "critical
//     extension";
//   - the server name matches none of the leaf's names: `HostName`. An IPv4 literal (strict
//     dotted decimal) or IPv6 literal matches only an iPAddress entry of the same octets; any
//     other name is compared, trailing dots dropped and A-Z lowered, with the dNSName entries, a
//     leading "*." standing for exactly one non-empty label under a name of at least two labels.
//     The subject's common name is never used;
//   - the leaf's extKeyUsage lists neither serverAuth nor anyExtendedKeyUsage: `NotServerAuth`;
//   - the leaf's keyUsage lacks digitalSignature: `Constraint` "leaf key usage";
//   - now is outside the leaf's validity (bounds inclusive): `Expired`;
//   - no path to a root passes `verify_chain` (internal/path_search.hpp): the failure recorded
//     last there. The search puts at most seven intermediates between the leaf and a root, checks
//     each issuer's CA flag, key usage, path length, validity and extKeyUsage and every name
//     constraint on the path, and spends at most 128 signature checks per verification;
//   - the leaf's key is of an unsupported algorithm, curve or size: `Unsupported` "leaf key".
class ChainVerifier final : public CertificateVerifier {
 public:
  ChainVerifier(RootList roots, std::unique_ptr<ValidityClock> clock);

  // `server_name` may be a DNS name, or an IPv4 or IPv6 literal (brackets allowed).
  std::expected<crypto::PublicKey, CertificateError> verify_server_certificate(
      std::span<const std::vector<uint8_t>> chain, std::string_view server_name) override;

 private:
  RootList roots_;
  std::unique_ptr<ValidityClock> clock_;
};

// The octets of an IP literal: 4 for strict dotted-decimal IPv4 (at most 15 bytes, no leading
// zeros), 16 for IPv6 text with "::" compression and an optional dotted IPv4 tail (no zone),
// surrounding brackets removed first. Nothing for any other text.
std::optional<std::vector<uint8_t>> parse_ip_literal(std::string_view name);

}  // namespace moltravine::x509
