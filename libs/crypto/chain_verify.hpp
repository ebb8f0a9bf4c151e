#pragma once
// Server certificate chain verification: does the chain prove, under one of the trusted roots
// and at the present time, that the server holds the name the client asked for?
//
// Typical use, once per handshake:
//   ChainVerifier verifier(roots, std::make_unique<SystemClock>());
//   auto key = verifier.verify_server_certificate(chain, "example.com");
//   if (!key) return bad_certificate(key.error());

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/certificate_verifier.hpp"
#include "crypto/public_key.hpp"
#include "crypto/x509.hpp"

namespace moltravine::crypto {

// The time against which validity periods are checked.
class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970-01-01 00:00:00 UTC; 0 for any time before that.
  virtual uint64_t unix_time_now() const = 0;
};

// The system's wall clock.
class SystemClock final : public Clock {
 public:
  uint64_t unix_time_now() const override;
};

// A clock stopped at one moment: verification as of a stated time.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(uint64_t now) : now_(now) {}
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
//   - no path to a root passes `verify_chain`: the failure recorded last there;
//   - the leaf's key is of an unsupported algorithm, curve or size: `Unsupported` "leaf key".
class ChainVerifier final : public CertificateVerifier {
 public:
  ChainVerifier(RootList roots, std::unique_ptr<Clock> clock);

  // `server_name` may be a DNS name, or an IPv4 or IPv6 literal (brackets allowed).
  std::expected<PublicKey, CertificateError> verify_server_certificate(std::span<const std::vector<uint8_t>> chain,
                                                                       std::string_view server_name) override;

 private:
  RootList roots_;
  std::unique_ptr<Clock> clock_;
};

// Searches, depth first with roots before intermediates, for a path from the last certificate of
// `path` (leaf first, never empty) to a root. A root is tried when its subject equals the current
// certificate's issuer byte for byte and its key verifies the current certificate's signature;
// an intermediate likewise, and only while `depth` is 7 or less and it is not already on the path
// (so at most seven intermediates stand between the leaf and the root, and nothing loops).
//
// With a root found, every certificate of the path but the leaf must: carry no unenforced
// critical extension (`Unsupported` "critical extension"); be within its validity at `now`
// (`Expired`); be a CA, with keyCertSign if it has a keyUsage (`Constraint` "issuer is not a
// CA"); have no more non-self-issued certificates between the leaf and itself than its path
// length allows (`Constraint` "path length"); not restrict extKeyUsage away from serverAuth
// (`NotServerAuth`). The root's own path length is enforced the same way; nothing else of the
// root is tested. Then each leaf DNS name ("*." prefixes removed) must lie inside every permitted
// dNSName subtree set and outside every excluded one of the path and the root (`Constraint`
// "name not permitted", "name excluded"). A failing candidate is passed over; the failure
// returned is the one recorded last, `UntrustedRoot` when none was. One call spends at most 128
// signature checks: past that no further candidate is tried, which bounds the work a hostile
// chain of mutually issuing certificates can cause.
std::expected<void, CertificateError> verify_chain(std::vector<const Certificate*>& path,
                                                   std::span<const Certificate> intermediates,
                                                   std::span<const Certificate> roots, uint64_t now, unsigned depth);

// True when `name` equals `constraint` (leading dots removed) or ends with "." and it, bytes
// compared exactly; both sides are expected lower-case.
bool dns_suffix_match(std::string_view name, std::string_view constraint);

// The octets of an IP literal: 4 for strict dotted-decimal IPv4 (at most 15 bytes, no leading
// zeros), 16 for IPv6 text with "::" compression and an optional dotted IPv4 tail (no zone),
// surrounding brackets removed first. Nothing for any other text.
std::optional<std::vector<uint8_t>> parse_ip_literal(std::string_view name);

}  // namespace moltravine::crypto
