#pragma once
// The steps of the certificate parser, each usable alone.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "crypto/public_key.hpp"
#include "x509/x509.hpp"

namespace moltravine::x509 {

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
std::expected<std::optional<crypto::PublicKey>, CertificateError> parse_public_key_info(std::span<const uint8_t> element);

// Applies one extension to `certificate`: keyUsage, subjectAltName, basicConstraints,
// nameConstraints and extKeyUsage are read whatever their criticality; a critical extension not
// known to be harmless to ignore sets `unhandled_critical`.
std::expected<void, CertificateError> parse_extension(Certificate& certificate, std::span<const uint8_t> extn_id,
                                                      bool critical, std::span<const uint8_t> extn_value);

}  // namespace moltravine::x509
