#include "x509/x509.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "base/ascii.hpp"
#include "base/bytes.hpp"
#include "base/civil_date.hpp"
#include "base/utf8.hpp"
#include "crypto/rsa.hpp"
#include "x509/internal/certificate_fields.hpp"
#include "x509/internal/der_reader.hpp"

namespace moltravine::x509 {

using crypto::Ec;
using crypto::EcCurve;
using crypto::Ed25519Key;
using crypto::HashId;
using crypto::kHashSha256;
using crypto::kHashSha384;
using crypto::kHashSha512;
using crypto::PublicKey;
using crypto::Rsa;
using crypto::SignatureKind;

namespace {

using Bytes = std::span<const uint8_t>;

template <size_t N>
using Oid = std::array<uint8_t, N>;

// Object identifiers as their DER contents.
constexpr Oid<9> kOidSha256WithRsa{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
constexpr Oid<9> kOidSha384WithRsa{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};
constexpr Oid<9> kOidSha512WithRsa{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D};
constexpr Oid<9> kOidRsassaPss{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0A};
constexpr Oid<9> kOidRsaEncryption{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr Oid<9> kOidMgf1{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x08};
constexpr Oid<8> kOidEcdsaSha256{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr Oid<8> kOidEcdsaSha384{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03};
constexpr Oid<8> kOidEcdsaSha512{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04};
constexpr Oid<3> kOidEd25519{0x2B, 0x65, 0x70};
constexpr Oid<9> kOidSha256{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr Oid<9> kOidSha384{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
constexpr Oid<9> kOidSha512{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
constexpr Oid<7> kOidEcPublicKey{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr Oid<8> kOidP256{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr Oid<5> kOidP384{0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr Oid<3> kOidKeyUsage{0x55, 0x1D, 0x0F};
constexpr Oid<3> kOidSubjectAltName{0x55, 0x1D, 0x11};
constexpr Oid<3> kOidBasicConstraints{0x55, 0x1D, 0x13};
constexpr Oid<3> kOidNameConstraints{0x55, 0x1D, 0x1E};
constexpr Oid<3> kOidExtKeyUsage{0x55, 0x1D, 0x25};
constexpr Oid<8> kOidServerAuth{0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
constexpr Oid<4> kOidAnyExtendedKeyUsage{0x55, 0x1D, 0x25, 0x00};

// Critical extensions that change nothing verification decides, so carrying them is harmless:
// subjectKeyIdentifier, authorityKeyIdentifier, certificatePolicies, cRLDistributionPoints,
// authorityInfoAccess and embedded certificate-transparency timestamps.
constexpr Oid<3> kOidSubjectKeyId{0x55, 0x1D, 0x0E};
constexpr Oid<3> kOidAuthorityKeyId{0x55, 0x1D, 0x23};
constexpr Oid<3> kOidCertificatePolicies{0x55, 0x1D, 0x20};
constexpr Oid<3> kOidCrlDistributionPoints{0x55, 0x1D, 0x1F};
constexpr Oid<8> kOidAuthorityInfoAccess{0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x01, 0x01};
constexpr Oid<10> kOidEmbeddedScts{0x2B, 0x06, 0x01, 0x04, 0x01, 0xD6, 0x79, 0x02, 0x04, 0x02};

constexpr uint8_t kTagBoolean = 0x01;
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagUtcTime = 0x17;
constexpr uint8_t kTagGeneralizedTime = 0x18;
constexpr uint8_t kTagDnsName = 0x82;
constexpr uint8_t kTagIpAddress = 0x87;

template <size_t N>
bool is_oid(Bytes contents, const Oid<N>& oid) {
  return std::ranges::equal(contents, oid);
}

CertificateError unsupported(std::string_view what) { return {CertificateErrorKind::Unsupported, what}; }
CertificateError invalid(std::string_view what) { return {CertificateErrorKind::Invalid, what}; }

std::expected<void, CertificateError> expect_end(const DerReader& reader) {
  if (!reader.empty()) return std::unexpected(der_error("trailing data"));
  return {};
}

// BIT STRING contents with a zero unused-bits byte, that byte dropped.
std::expected<Bytes, CertificateError> whole_bytes_of_bit_string(Bytes contents) {
  if (contents.empty() || contents[0] != 0) return std::unexpected(der_error("bit string with unused bits"));
  return contents.subspan(1);
}

// ---- time

bool two_digits(Bytes text, size_t at, int& out) {
  const uint8_t a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = (a - '0') * 10 + (b - '0');
  return true;
}

// ---- algorithms and keys

// The hash named by a SHA-2 OID, or nothing.
std::optional<HashId> sha2_hash(Bytes oid) {
  if (is_oid(oid, kOidSha256)) return kHashSha256;
  if (is_oid(oid, kOidSha384)) return kHashSha384;
  if (is_oid(oid, kOidSha512)) return kHashSha512;
  return std::nullopt;
}

size_t hash_length(HashId hash) { return hash == kHashSha256 ? 32 : hash == kHashSha384 ? 48 : 64; }

// MGF1 over `hash`: SEQUENCE { OID mgf1, SEQUENCE { OID hash, ... }, ... }. Anything else, a
// framing failure included, simply does not qualify.
bool is_mgf1_over(Bytes element_contents, HashId hash) {
  DerReader outer(element_contents);
  auto mgf = outer.read_sequence();
  if (!mgf) return false;
  DerReader inner(*mgf);
  auto oid = inner.read_expected(kTagOid);
  if (!oid || !is_oid(*oid, kOidMgf1)) return false;
  auto params = inner.read_sequence();
  if (!params) return false;
  DerReader hash_reader(*params);
  auto hash_oid = hash_reader.read_expected(kTagOid);
  return hash_oid && sha2_hash(*hash_oid) == hash;
}

bool is_salt_length(Bytes element_contents, HashId hash) {
  DerReader reader(element_contents);
  auto salt = reader.read_expected(kTagInteger);
  return salt && salt->size() == 1 && (*salt)[0] == hash_length(hash);
}

std::expected<SignatureAlgorithm, CertificateError> parse_pss_parameters(DerReader& algorithm) {
  auto params = algorithm.read_sequence();
  if (!params) return std::unexpected(params.error());
  DerReader reader(*params);
  auto hash_field = reader.read_optional(0xA0);
  if (!hash_field) return std::unexpected(hash_field.error());
  auto mgf_field = reader.read_optional(0xA1);
  if (!mgf_field) return std::unexpected(mgf_field.error());
  auto salt_field = reader.read_optional(0xA2);
  if (!salt_field) return std::unexpected(salt_field.error());

  // The default hash, SHA-1, is not supported.
  if (!*hash_field) return SignatureAlgorithm{};
  DerReader hash_reader(**hash_field);
  auto hash_algorithm = hash_reader.read_sequence();
  if (!hash_algorithm) return std::unexpected(hash_algorithm.error());
  DerReader hash_oid_reader(*hash_algorithm);
  auto hash_oid = hash_oid_reader.read_expected(kTagOid);
  if (!hash_oid) return std::unexpected(hash_oid.error());
  const auto hash = sha2_hash(*hash_oid);
  if (!hash || !*mgf_field || !*salt_field) return SignatureAlgorithm{};
  if (!is_mgf1_over(**mgf_field, *hash) || !is_salt_length(**salt_field, *hash)) return SignatureAlgorithm{};
  return SignatureAlgorithm{SignatureKind::Pss, *hash};
}

size_t significant_bits(const std::vector<uint64_t>& limbs) {
  if (limbs.empty()) return 0;
  return 64 * limbs.size() - static_cast<size_t>(std::countl_zero(limbs.back()));
}

std::expected<std::optional<PublicKey>, CertificateError> parse_rsa_key(Bytes key_bytes) {
  DerReader outer(key_bytes);
  auto sequence = outer.read_sequence();
  if (!sequence) return std::unexpected(sequence.error());
  DerReader reader(*sequence);
  auto modulus = read_unsigned_integer(reader);
  if (!modulus) return std::unexpected(modulus.error());
  auto exponent = read_unsigned_integer(reader);
  if (!exponent) return std::unexpected(exponent.error());

  Rsa key;
  key.modulus = crypto::bigint_from_be_bytes(*modulus);
  key.exponent = crypto::bigint_from_be_bytes(*exponent);
  const size_t bits = significant_bits(key.modulus);
  if (bits < 2048 || bits > 8192 || (key.modulus[0] & 1) == 0) return std::nullopt;
  if (key.exponent.size() != 1) return std::nullopt;
  const uint64_t e = key.exponent[0];
  if ((e & 1) == 0 || e < 3 || e > 0xFFFFFFFFu) return std::nullopt;
  key.modulus_bits = static_cast<uint32_t>(bits);
  return PublicKey{std::move(key)};
}

// ---- extensions

std::expected<DerReader, CertificateError> single_element_value(Bytes extn_value, uint8_t tag) {
  DerReader value(extn_value);
  auto contents = value.read_expected(tag);
  if (!contents) return std::unexpected(contents.error());
  if (auto end = expect_end(value); !end) return std::unexpected(end.error());
  return DerReader(*contents);
}

std::expected<void, CertificateError> parse_key_usage(Certificate& cert, Bytes extn_value) {
  DerReader value(extn_value);
  auto bits = value.read_expected(kTagBitString);
  if (!bits) return std::unexpected(bits.error());
  if (auto end = expect_end(value); !end) return std::unexpected(end.error());
  if (bits->size() < 2 || bits->size() > 3 || (*bits)[0] >= 8) return std::unexpected(invalid("key usage"));
  const uint16_t low = bits->size() == 3 ? (*bits)[2] : 0;
  cert.key_usage = static_cast<uint16_t>((*bits)[1] << 8 | low);
  return {};
}

using base::as_text;

std::string lowered(Bytes bytes) { return base::to_lower_ascii(as_text(bytes)); }

std::expected<void, CertificateError> parse_subject_alt_name(Certificate& cert, Bytes extn_value) {
  auto names = single_element_value(extn_value, 0x30);
  if (!names) return std::unexpected(names.error());
  while (!names->empty()) {
    auto name = names->read_any();
    if (!name) return std::unexpected(name.error());
    if (name->tag == kTagDnsName) {
      // Pure ASCII is also valid UTF-8, so one test covers both requirements.
      if (std::ranges::any_of(name->contents, [](uint8_t b) { return b >= 0x80; }))
        return std::unexpected(invalid("dNSName"));
      cert.dns_names.push_back(lowered(name->contents));
    } else if (name->tag == kTagIpAddress) {
      cert.ip_addresses.emplace_back(name->contents.begin(), name->contents.end());
    }
  }
  return {};
}

std::expected<void, CertificateError> parse_basic_constraints(Certificate& cert, Bytes extn_value) {
  auto fields = single_element_value(extn_value, 0x30);
  if (!fields) return std::unexpected(fields.error());
  auto ca_flag = fields->read_optional(kTagBoolean);
  if (!ca_flag) return std::unexpected(ca_flag.error());
  auto path_length = fields->read_optional(kTagInteger);
  if (!path_length) return std::unexpected(path_length.error());
  std::optional<uint32_t> limit;
  if (*path_length) {
    const Bytes digits = **path_length;
    if (digits.size() > 2 || (!digits.empty() && digits[0] >= 0x80)) return std::unexpected(invalid("path length"));
    uint32_t value = 0;
    for (uint8_t b : digits) value = value << 8 | b;
    limit = value;
  }
  const bool is_ca = *ca_flag && (*ca_flag)->size() == 1 && (**ca_flag)[0] == 0xFF;
  if (is_ca) cert.ca = limit;
  return {};
}

std::expected<void, CertificateError> parse_subtrees(Certificate& cert, Bytes subtrees, bool permitted, bool critical) {
  DerReader reader(subtrees);
  while (!reader.empty()) {
    auto subtree = reader.read_sequence();
    if (!subtree) return std::unexpected(subtree.error());
    DerReader subtree_reader(*subtree);
    auto base = subtree_reader.read_any();
    if (!base) return std::unexpected(base.error());
    if (base->tag == kTagDnsName) {
      if (!base::is_utf8(as_text(base->contents))) return std::unexpected(invalid("name constraint"));
      (permitted ? cert.permitted_dns : cert.excluded_dns).push_back(lowered(base->contents));
    } else if (permitted && critical) {
      // A permitted form nothing here checks would silently widen what the CA allows.
      cert.unhandled_critical = true;
    }
  }
  return {};
}

std::expected<void, CertificateError> parse_name_constraints(Certificate& cert, Bytes extn_value, bool critical) {
  auto fields = single_element_value(extn_value, 0x30);
  if (!fields) return std::unexpected(fields.error());
  // [0] then [1], each optional; the first element out of that order ends the reading.
  auto permitted = fields->read_optional(0xA0);
  if (!permitted) return std::unexpected(permitted.error());
  if (*permitted) {
    if (auto r = parse_subtrees(cert, **permitted, true, critical); !r) return r;
  }
  auto excluded = fields->read_optional(0xA1);
  if (!excluded) return std::unexpected(excluded.error());
  if (*excluded) {
    if (auto r = parse_subtrees(cert, **excluded, false, critical); !r) return r;
  }
  return {};
}

std::expected<void, CertificateError> parse_ext_key_usage(Certificate& cert, Bytes extn_value) {
  auto purposes = single_element_value(extn_value, 0x30);
  if (!purposes) return std::unexpected(purposes.error());
  bool server_auth = false;
  while (!purposes->empty()) {
    auto oid = purposes->read_expected(kTagOid);
    if (!oid) return std::unexpected(oid.error());
    if (is_oid(*oid, kOidServerAuth) || is_oid(*oid, kOidAnyExtendedKeyUsage)) server_auth = true;
  }
  cert.server_auth = server_auth;
  return {};
}

bool is_ignorable_critical(Bytes oid) {
  return is_oid(oid, kOidSubjectKeyId) || is_oid(oid, kOidAuthorityKeyId) || is_oid(oid, kOidCertificatePolicies) ||
         is_oid(oid, kOidCrlDistributionPoints) || is_oid(oid, kOidAuthorityInfoAccess) ||
         is_oid(oid, kOidEmbeddedScts);
}

std::expected<void, CertificateError> parse_certificate_extensions(Certificate& cert, Bytes extensions_field) {
  DerReader field(extensions_field);
  auto list = field.read_sequence();
  if (!list) return std::unexpected(list.error());
  if (auto end = expect_end(field); !end) return end;
  std::vector<Bytes> seen;
  DerReader extensions(*list);
  while (!extensions.empty()) {
    auto extension = extensions.read_sequence();
    if (!extension) return std::unexpected(extension.error());
    DerReader parts(*extension);
    auto id = parts.read_expected(kTagOid);
    if (!id) return std::unexpected(id.error());
    if (std::ranges::any_of(seen, [&](Bytes other) { return std::ranges::equal(other, *id); }))
      return std::unexpected(invalid("duplicate extension"));
    seen.push_back(*id);
    auto critical = parts.read_optional(kTagBoolean);
    if (!critical) return std::unexpected(critical.error());
    // DER writes a FALSE default by leaving it out, so an explicit FALSE is malformed.
    if (*critical && ((*critical)->size() != 1 || (**critical)[0] != 0xFF))
      return std::unexpected(invalid("extension criticality"));
    auto value = parts.read_expected(kTagOctetString);
    if (!value) return std::unexpected(value.error());
    if (auto end = expect_end(parts); !end) return end;
    if (auto r = parse_extension(cert, *id, critical->has_value(), *value); !r) return r;
  }
  return {};
}

std::expected<void, CertificateError> parse_validity(Certificate& cert, Bytes validity) {
  DerReader reader(validity);
  for (uint64_t* bound : {&cert.not_before, &cert.not_after}) {
    auto time = reader.read_any();
    if (!time) return std::unexpected(time.error());
    auto seconds = parse_time(time->tag, time->contents);
    if (!seconds) return std::unexpected(seconds.error());
    *bound = *seconds;
  }
  return expect_end(reader);
}

// The to-be-signed fields, in their order. The signature algorithm and key are interpreted only
// after the unique identifiers have been framed, so a framing fault there wins over them.
std::expected<void, CertificateError> parse_tbs(Certificate& cert, Bytes tbs, Bytes outer_algorithm) {
  DerReader reader(tbs);
  auto version = reader.read_optional(0xA0);
  if (!version) return std::unexpected(version.error());
  if (!*version) return std::unexpected(unsupported("v1 certificates"));
  DerReader version_reader(**version);
  auto version_number = version_reader.read_expected(kTagInteger);
  if (!version_number) return std::unexpected(version_number.error());
  if (version_number->size() != 1 || (*version_number)[0] != 0x02)
    return std::unexpected(unsupported("certificate version"));

  if (auto serial = reader.read_expected(kTagInteger); !serial) return std::unexpected(serial.error());
  auto inner_algorithm = reader.read_any();
  if (!inner_algorithm) return std::unexpected(inner_algorithm.error());
  if (!std::ranges::equal(inner_algorithm->whole, outer_algorithm))
    return std::unexpected(invalid("signature algorithms disagree"));

  auto issuer = reader.read_any();
  if (!issuer) return std::unexpected(issuer.error());
  cert.issuer.assign(issuer->whole.begin(), issuer->whole.end());
  auto validity = reader.read_sequence();
  if (!validity) return std::unexpected(validity.error());
  if (auto r = parse_validity(cert, *validity); !r) return r;
  auto subject = reader.read_any();
  if (!subject) return std::unexpected(subject.error());
  cert.subject.assign(subject->whole.begin(), subject->whole.end());
  auto key_info = reader.read_any();
  if (!key_info) return std::unexpected(key_info.error());
  for (uint8_t unique_id_tag : {uint8_t{0x81}, uint8_t{0x82}}) {
    if (auto id = reader.read_optional(unique_id_tag); !id) return std::unexpected(id.error());
  }

  auto algorithm = parse_algorithm_identifier(outer_algorithm);
  if (!algorithm) return std::unexpected(algorithm.error());
  cert.signature_algorithm = *algorithm;
  auto key = parse_public_key_info(key_info->whole);
  if (!key) return std::unexpected(key.error());
  cert.public_key = std::move(*key);

  auto extensions = reader.read_optional(0xA3);
  if (!extensions) return std::unexpected(extensions.error());
  if (*extensions) {
    if (auto r = parse_certificate_extensions(cert, **extensions); !r) return r;
  }
  return expect_end(reader);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string CertificateError::message() const {
  switch (kind) {
    case CertificateErrorKind::Der: return "DER: " + std::string(detail);
    case CertificateErrorKind::Unsupported: return "unsupported certificate feature: " + std::string(detail);
    case CertificateErrorKind::Invalid: return "invalid certificate: " + std::string(detail);
    case CertificateErrorKind::Expired: return "certificate is expired or not yet valid";
    case CertificateErrorKind::HostName: return "certificate does not match the host name";
    case CertificateErrorKind::UntrustedRoot: return "certificate chain does not reach a trusted root";
    case CertificateErrorKind::NotServerAuth: return "certificate is not valid for server authentication";
    case CertificateErrorKind::Constraint: return "certificate constraint violated: " + std::string(detail);
  }
  return "certificate error";
}

std::string CertificateError::debug_text() const {
  static constexpr std::string_view kNames[] = {"Der",      "Unsupported",   "Invalid",       "Expired",
                                                "HostName", "UntrustedRoot", "NotServerAuth", "Constraint"};
  std::string out = "CertificateError::";
  out += kNames[static_cast<size_t>(kind)];
  if (!detail.empty()) {
    out += "(\"";
    out += detail;
    out += "\")";
  }
  return out;
}

std::string to_display_text(const CertificateError& error) { return error.message(); }

std::expected<uint64_t, CertificateError> parse_time(uint8_t tag, std::span<const uint8_t> contents) {
  if (!base::is_utf8(as_text(contents))) return std::unexpected(invalid("time"));
  const bool utc = tag == kTagUtcTime && contents.size() == 13;
  const bool generalized = tag == kTagGeneralizedTime && contents.size() == 15;
  if (!utc && !generalized) return std::unexpected(invalid("time format"));
  int64_t year = 0;
  size_t at = 0;
  if (utc) {
    int yy;
    if (!two_digits(contents, 0, yy)) return std::unexpected(invalid("time"));
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    at = 2;
  } else {
    int century, yy;
    if (!two_digits(contents, 0, century) || !two_digits(contents, 2, yy)) return std::unexpected(invalid("time"));
    year = century * 100 + yy;
    at = 4;
  }
  if (contents.back() != 'Z') return std::unexpected(invalid("time zone"));
  int month, day, hour, minute, second;
  if (!two_digits(contents, at, month) || !two_digits(contents, at + 2, day) || !two_digits(contents, at + 4, hour) ||
      !two_digits(contents, at + 6, minute) || !two_digits(contents, at + 8, second))
    return std::unexpected(invalid("time"));
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970)
    return std::unexpected(invalid("time range"));
  const int64_t days = base::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return static_cast<uint64_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

std::expected<SignatureAlgorithm, CertificateError> parse_algorithm_identifier(std::span<const uint8_t> element) {
  DerReader outer(element);
  auto sequence = outer.read_sequence();
  if (!sequence) return std::unexpected(sequence.error());
  DerReader reader(*sequence);
  auto oid = reader.read_expected(kTagOid);
  if (!oid) return std::unexpected(oid.error());
  if (is_oid(*oid, kOidSha256WithRsa)) return SignatureAlgorithm{SignatureKind::Pkcs1v15, kHashSha256};
  if (is_oid(*oid, kOidSha384WithRsa)) return SignatureAlgorithm{SignatureKind::Pkcs1v15, kHashSha384};
  if (is_oid(*oid, kOidSha512WithRsa)) return SignatureAlgorithm{SignatureKind::Pkcs1v15, kHashSha512};
  if (is_oid(*oid, kOidRsassaPss)) return parse_pss_parameters(reader);
  if (is_oid(*oid, kOidEcdsaSha256)) return SignatureAlgorithm{SignatureKind::Ecdsa, kHashSha256};
  if (is_oid(*oid, kOidEcdsaSha384)) return SignatureAlgorithm{SignatureKind::Ecdsa, kHashSha384};
  if (is_oid(*oid, kOidEcdsaSha512)) return SignatureAlgorithm{SignatureKind::Ecdsa, kHashSha512};
  if (is_oid(*oid, kOidEd25519)) return SignatureAlgorithm{SignatureKind::Ed25519Signature, kHashSha256};
  return SignatureAlgorithm{};
}

std::expected<std::optional<PublicKey>, CertificateError> parse_public_key_info(std::span<const uint8_t> element) {
  DerReader outer(element);
  auto sequence = outer.read_sequence();
  if (!sequence) return std::unexpected(sequence.error());
  DerReader reader(*sequence);
  auto algorithm = reader.read_sequence();
  if (!algorithm) return std::unexpected(algorithm.error());
  DerReader algorithm_reader(*algorithm);
  auto oid = algorithm_reader.read_expected(kTagOid);
  if (!oid) return std::unexpected(oid.error());
  auto bit_string = reader.read_expected(kTagBitString);
  if (!bit_string) return std::unexpected(bit_string.error());
  auto key_bytes = whole_bytes_of_bit_string(*bit_string);
  if (!key_bytes) return std::unexpected(key_bytes.error());

  if (is_oid(*oid, kOidEd25519)) {
    if (key_bytes->size() != 32) return std::nullopt;
    Ed25519Key key;
    std::ranges::copy(*key_bytes, key.key.begin());
    return PublicKey{key};
  }
  if (is_oid(*oid, kOidRsaEncryption)) return parse_rsa_key(*key_bytes);
  if (is_oid(*oid, kOidEcPublicKey)) {
    auto curve_oid = algorithm_reader.read_expected(kTagOid);
    if (!curve_oid) return std::unexpected(curve_oid.error());
    Ec key;
    size_t point_size;
    if (is_oid(*curve_oid, kOidP256)) {
      key.curve = EcCurve::P256;
      point_size = 65;
    } else if (is_oid(*curve_oid, kOidP384)) {
      key.curve = EcCurve::P384;
      point_size = 97;
    } else {
      return std::nullopt;
    }
    if (key_bytes->size() != point_size) return std::nullopt;
    key.point.assign(key_bytes->begin(), key_bytes->end());
    return PublicKey{std::move(key)};
  }
  return std::nullopt;
}

std::expected<void, CertificateError> parse_extension(Certificate& certificate, std::span<const uint8_t> extn_id,
                                                      bool critical, std::span<const uint8_t> extn_value) {
  if (is_oid(extn_id, kOidKeyUsage)) return parse_key_usage(certificate, extn_value);
  if (is_oid(extn_id, kOidSubjectAltName)) return parse_subject_alt_name(certificate, extn_value);
  if (is_oid(extn_id, kOidBasicConstraints)) return parse_basic_constraints(certificate, extn_value);
  if (is_oid(extn_id, kOidNameConstraints)) return parse_name_constraints(certificate, extn_value, critical);
  if (is_oid(extn_id, kOidExtKeyUsage)) return parse_ext_key_usage(certificate, extn_value);
  if (critical && !is_ignorable_critical(extn_id)) certificate.unhandled_critical = true;
  return {};
}

std::expected<Certificate, CertificateError> parse_certificate(std::span<const uint8_t> der) {
  DerReader input(der);
  auto outer = input.read_any();
  if (!outer) return std::unexpected(outer.error());
  if (outer->tag != 0x30) return std::unexpected(der_error("unexpected tag"));
  if (auto end = expect_end(input); !end) return std::unexpected(end.error());

  DerReader reader(outer->contents);
  auto tbs = reader.read_any();
  if (!tbs) return std::unexpected(tbs.error());
  auto algorithm = reader.read_any();
  if (!algorithm) return std::unexpected(algorithm.error());
  auto signature = reader.read_expected(kTagBitString);
  if (!signature) return std::unexpected(signature.error());
  auto signature_bytes = whole_bytes_of_bit_string(*signature);
  if (!signature_bytes) return std::unexpected(signature_bytes.error());
  if (auto end = expect_end(reader); !end) return std::unexpected(end.error());

  Certificate cert;
  if (auto r = parse_tbs(cert, tbs->contents, algorithm->whole); !r) return std::unexpected(r.error());
  cert.der.assign(der.begin(), der.end());
  cert.tbs_start = outer->whole.size() - outer->contents.size();
  cert.tbs_end = cert.tbs_start + tbs->whole.size();
  cert.signature.assign(signature_bytes->begin(), signature_bytes->end());
  return cert;
}

}  // namespace moltravine::x509
