#pragma once
// X.509 version 3 certificates: the certificate parser and PEM bundles.
//
// The parser is strict about DER framing and lenient about everything verification never
// consults: such parts are skipped unexamined. An algorithm or key the system cannot use is not a
// parse failure; the certificate parses with `SignatureKind::Unrecognised` or without a
// `public_key` and simply cannot serve where that algorithm or key is needed.
//
// Typical use:
//   auto cert = parse_certificate(der);
//   if (!cert) return fail(cert.error().message());
//   auto roots = read_pem_certificates(bundle_text);

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hash.hpp"
#include "crypto/public_key.hpp"
#include "crypto/signature.hpp"

namespace moltravine::x509 {

// Why a certificate was refused, parsing or verifying; the kinds are in this fixed order.
enum class CertificateErrorKind : uint8_t {
  Der,            // "DER: {detail}"
  Unsupported,    // "unsupported certificate feature: {detail}"
  Invalid,        // "invalid certificate: {detail}"
  Expired,        // "certificate is expired or not yet valid"
  HostName,       // "certificate does not match the host name"
  UntrustedRoot,  // "certificate chain does not reach a trusted root"
  NotServerAuth,  // "certificate is not valid for server authentication"
  Constraint,     // "certificate constraint violated: {detail}"
};

// `detail` is a fixed text chosen by the code that fails (empty for the kinds without one):
//   Der: "truncated tag", "multi-byte tags are unsupported", "truncated length",
//        "unsupported length", "non-minimal length", "length overflow", "truncated contents",
//        "unexpected tag", "bit string with unused bits", "empty integer", "non-minimal integer",
//        "negative integer", "trailing data".
//   Unsupported: "v1 certificates", "certificate version", "critical extension", "leaf key".
//   Invalid: "signature algorithms disagree", "duplicate extension", "extension criticality",
//        "key usage", "dNSName", "name constraint", "path length", "time", "time format",
//        "time zone", "time range".
//   Constraint: "leaf key usage", "issuer is not a CA", "path length", "name not permitted",
//        "name excluded".
struct CertificateError {
  CertificateErrorKind kind = CertificateErrorKind::Der;
  std::string_view detail;

  // The text the user sees.
  std::string message() const;
  // The diagnostic form with the type's and fields' names. Never shown to users.
  std::string debug_text() const;

  friend bool operator==(const CertificateError&, const CertificateError&) = default;
};
std::string to_display_text(const CertificateError& error);

// ---------------------------------------------------------------------------------------------
// Certificates

// `kind` is `crypto::SignatureKind::Unrecognised` for any algorithm the system does not verify; `hash`
// is one of kHashSha256/384/512 and means nothing for Ed25519 and unrecognised algorithms.
struct SignatureAlgorithm {
  crypto::SignatureKind kind = crypto::SignatureKind::Unrecognised;
  crypto::HashId hash = crypto::kHashSha256;
  friend bool operator==(const SignatureAlgorithm&, const SignatureAlgorithm&) = default;
};

inline constexpr uint16_t kKeyUsageDigitalSignature = 0x8000;
inline constexpr uint16_t kKeyUsageKeyCertSign = 0x0400;

// One parsed certificate. It owns every byte it holds; copying it copies them all.
struct Certificate {
  std::vector<uint8_t> der;  // the certificate exactly as received
  // The to-be-signed element (tag, length and contents) is der[tbs_start, tbs_end): exactly the
  // bytes the signature covers.
  uint64_t tbs_start = 0;
  uint64_t tbs_end = 0;
  SignatureAlgorithm signature_algorithm;
  std::vector<uint8_t> signature;  // signatureValue after its unused-bits byte
  // The Name elements byte for byte, tag and length included; compared only as whole strings.
  std::vector<uint8_t> issuer;
  std::vector<uint8_t> subject;
  uint64_t not_before = 0;  // Unix seconds, UTC
  uint64_t not_after = 0;
  std::optional<crypto::PublicKey> public_key;  // absent for an unsupported algorithm, curve or size
  std::vector<std::string> dns_names;   // subjectAltName dNSName entries, ASCII, A-Z lowered
  std::vector<std::vector<uint8_t>> ip_addresses;  // subjectAltName iPAddress octets as sent
  std::vector<std::string> permitted_dns;  // nameConstraints dNSName bases, A-Z lowered
  std::vector<std::string> excluded_dns;
  // Absent: not a CA. Present: basicConstraints asserts cA, with its pathLenConstraint if given.
  std::optional<std::optional<uint32_t>> ca;
  // keyUsage bits, the first bit-string byte high: digitalSignature 0x8000, keyCertSign 0x0400.
  std::optional<uint16_t> key_usage;
  // Absent: no extKeyUsage. True: it lists serverAuth or anyExtendedKeyUsage. False: neither.
  std::optional<bool> server_auth;
  // A critical extension, or a critical name-constraint form, that nothing here enforces.
  bool unhandled_critical = false;

  std::span<const uint8_t> tbs() const {
    return std::span<const uint8_t>(der).subspan(tbs_start, tbs_end - tbs_start);
  }
};

// Parses one DER certificate, copying what it keeps; no state survives between calls.
//
// Refuses, in this order, the first failure winning: bad framing of the outer element or
// anything but exactly one SEQUENCE ("trailing data"); a signatureValue that is not a BIT STRING
// with zero unused bits or is not last; no version element ("v1 certificates") or a version
// other than v3 ("certificate version"); an inner signature algorithm that differs from the
// outer one byte for byte ("signature algorithms disagree"); bad validity times (`Invalid`
// "time", "time format", "time zone", "time range"); broken framing inside the signature
// algorithm or the key (an unknown algorithm or key is accepted); in the extensions, a repeated
// extnID ("duplicate extension"), a critical flag other than TRUE ("extension criticality"), and
// malformed keyUsage, subjectAltName, basicConstraints, nameConstraints or extKeyUsage values;
// any bytes left where none may be ("trailing data").
// An unknown critical extension is not refused here: it sets `unhandled_critical`.
std::expected<Certificate, CertificateError> parse_certificate(std::span<const uint8_t> der);

inline Certificate clone_certificate(const Certificate& certificate) { return certificate; }
inline crypto::PublicKey clone_public_key(const crypto::PublicKey& key) { return key; }

// ---------------------------------------------------------------------------------------------
// PEM bundles

// Every "-----BEGIN CERTIFICATE-----" ... "-----END CERTIFICATE-----" block of `text` that decodes
// and parses, in order. Markers are matched exactly, case included, anywhere in the text. A
// block's body loses every Unicode White_Space character and must then be strict base64; a block
// that does not decode or parse is dropped silently, and a BEGIN without an END ends the reading.
// Text between blocks and blocks of other labels are ignored. Never fails.
std::vector<Certificate> read_pem_certificates(std::string_view text);

}  // namespace moltravine::x509
