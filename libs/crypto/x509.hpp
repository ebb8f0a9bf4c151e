#pragma once
// X.509 version 3 certificates: a strict DER reader, the certificate parser, and PEM bundles.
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

namespace moltravine::crypto {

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

inline CertificateError der_error(std::string_view reason) { return {CertificateErrorKind::Der, reason}; }

// ---------------------------------------------------------------------------------------------
// DER reading

// One element: its single tag byte, its contents, and the whole element (tag, length, contents).
struct DerElement {
  uint8_t tag = 0;
  std::span<const uint8_t> contents;
  std::span<const uint8_t> whole;
};

// A cursor over the bytes not yet read. Tags are single bytes compared whole (class, constructed
// bit and number together). Reading an element runs these tests in order, the first failing one
// giving its `Der` reason: no byte left ("truncated tag"); a high-tag-number tag byte
// ("multi-byte tags are unsupported"); no length byte ("truncated length"); a long-form length
// of other than 1 to 4 bytes, the indefinite form included ("unsupported length"); fewer length
// bytes than announced ("truncated length"); a long form with a leading zero byte or a value
// below 128 ("non-minimal length"); a size overflowing 64 bits ("length overflow"); contents past
// the end ("truncated contents"). Only then, with the reader already past the element, is the
// tag compared ("unexpected tag"). Element lengths are thus at most 2^32 - 1.
class DerReader {
 public:
  explicit DerReader(std::span<const uint8_t> bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }
  std::span<const uint8_t> remaining() const { return rest_; }

  std::expected<DerElement, CertificateError> read_any();
  // The contents of the next element, which must carry `tag`.
  std::expected<std::span<const uint8_t>, CertificateError> read_expected(uint8_t tag);
  std::expected<std::span<const uint8_t>, CertificateError> read_sequence() { return read_expected(0x30); }
  // Nothing, without any further test, when no bytes are left or the next tag byte is not
  // `tag`; otherwise the element's contents, read with every framing test.
  std::expected<std::optional<std::span<const uint8_t>>, CertificateError> read_optional(uint8_t tag);

 private:
  std::span<const uint8_t> rest_;
};

// An INTEGER (tag 0x02) as its non-negative big-endian magnitude, one leading zero byte dropped
// (so zero is empty). Refuses with `Der`: "unexpected tag", "empty integer", "negative integer",
// "non-minimal integer".
std::expected<std::span<const uint8_t>, CertificateError> read_unsigned_integer(DerReader& reader);

// ---------------------------------------------------------------------------------------------
// Certificates

// `kind` is `SignatureKind::Unrecognised` for any algorithm the system does not verify; `hash`
// is one of kHashSha256/384/512 and means nothing for Ed25519 and unrecognised algorithms.
struct SignatureAlgorithm {
  SignatureKind kind = SignatureKind::Unrecognised;
  HashId hash = kHashSha256;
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
  std::optional<PublicKey> public_key;  // absent for an unsupported algorithm, curve or size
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
// outer one byte for byte ("signature algorithms disagree"); bad validity times (see
// `parse_time`); broken framing inside the signature algorithm or the key (an unknown algorithm
// or key is accepted, see `parse_algorithm_identifier` and `parse_public_key_info`); in the
// extensions, a repeated extnID ("duplicate extension"), a critical flag other
// than TRUE ("extension criticality"), and malformed keyUsage, subjectAltName, basicConstraints,
// nameConstraints or extKeyUsage values; any bytes left where none may be ("trailing data").
// An unknown critical extension is not refused here: it sets `unhandled_critical`.
std::expected<Certificate, CertificateError> parse_certificate(std::span<const uint8_t> der);

inline Certificate clone_certificate(const Certificate& certificate) { return certificate; }
inline PublicKey clone_public_key(const PublicKey& key) { return key; }

// The steps of the parser, each usable alone.

// A UTCTime (tag 0x17, exactly "YYMMDDHHMMSSZ", YY below 50 meaning 20YY) or GeneralizedTime
// (tag 0x18, exactly "YYYYMMDDHHMMSSZ") as Unix seconds. Refuses with `Invalid`: contents not
// UTF-8 ("time"); another tag or length ("time format"), so fractions and zone offsets never
// pass; a non-digit ("time"); a last byte other than "Z" ("time zone"); month outside 1-12, day
// outside 1-31, hour past 23, minute past 59, second past 60, or a year before 1970
// ("time range"). Days past the month's end carry into the next month, and second 60 is the
// first second of the next minute.
std::expected<uint64_t, CertificateError> parse_time(uint8_t tag, std::span<const uint8_t> contents);

// A whole AlgorithmIdentifier element. Recognises sha256/384/512WithRSAEncryption,
// ecdsa-with-SHA256/384/512, Ed25519, and RSASSA-PSS only when its parameters name SHA-256/384/512
// for the hash, MGF1 over that same hash, and a salt as long as the hash; anything else is
// `Unrecognised`. OIDs are compared as encoded bytes, so a non-minimal encoding is unrecognised.
std::expected<SignatureAlgorithm, CertificateError> parse_algorithm_identifier(std::span<const uint8_t> element);

// A whole SubjectPublicKeyInfo element. Keeps Ed25519 keys of 32 bytes, RSA keys with an odd
// modulus of 2048 to 8192 bits and an odd exponent from 3 to 2^32 - 1, and P-256 / P-384 points of
// 65 / 97 bytes (the point itself is judged by signature verification); anything else gives no
// key, which is not a failure.
std::expected<std::optional<PublicKey>, CertificateError> parse_public_key_info(std::span<const uint8_t> element);

// Applies one extension to `certificate`: keyUsage, subjectAltName, basicConstraints,
// nameConstraints and extKeyUsage are read whatever their criticality; a critical extension not
// known to be harmless to ignore sets `unhandled_critical`.
std::expected<void, CertificateError> parse_extension(Certificate& certificate, std::span<const uint8_t> extn_id,
                                                      bool critical, std::span<const uint8_t> extn_value);

// ---------------------------------------------------------------------------------------------
// PEM bundles

// Every "-----BEGIN CERTIFICATE-----" ... "-----END CERTIFICATE-----" block of `text` that decodes
// and parses, in order. Markers are matched exactly, case included, anywhere in the text. A
// block's body loses every Unicode White_Space character and must then be strict base64; a block
// that does not decode or parse is dropped silently, and a BEGIN without an END ends the reading.
// Text between blocks and blocks of other labels are ignored. Never fails.
std::vector<Certificate> read_pem_certificates(std::string_view text);

}  // namespace moltravine::crypto
