/*
 * Exercises the X.509 parsing layer from the bottom up: DER framing through DerReader, unsigned
 * INTEGER decoding, time text turned into seconds since 1970, then whole certificates passed to
 * parse_certificate. Most tests are tables of cases walked in a loop, and each case checks either
 * one exact CertificateError (kind plus reason text) or the decoded value. Certificates start from
 * a default CertSpec from the test DER builder, and one field at a time is swapped, so each
 * refusal case isolates a single malformed element. The last test pins the user-facing message and
 * debug text of each error kind.
 */
#include "x509/x509.hpp"
#include "x509/internal/der_reader.hpp"
#include "x509/internal/certificate_fields.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "x509/internal/test_der_builder.hpp"
#include "support/wycheproof.hpp"

namespace moltravine::x509 {
namespace {

using namespace crypto;

using test::bit_string;
using test::cat;
using test::CertSpec;
using test::Der;
using test::extension;
using test::integer;
using test::octets;
using test::oid;
using test::seq;
using test::text_bytes;
using test::tlv;
using test::utc_time;

// Each helper pairs an error kind with the reason text the parser is expected to report, so the
// strings passed in must match the parser's wording exactly for the comparisons to pass.
CertificateError der(std::string_view reason) { return {CertificateErrorKind::Der, reason}; }
CertificateError invalid(std::string_view what) { return {CertificateErrorKind::Invalid, what}; }
CertificateError unsupported(std::string_view what) { return {CertificateErrorKind::Unsupported, what}; }

// Used as the failure message in table loops, so a failing case shows its input bytes.
std::string hex(std::span<const uint8_t> bytes) { return test::to_hex(bytes); }

// One framing case: either the exact error expected, or success with the contents length of the
// single element read.
struct ReadCase {
  Der input;
  std::optional<CertificateError> error;  // nothing: one element read, `contents_size` long
  size_t contents_size = 0;
};

// The cases follow the reader's checks in order: tag, length form, minimal length, then whether
// the contents are all present. Low tag bits 11111 mean a multi-byte tag and are refused in any
// class (0x1F, 0xBF). Long lengths of up to four bytes pass the form check (0x84 only fails later,
// on contents), while 0x80 (indefinite), 0x85 and 0xFF are refused. A long form must be needed: 81
// 7F fits in one byte, and 82 00 FF fits in 81 FF.
TEST(DerReader, FramingTestsInOrder) {
  // 200 is above 127, so this contents length needs the long form 81 C8 built in the last case.
  const Der long_contents(200, 0x11);
  const ReadCase cases[] = {
      {{}, der("truncated tag")},
      {{0x1F, 0x01, 0x00}, der("multi-byte tags are unsupported")},
      {{0xBF, 0x81, 0x00}, der("multi-byte tags are unsupported")},
      {{0x30}, der("truncated length")},
      {{0x30, 0x80, 0x00, 0x00}, der("unsupported length")},  // indefinite form
      {{0x30, 0x85, 0x00, 0x00, 0x00, 0x01, 0x00}, der("unsupported length")},
      {{0x30, 0xFF}, der("unsupported length")},
      {{0x30, 0x82, 0x01}, der("truncated length")},
      {{0x30, 0x81, 0x7F}, der("non-minimal length")},
      {{0x30, 0x82, 0x00, 0xFF}, der("non-minimal length")},
      {{0x30, 0x81, 0x00}, der("non-minimal length")},
      {{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, der("truncated contents")},
      {{0x30, 0x03, 0x01, 0x02}, der("truncated contents")},
      {{0x30, 0x00}, std::nullopt, 0},
      {{0x04, 0x02, 0xAA, 0xBB, 0xCC}, std::nullopt, 2},  // bytes after the element stay unread
      {cat({{0x04, 0x81, 0xC8}, long_contents}), std::nullopt, 200},
  };
  for (const auto& c : cases) {
    DerReader reader(c.input);
    auto element = reader.read_any();
    if (c.error) {
      ASSERT_FALSE(element) << hex(c.input);
      EXPECT_EQ(element.error(), *c.error) << hex(c.input);
    } else {
      ASSERT_TRUE(element) << hex(c.input) << ": " << element.error().message();
      EXPECT_EQ(element->contents.size(), c.contents_size) << hex(c.input);
      // whole covers tag, length and contents; together with what remains it must account for
      // every input byte, e.g. 04 02 AA BB CC gives a 4-byte whole and 1 byte remaining.
      EXPECT_EQ(element->whole.size() + reader.remaining().size(), c.input.size()) << hex(c.input);
    }
  }
}

// read_sequence frames an element before it looks at the tag, so a wrong tag still consumes the
// element, and a framing fault is reported in place of a wrong tag.
TEST(DerReader, TagIsComparedAfterTheElementIsFramed) {
  const Der input{0x31, 0x00, 0x30, 0x01};
  DerReader reader(input);
  EXPECT_EQ(reader.read_sequence().error(), der("unexpected tag"));
  // The refused element was consumed; the next one is framed on its own.
  EXPECT_EQ(reader.read_sequence().error(), der("truncated contents"));

  // A SET with five contents bytes claimed and none present reports truncation, not the tag,
  // because framing runs first.
  const Der truncated{0x31, 0x05};
  DerReader second(truncated);
  EXPECT_EQ(second.read_sequence().error(), der("truncated contents"));
}

// read_optional returns an expected holding an optional: a different tag or end of input is
// success with nothing and leaves the element for the next read, while a matching tag whose
// framing fails is an error.
TEST(DerReader, OptionalElements) {
  const Der input{0xA0, 0x01, 0x05, 0xA1, 0x85};
  DerReader reader(input);
  auto absent = reader.read_optional(0xA3);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto present = reader.read_optional(0xA0);
  ASSERT_TRUE(present && *present);
  // The [0] element yields only its contents, the single byte 05.
  EXPECT_EQ(hex(**present), "05");
  // 0xA1 matches the requested tag, but its length byte 0x85 is refused, so the error comes from
  // framing.
  EXPECT_EQ(reader.read_optional(0xA1).error(), der("unsupported length"));

  // Reading from no input is absence, not a truncated tag.
  DerReader empty(std::span<const uint8_t>{});
  auto nothing = empty.read_optional(0x30);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

// read_unsigned_integer returns the magnitude without the sign padding: 00 80 gives 80, and zero
// gives empty bytes. A set top bit in the first byte is negative; a leading 00 is non-minimal
// unless the next byte has its top bit set, so 00 7F and 00 00 are both refused.
TEST(DerReader, UnsignedIntegers) {
  struct Case {
    Der input;
    std::optional<CertificateError> error;
    std::string magnitude;
  };
  const Case cases[] = {
      {{0x02, 0x01, 0x05}, std::nullopt, "05"},
      {{0x02, 0x02, 0x00, 0x80}, std::nullopt, "80"},
      {{0x02, 0x01, 0x00}, std::nullopt, ""},
      {{0x02, 0x00}, der("empty integer"), ""},
      {{0x02, 0x01, 0x80}, der("negative integer"), ""},
      {{0x02, 0x02, 0x00, 0x7F}, der("non-minimal integer"), ""},
      {{0x02, 0x02, 0x00, 0x00}, der("non-minimal integer"), ""},
      {{0x03, 0x01, 0x05}, der("unexpected tag"), ""},
  };
  for (const auto& c : cases) {
    DerReader reader(c.input);
    auto r = read_unsigned_integer(reader);
    if (c.error) {
      ASSERT_FALSE(r) << hex(c.input);
      EXPECT_EQ(r.error(), *c.error) << hex(c.input);
    } else {
      ASSERT_TRUE(r) << hex(c.input);
      EXPECT_EQ(hex(*r), c.magnitude) << hex(c.input);
    }
  }
}

// parse_time takes the tag (0x17 UTCTime, 0x18 GeneralizedTime) and the raw text and returns
// seconds since 1970-01-01 UTC. Two-digit years map into 1970..2049, so 50 and 69 are out of
// range. Out-of-range month, day, hour, minute or second fails as "time range", yet day 31 in a
// short month is accepted and carries into the next month, and second 60 carries into the next
// minute.
TEST(ParseTime, ValuesAndRefusals) {
  struct Case {
    uint8_t tag;
    std::string_view text;
    std::optional<uint64_t> seconds;
    std::string_view error;
  };
  // Refusal reasons form an order: bytes that are not digits or not UTF-8 give plain "time", wrong
  // length or tag for the text give "time format", a last character other than Z gives "time
  // zone", and bad field values give "time range".
  const Case cases[] = {
      {0x17, "700101000000Z", 0, ""},
      {0x17, "491231235959Z", 2524607999, ""},  // 2049-12-31 23:59:59
      {0x17, "000229120000Z", 951825600, ""},   // 2000 is a leap year
      {0x18, "21000301000000Z", 4107542400, ""},  // 2100 is not
      {0x18, "20250231000000Z", 1740960000, ""},  // 31 February carries to 3 March
      {0x18, "20240430235960Z", 1714521600, ""},  // second 60 is the next minute's first
      {0x18, "99991231235959Z", 253402300799, ""},
      {0x17, "500101000000Z", std::nullopt, "time range"},
      {0x17, "690101000000Z", std::nullopt, "time range"},
      {0x18, "19691231235959Z", std::nullopt, "time range"},
      {0x17, "251301000000Z", std::nullopt, "time range"},
      {0x17, "250100000000Z", std::nullopt, "time range"},
      {0x17, "250132000000Z", std::nullopt, "time range"},
      {0x17, "250101240000Z", std::nullopt, "time range"},
      {0x17, "250101006000Z", std::nullopt, "time range"},
      {0x17, "250101000061Z", std::nullopt, "time range"},
      {0x18, "20250101000000.5Z", std::nullopt, "time format"},
      {0x17, "2501010000Z", std::nullopt, "time format"},
      {0x17, "250101000000+0000", std::nullopt, "time format"},
      {0x18, "250101000000Z", std::nullopt, "time format"},  // UTCTime text under the other tag
      {0x17, "20250101000000Z", std::nullopt, "time format"},
      {0x13, "250101000000Z", std::nullopt, "time format"},
      {0x17, "250101000000z", std::nullopt, "time zone"},
      {0x17, "2501010000001", std::nullopt, "time zone"},
      {0x17, "2a0101000000Z", std::nullopt, "time"},
      {0x17, "25-101000000Z", std::nullopt, "time"},
      {0x18, "2025010100000 Z", std::nullopt, "time"},
      {0x17, "25010100000\xffZ", std::nullopt, "time"},  // not UTF-8: refused before the format
      {0x17, "\xff", std::nullopt, "time"},
  };
  for (const auto& c : cases) {
    auto r = parse_time(c.tag, text_bytes(c.text));
    if (c.seconds) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, *c.seconds) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      // Every refusal here is of kind Invalid; only the reason text tells range, format, zone and
      // plain time errors apart.
      EXPECT_EQ(r.error(), invalid(c.error)) << c.text;
    }
  }
}

// Each GeneralizedTime midnight from 1970 through 2100 must land exactly 86400 seconds after the
// previous day's, so a wrong month length or leap rule anywhere in the span shows up at the first
// day it shifts.
TEST(ParseTime, EveryDayAgreesWithTheCalendar) {
  // Walks 1970..2100 a day at a time with the civil rules written out the slow way.
  uint64_t expected = 0;
  for (int year = 1970; year <= 2100; ++year) {
    // Gregorian rule: 2000 divides by 400 and is leap, 2100 divides by 100 but not 400 and is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int lengths[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= lengths[month - 1]; ++day) {
        char text[40];
        // Midnight of each day, e.g. 20000229000000Z.
        std::snprintf(text, sizeof text, "%04d%02d%02d000000Z", year, month, day);
        auto r = parse_time(0x18, text_bytes(text));
        ASSERT_TRUE(r) << text;
        ASSERT_EQ(*r, expected) << text;
        expected += 86400;
      }
    }
  }
}

// ---- whole certificates

const Der kRsaModulus2048 = [] {
  // 256 bytes of 0xC3 make a 2048-bit value with the top bit set, so rsa_key_info must prefix 00;
  // the last byte 01 makes the modulus odd.
  Der m(256, 0xC3);
  m.back() = 0x01;
  return m;
}();

// Builds an RSA public key info with NULL parameters. A modulus whose first byte is 0x80 or more
// gets a leading 00 so its INTEGER reads as positive; the exponent is written exactly as given,
// which lets tests pass padded or out-of-range exponents.
Der rsa_key_info(const Der& modulus, const Der& exponent) {
  const Der positive = modulus[0] >= 0x80 ? cat({{0x00}, modulus}) : modulus;
  return seq({seq({oid("1.2.840.113549.1.1.1"), tlv(0x05, {})}),
              bit_string(seq({integer(positive), integer(exponent)}))});
}

// EC public key info naming the curve by OID. The point is a leading 04 followed by 0x22 filler,
// and point_size sets the length the parser checks against the curve (65 for P-256 and 97 for
// P-384 in the cases below).
Der ec_key_info(std::string_view curve, size_t point_size) {
  Der point(point_size, 0x22);
  point[0] = 0x04;
  return seq({seq({oid("1.2.840.10045.2.1"), oid(curve)}), bit_string(point)});
}

// RSASSA-PSS algorithm identifier: [0] hash, then an optional [1] MGF1 over mgf_hash, then an
// optional [2] salt length as a one-byte INTEGER. Leaving pieces out lets the tests check which
// parameter sets are recognised.
Der pss_params(std::string_view hash, std::string_view mgf_hash, std::optional<uint8_t> salt, bool with_mgf = true) {
  Der fields = tlv(0xA0, seq({oid(hash)}));
  if (with_mgf) fields = cat({fields, tlv(0xA1, seq({oid("1.2.840.113549.1.1.8"), seq({oid(mgf_hash)})}))});
  if (salt) fields = cat({fields, tlv(0xA2, integer({*salt}))});
  return seq({oid("1.2.840.113549.1.1.10"), tlv(0x30, fields)});
}

// A certificate made of `spec` with one change; both algorithm fields follow `algorithm`.
CertSpec with_algorithm(const Der& algorithm) {
  // Both fields get the same bytes, so the check that the inner and outer algorithms agree does
  // not fire and only the algorithm itself is under test.
  CertSpec spec;
  spec.inner_algorithm = spec.outer_algorithm = algorithm;
  return spec;
}

// Parses the default certificate with five extensions and checks each decoded field against what
// the spec wrote.
TEST(ParseCertificate, FieldsOfAWellFormedCertificate) {
  CertSpec spec;
  // Basic constraints with cA TRUE and path length 3, key usage, alternative names of several
  // types, extended usage listing client then server auth, and a critical subject key identifier
  // that must not count as unhandled.
  spec.extensions = {
      extension("2.5.29.19", true, seq({tlv(0x01, {0xFF}), integer({0x03})})),
      extension("2.5.29.15", true, tlv(0x03, {0x01, 0x86})),
      extension("2.5.29.17", false,
                seq({tlv(0x81, text_bytes("a@b.c")), tlv(0x82, text_bytes("WWW.Example.COM")),
                     tlv(0x86, text_bytes("https://x/")), tlv(0x87, {127, 0, 0, 1}), tlv(0x82, text_bytes("b.c"))})),
      extension("2.5.29.37", false, seq({oid("1.3.6.1.5.5.7.3.2"), oid("1.3.6.1.5.5.7.3.1")})),
      extension("2.5.29.14", true, octets({1, 2, 3})),
  };
  const Der bytes = spec.build();
  auto cert = parse_certificate(bytes);
  ASSERT_TRUE(cert) << cert.error().message();
  // The parsed certificate keeps the whole input, and tbs() is a view into it that starts at
  // tbs_start.
  EXPECT_EQ(cert->der, bytes);
  const Der tbs = spec.tbs();
  EXPECT_EQ(Der(cert->tbs().begin(), cert->tbs().end()), tbs);
  EXPECT_EQ(cert->tbs_start, 4u);  // 0x30 0x82 and two length bytes
  // The default spec's Ed25519 algorithm is reported together with kHashSha256.
  EXPECT_EQ(cert->signature_algorithm, (SignatureAlgorithm{SignatureKind::Ed25519Signature, kHashSha256}));
  EXPECT_EQ(cert->signature, Der(64, 0x5A));
  EXPECT_EQ(cert->issuer, test::name("issuer"));
  EXPECT_EQ(cert->subject, test::name("subject"));
  // 1735689600 is 2025-01-01 and 2051222400 is 2035-01-01, both at midnight UTC.
  EXPECT_EQ(cert->not_before, 1735689600u);
  EXPECT_EQ(cert->not_after, 2051222400u);
  ASSERT_TRUE(cert->public_key);
  EXPECT_EQ(std::get<Ed25519Key>(*cert->public_key).key, (std::array<uint8_t, 32>{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                                                    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                                                                    7, 7, 7, 7, 7, 7, 7, 7, 7, 7}));
  // Only the 0x82 dNSName entries are kept, lowercased and in their order; the 0x81 and 0x86
  // entries appear in neither list.
  EXPECT_EQ(cert->dns_names, (std::vector<std::string>{"www.example.com", "b.c"}));
  // The 0x87 iPAddress contents are kept as raw bytes.
  EXPECT_EQ(cert->ip_addresses, (std::vector<Der>{{127, 0, 0, 1}}));
  // Outer optional present means basic constraints say CA; the inner value is the path length, 3.
  EXPECT_EQ(cert->ca, std::optional<std::optional<uint32_t>>(3u));
  // BIT STRING 01 86 (one unused bit, then byte 0x86) lands in the high byte of a 16-bit value,
  // giving 0x8600.
  EXPECT_EQ(cert->key_usage, 0x8600);
  // Server auth is found although it is the second purpose listed.
  EXPECT_EQ(cert->server_auth, true);
  EXPECT_FALSE(cert->unhandled_critical);
}

// Each case builds a certificate with one defect and checks the exact error, so the expected error
// also shows which check is reached first.
TEST(ParseCertificate, RefusalsAndTheirErrors) {
  struct Case {
    std::string_view what;
    std::function<Der()> make;
    CertificateError error;
  };
  // Turns a CertSpec mutator into a generator that builds the default certificate with that
  // change.
  auto built = [](auto change) {
    return [change] {
      CertSpec spec;
      change(spec);
      return spec.build();
    };
  };
  // Signature BIT STRINGs must start with a zero unused-bits byte; an empty one is reported the
  // same way. Only version 3 (INTEGER 2) passes: a missing version is reported as v1, and 2
  // written with a padding zero is an unsupported version rather than a DER error.
  const Case cases[] = {
      {"one byte more", [] { return cat({CertSpec().build(), {0x00}}); }, der("trailing data")},
      {"one byte less",
       [] {
         Der d = CertSpec().build();
         // Dropping the last byte leaves the outer length claiming one byte more than is present.
         d.pop_back();
         return d;
       },
       der("truncated contents")},
      {"outer SET", [] { return tlv(0x31, {}); }, der("unexpected tag")},
      {"empty input", [] { return Der{}; }, der("truncated tag")},
      {"signature with unused bits", built([](CertSpec& s) { s.signature = tlv(0x03, {0x01, 0x00}); }),
       der("bit string with unused bits")},
      {"empty signature", built([](CertSpec& s) { s.signature = tlv(0x03, {}); }), der("bit string with unused bits")},
      {"signature as OCTET STRING", built([](CertSpec& s) { s.signature = tlv(0x04, {0x00}); }),
       der("unexpected tag")},
      {"element after the signature",
       [] {
         const CertSpec s;
         // An extra NULL inside the outer SEQUENCE, after the signature.
         return seq({s.tbs(), s.outer_algorithm, s.signature, tlv(0x05, {})});
       },
       der("trailing data")},
      {"no version", built([](CertSpec& s) { s.version.clear(); }), unsupported("v1 certificates")},
      {"version 1", built([](CertSpec& s) { s.version = tlv(0xA0, integer({0x00})); }),
       unsupported("certificate version")},
      {"version 2", built([](CertSpec& s) { s.version = tlv(0xA0, integer({0x01})); }),
       unsupported("certificate version")},
      {"version written in two bytes", built([](CertSpec& s) { s.version = tlv(0xA0, integer({0x00, 0x02})); }),
       unsupported("certificate version")},
      {"version not an INTEGER", built([](CertSpec& s) { s.version = tlv(0xA0, tlv(0x04, {0x02})); }),
       der("unexpected tag")},
      {"serial not an INTEGER", built([](CertSpec& s) { s.serial = tlv(0x04, {0x01}); }), der("unexpected tag")},
      {"NULL parameters only inside",
       built([](CertSpec& s) { s.inner_algorithm = seq({oid("1.3.101.112"), tlv(0x05, {})}); }),
       invalid("signature algorithms disagree")},
      {"validity not a SEQUENCE",
       built([](CertSpec& s) { s.validity = tlv(0x31, cat({utc_time("250101000000Z"), utc_time("350101000000Z")})); }),
       der("unexpected tag")},
      {"third validity time",
       built([](CertSpec& s) {
         // Validity must hold exactly two times.
         s.validity = seq({utc_time("250101000000Z"), utc_time("350101000000Z"), utc_time("350101000000Z")});
       }),
       der("trailing data")},
      {"bad notAfter",
       built([](CertSpec& s) { s.validity = seq({utc_time("250101000000Z"), utc_time("350101000000+0100")}); }),
       invalid("time format")},
      {"missing key info",
       built([](CertSpec& s) {
         // With both fields gone, the TBS runs out where the parser still expects an element.
         s.key_info.clear();
         s.subject.clear();
       }),
       der("truncated tag")},
      {"key info not a SEQUENCE", built([](CertSpec& s) { s.key_info = tlv(0x31, {}); }), der("unexpected tag")},
      {"key algorithm without OID", built([](CertSpec& s) { s.key_info = seq({seq({}), bit_string({})}); }),
       der("truncated tag")},
      {"key bit string with unused bits",
       built([](CertSpec& s) { s.key_info = seq({seq({oid("1.3.101.112")}), tlv(0x03, {0x04, 0x10})}); }),
       der("bit string with unused bits")},
      {"RSA modulus negative",
       built([](CertSpec& s) {
         // The modulus is written without its 00 prefix, so its top bit makes the INTEGER
         // negative.
         s.key_info = seq({seq({oid("1.2.840.113549.1.1.1")}),
                           bit_string(seq({integer(kRsaModulus2048), integer({0x01, 0x00, 0x01})}))});
       }),
       der("negative integer")},
      {"RSA exponent padded",
       built([](CertSpec& s) { s.key_info = rsa_key_info(kRsaModulus2048, {0x00, 0x03}); }),
       der("non-minimal integer")},
      {"EC key without curve",
       built([](CertSpec& s) { s.key_info = seq({seq({oid("1.2.840.10045.2.1")}), bit_string(Der(65, 4))}); }),
       der("truncated tag")},
      {"EC curve given as NULL",
       built([](CertSpec& s) {
         // The curve parameter must be an OID; NULL is refused by its tag.
         s.key_info = seq({seq({oid("1.2.840.10045.2.1"), tlv(0x05, {})}), bit_string(Der(65, 4))});
       }),
       der("unexpected tag")},
      {"algorithm not a SEQUENCE", [] { return with_algorithm(tlv(0x31, oid("1.3.101.112"))).build(); },
       der("unexpected tag")},
      {"algorithm without OID", [] { return with_algorithm(seq({tlv(0x05, {})})).build(); }, der("unexpected tag")},
      {"PSS without parameters", [] { return with_algorithm(seq({oid("1.2.840.113549.1.1.10")})).build(); },
       der("truncated tag")},
      {"PSS parameters as NULL",
       [] { return with_algorithm(seq({oid("1.2.840.113549.1.1.10"), tlv(0x05, {})})).build(); },
       der("unexpected tag")},
      {"PSS hash not a SEQUENCE",
       [] {
         // The PSS [0] field must wrap a SEQUENCE; here it wraps the OID directly.
         return with_algorithm(seq({oid("1.2.840.113549.1.1.10"), seq({tlv(0xA0, oid("2.16.840.1.101.3.4.2.1"))})}))
             .build();
       },
       der("unexpected tag")},
      {"unique identifier framing",
       built([](CertSpec& s) { s.after_key_info = {0x81, 0x05, 0x00}; }), der("truncated contents")},
      {"extensions not one SEQUENCE",
       built([](CertSpec& s) {
         // With tbs_tail cleared, this [3] holding two SEQUENCEs is all that follows the key info;
         // only one SEQUENCE may sit inside it.
         s.tbs_tail.clear();
         s.after_key_info = tlv(0xA3, cat({seq({}), seq({})}));
       }),
       der("trailing data")},
      {"extension without OID", built([](CertSpec& s) { s.extensions = {seq({octets({})})}; }), der("unexpected tag")},
      {"duplicate extension",
       built([](CertSpec& s) {
         // The same OID twice is refused even though the two values differ.
         s.extensions = {extension("1.2.3.4", false, {}), extension("1.2.3.4", false, {0x05, 0x00})};
       }),
       invalid("duplicate extension")},
      {"explicit FALSE",
       built([](CertSpec& s) { s.extensions = {seq({oid("2.5.29.15"), tlv(0x01, {0x00}), octets({})})}; }),
       invalid("extension criticality")},
      {"TRUE in two bytes",
       built([](CertSpec& s) { s.extensions = {seq({oid("1.2.3"), tlv(0x01, {0xFF, 0xFF}), octets({})})}; }),
       invalid("extension criticality")},
      {"extension value not OCTET STRING",
       built([](CertSpec& s) { s.extensions = {seq({oid("1.2.3"), tlv(0x03, {0x00})})}; }), der("unexpected tag")},
      {"extension with an extra element",
       built([](CertSpec& s) { s.extensions = {seq({oid("1.2.3"), octets({}), tlv(0x05, {})})}; }),
       der("trailing data")},
      {"key usage of one byte", built([](CertSpec& s) { s.extensions = {extension("2.5.29.15", false, tlv(0x03, {0x00}))}; }),
       invalid("key usage")},
      {"key usage of four bytes",
       built([](CertSpec& s) { s.extensions = {extension("2.5.29.15", false, tlv(0x03, {0x00, 0x80, 0x00, 0x00}))}; }),
       invalid("key usage")},
      {"key usage with 8 unused bits",
       built([](CertSpec& s) { s.extensions = {extension("2.5.29.15", false, tlv(0x03, {0x08, 0x80}))}; }),
       invalid("key usage")},
      {"key usage not a BIT STRING",
       built([](CertSpec& s) { s.extensions = {extension("2.5.29.15", false, octets({0x00, 0x80}))}; }),
       der("unexpected tag")},
      {"key usage followed by a byte",
       built([](CertSpec& s) { s.extensions = {extension("2.5.29.15", false, cat({tlv(0x03, {0x07, 0x80}), {0}}))}; }),
       der("trailing data")},
      {"dNSName above ASCII",
       built([](CertSpec& s) { s.extensions = {extension("2.5.29.17", false, seq({tlv(0x82, {'a', 0xC3, 0xA9})}))}; }),
       invalid("dNSName")},
      {"alternative name framing",
       built([](CertSpec& s) { s.extensions = {extension("2.5.29.17", false, seq({Der{0x82, 0x81, 0x01, 0x61}}))}; }),
       der("non-minimal length")},
      {"path length of three bytes",
       built([](CertSpec& s) {
         // INTEGER 01 00 00 is 65536, which is refused as a path length.
         s.extensions = {extension("2.5.29.19", true, seq({tlv(0x01, {0xFF}), integer({0x01, 0x00, 0x00})}))};
       }),
       invalid("path length")},
      {"negative path length",
       built([](CertSpec& s) { s.extensions = {extension("2.5.29.19", true, seq({tlv(0x01, {0xFF}), integer({0x80})}))}; }),
       invalid("path length")},
      {"path length tested without cA",
       built([](CertSpec& s) { s.extensions = {extension("2.5.29.19", true, seq({integer({0x01, 0x00, 0x00})}))}; }),
       invalid("path length")},
      {"name constraint not UTF-8",
       built([](CertSpec& s) {
         // The dNSName byte 0xFF in a permitted subtree is not valid UTF-8.
         s.extensions = {extension("2.5.29.30", true, seq({tlv(0xA0, seq({tlv(0x82, {0xFF})}))}))};
       }),
       invalid("name constraint")},
      {"empty subtree",
       built([](CertSpec& s) { s.extensions = {extension("2.5.29.30", true, seq({tlv(0xA0, seq({}))}))}; }),
       der("truncated tag")},
      {"subtree not a SEQUENCE",
       built([](CertSpec& s) {
         // [1] must hold subtree SEQUENCEs; a bare dNSName is refused by its tag.
         s.extensions = {extension("2.5.29.30", true, seq({tlv(0xA1, tlv(0x82, text_bytes("a")))}))};
       }),
       der("unexpected tag")},
      {"extended usage not an OID",
       built([](CertSpec& s) { s.extensions = {extension("2.5.29.37", false, seq({tlv(0x04, {})}))}; }),
       der("unexpected tag")},
      {"data after the extensions", built([](CertSpec& s) { s.tbs_tail = {0x05, 0x00}; }), der("trailing data")},
  };
  // ASSERT stops at the first case that parses, naming it in the message.
  for (const auto& c : cases) {
    const Der input = c.make();
    auto r = parse_certificate(input);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << r.error().message();
  }
}

// Recognised algorithms map to a kind and hash; unrecognised ones still parse, with
// signature_algorithm left default-constructed. PSS is recognised only when the [0] hash and MGF1
// hash match and the salt length equals the hash size (32, 48 or 64), so a missing salt, missing
// MGF, mixed hashes or an empty parameter SEQUENCE stay unrecognised.
TEST(ParseCertificate, SignatureAlgorithms) {
  struct Case {
    std::string_view what;
    Der algorithm;
    SignatureAlgorithm expected;
  };
  const SignatureAlgorithm unrecognised{};
  const Case cases[] = {
      {"sha256WithRSA", seq({oid("1.2.840.113549.1.1.11"), tlv(0x05, {})}), {SignatureKind::Pkcs1v15, kHashSha256}},
      {"sha384WithRSA", seq({oid("1.2.840.113549.1.1.12")}), {SignatureKind::Pkcs1v15, kHashSha384}},
      {"sha512WithRSA", seq({oid("1.2.840.113549.1.1.13")}), {SignatureKind::Pkcs1v15, kHashSha512}},
      {"sha1WithRSA", seq({oid("1.2.840.113549.1.1.5")}), unrecognised},
      {"ecdsa-with-SHA256", seq({oid("1.2.840.10045.4.3.2")}), {SignatureKind::Ecdsa, kHashSha256}},
      {"ecdsa-with-SHA384", seq({oid("1.2.840.10045.4.3.3")}), {SignatureKind::Ecdsa, kHashSha384}},
      {"ecdsa-with-SHA512", seq({oid("1.2.840.10045.4.3.4")}), {SignatureKind::Ecdsa, kHashSha512}},
      {"Ed448", seq({oid("1.3.101.113")}), unrecognised},
      {"PSS SHA-256", pss_params("2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.1", 32),
       {SignatureKind::Pss, kHashSha256}},
      {"PSS SHA-384", pss_params("2.16.840.1.101.3.4.2.2", "2.16.840.1.101.3.4.2.2", 48),
       {SignatureKind::Pss, kHashSha384}},
      {"PSS SHA-512", pss_params("2.16.840.1.101.3.4.2.3", "2.16.840.1.101.3.4.2.3", 64),
       {SignatureKind::Pss, kHashSha512}},
      {"PSS salt 20", pss_params("2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.1", 20), unrecognised},
      {"PSS no salt", pss_params("2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.1", std::nullopt), unrecognised},
      {"PSS no MGF", pss_params("2.16.840.1.101.3.4.2.1", "", 32, false), unrecognised},
      {"PSS MGF over another hash", pss_params("2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.2", 32), unrecognised},
      {"PSS SHA-1", pss_params("1.3.14.3.2.26", "1.3.14.3.2.26", 20), unrecognised},
      {"PSS default hash", seq({oid("1.2.840.113549.1.1.10"), seq({})}), unrecognised},
      // The same identifier with a padded arc (0x80 before 0x86) is a different byte string.
      {"overlong OID", seq({tlv(0x06, {0x2A, 0x80, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B})}), unrecognised},
  };
  for (const auto& c : cases) {
    // with_algorithm puts the same identifier in both places, so disagreement never masks the
    // result.
    auto r = parse_certificate(with_algorithm(c.algorithm).build());
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->signature_algorithm, c.expected) << c.what;
  }
}

// Unusable keys do not fail the parse; public_key is simply left empty. The cases set the limits:
// RSA moduli of 2048 to 8192 bits that are odd, odd exponents above 1 up to 2^32-1, uncompressed
// P-256 or P-384 points, and Ed25519 keys of exactly 32 bytes.
TEST(ParseCertificate, KeysKeptOrLeftOut) {
  // All-ones modulus of exactly `bits` bits: 2047 gives 256 bytes starting 0x7F, and 8193 gives
  // 1025 bytes starting 0x01.
  auto modulus_of_bits = [](size_t bits) {
    Der m((bits + 7) / 8, 0xFF);
    if (bits % 8) m[0] = static_cast<uint8_t>((1u << (bits % 8)) - 1);
    return m;
  };
  // Same 2048 bits, but the last byte 02 makes the modulus even.
  Der even = kRsaModulus2048;
  even.back() = 0x02;
  struct Case {
    std::string_view what;
    Der key_info;
    bool kept;
  };
  const Case cases[] = {
      {"RSA 2048", rsa_key_info(kRsaModulus2048, {0x01, 0x00, 0x01}), true},
      {"RSA 8192", rsa_key_info(modulus_of_bits(8192), {0x03}), true},
      {"RSA 1024", rsa_key_info(modulus_of_bits(1024), {0x01, 0x00, 0x01}), false},
      {"RSA 2047", rsa_key_info(modulus_of_bits(2047), {0x01, 0x00, 0x01}), false},
      {"RSA 8193", rsa_key_info(modulus_of_bits(8193), {0x01, 0x00, 0x01}), false},
      {"RSA even modulus", rsa_key_info(even, {0x01, 0x00, 0x01}), false},
      {"RSA exponent 1", rsa_key_info(kRsaModulus2048, {0x01}), false},
      {"RSA exponent 2^32+1", rsa_key_info(kRsaModulus2048, {0x01, 0x00, 0x00, 0x00, 0x01}), false},
      {"RSA exponent 2^32-1", rsa_key_info(kRsaModulus2048, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}), true},
      {"RSA even exponent", rsa_key_info(kRsaModulus2048, {0x01, 0x00, 0x00}), false},
      {"P-256", ec_key_info("1.2.840.10045.3.1.7", 65), true},
      {"P-256 compressed", ec_key_info("1.2.840.10045.3.1.7", 33), false},
      {"P-384", ec_key_info("1.3.132.0.34", 97), true},
      {"P-521", ec_key_info("1.3.132.0.35", 133), false},
      {"Ed25519 short", seq({seq({oid("1.3.101.112")}), bit_string(Der(31, 1))}), false},
      {"Ed448", seq({seq({oid("1.3.101.113")}), bit_string(Der(57, 1))}), false},
      {"DSA", seq({seq({oid("1.2.840.10040.4.1")}), bit_string(Der(32, 1))}), false},
  };
  for (const auto& c : cases) {
    CertSpec spec;
    spec.key_info = c.key_info;
    auto r = parse_certificate(spec.build());
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->public_key.has_value(), c.kept) << c.what;
  }

  CertSpec spec;
  spec.key_info = rsa_key_info(kRsaModulus2048, {0x01, 0x00, 0x01});
  auto rsa = parse_certificate(spec.build());
  ASSERT_TRUE(rsa && rsa->public_key);
  // The modulus is stored as 64-bit limbs: 2048 bits give 32 limbs, and limb 0 holds the least
  // significant eight bytes, seven C3 then 01.
  const auto& key = std::get<Rsa>(*rsa->public_key);
  EXPECT_EQ(key.modulus_bits, 2048u);
  EXPECT_EQ(key.modulus.size(), 32u);
  EXPECT_EQ(key.modulus[0], 0xC3C3C3C3C3C3C301u);
  EXPECT_EQ(key.exponent, std::vector<uint64_t>{65537});

  spec.key_info = ec_key_info("1.3.132.0.34", 97);
  auto ec = parse_certificate(spec.build());
  ASSERT_TRUE(ec && ec->public_key);
  // The P-384 point keeps its full 97 bytes, leading 04 included.
  EXPECT_EQ(std::get<Ec>(*ec->public_key).curve, EcCurve::P384);
  EXPECT_EQ(std::get<Ec>(*ec->public_key).point.size(), 97u);
}

TEST(ParseCertificate, ExtensionReadings) {
  // Builds the default spec with the given extensions and an extensions field present even when
  // the list is empty, then returns the parsed certificate, or a default one after recording the
  // failure.
  auto parse_with = [](std::vector<Der> extensions) {
    CertSpec spec;
    spec.extensions = std::move(extensions);
    spec.extensions_field = true;
    auto r = parse_certificate(spec.build());
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(Certificate{});
  };
  const Certificate none = parse_with({});
  // With no extensions, ca and key_usage are empty, and server_auth and unhandled_critical are
  // false.
  EXPECT_FALSE(none.ca || none.key_usage || none.server_auth || none.unhandled_critical);

  // INTEGER 00 80 is 128; the 00 is needed sign padding, not a non-minimal form.
  EXPECT_EQ(parse_with({extension("2.5.29.19", false, seq({tlv(0x01, {0xFF}), integer({0x00, 0x80})}))}).ca,
            std::optional<std::optional<uint32_t>>(128u));
  // cA without a path length: outer set, inner empty.
  EXPECT_EQ(parse_with({extension("2.5.29.19", false, seq({tlv(0x01, {0xFF})}))}).ca,
            std::optional<std::optional<uint32_t>>(std::optional<uint32_t>{}));
  // An empty INTEGER as path length reads as 0 here, unlike read_unsigned_integer, which refuses
  // it.
  EXPECT_EQ(parse_with({extension("2.5.29.19", false, seq({tlv(0x01, {0xFF}), tlv(0x02, {})}))}).ca,
            std::optional<std::optional<uint32_t>>(0u));
  // A BOOLEAN other than 0xFF reads as false; a path length then means nothing.
  EXPECT_FALSE(parse_with({extension("2.5.29.19", false, seq({tlv(0x01, {0x01}), integer({0x02})}))}).ca);
  // An empty basic constraints SEQUENCE leaves ca unset.
  EXPECT_FALSE(parse_with({extension("2.5.29.19", false, seq({}))}).ca);

  // 07 80 has seven unused bits and the first bit set, giving 0x8000; in 07 04 FF the two bytes go
  // high then low, and the low byte keeps all its bits despite the unused-bit count.
  EXPECT_EQ(parse_with({extension("2.5.29.15", false, tlv(0x03, {0x07, 0x80}))}).key_usage, 0x8000);
  EXPECT_EQ(parse_with({extension("2.5.29.15", false, tlv(0x03, {0x07, 0x04, 0xFF}))}).key_usage, 0x04FF);

  // Client auth alone is not server auth, the any-purpose OID 2.5.29.37.0 counts as server auth,
  // and an empty list does not.
  EXPECT_EQ(parse_with({extension("2.5.29.37", false, seq({oid("1.3.6.1.5.5.7.3.2")}))}).server_auth, false);
  EXPECT_EQ(parse_with({extension("2.5.29.37", false, seq({oid("2.5.29.37.0")}))}).server_auth, true);
  EXPECT_EQ(parse_with({extension("2.5.29.37", false, seq({}))}).server_auth, false);

  // Criticality of the other extensions.
  EXPECT_TRUE(parse_with({extension("2.5.29.36", true, seq({}))}).unhandled_critical);
  // Critical but unrecognised OIDs set unhandled_critical; the same OID marked non-critical does
  // not.
  EXPECT_FALSE(parse_with({extension("2.5.29.36", false, seq({}))}).unhandled_critical);
  // These OIDs are accepted as critical without being flagged, even with a one-byte value FF.
  for (std::string_view harmless : {"2.5.29.14", "2.5.29.35", "2.5.29.32", "2.5.29.31", "1.3.6.1.5.5.7.1.1",
                                    "1.3.6.1.4.1.11129.2.4.2"})
    EXPECT_FALSE(parse_with({extension(harmless, true, {0xFF})}).unhandled_critical) << harmless;
  // keyUsage written with a padded arc is not keyUsage.
  EXPECT_TRUE(parse_with({seq({tlv(0x06, {0x55, 0x80, 0x1D, 0x0F}), tlv(0x01, {0xFF}), octets({})})})
                  .unhandled_critical);

  // Name constraints.
  const Der directory = tlv(0xA4, test::name("x"));
  // Two permitted subtrees, the second carrying a [0] minimum field, and one excluded subtree; the
  // [0] written after the [1] is not read. Names are lowercased.
  const Certificate nc = parse_with({extension(
      "2.5.29.30", true,
      seq({tlv(0xA0, cat({seq({tlv(0x82, text_bytes("Example.COM"))}), seq({tlv(0x82, text_bytes(".b.c")), tlv(0x80, {0x01})})})),
           tlv(0xA1, seq({tlv(0x82, text_bytes("bad.example.com"))})), tlv(0xA0, seq({tlv(0x82, text_bytes("ignored"))}))}))});
  EXPECT_EQ(nc.permitted_dns, (std::vector<std::string>{"example.com", ".b.c"}));
  EXPECT_EQ(nc.excluded_dns, (std::vector<std::string>{"bad.example.com"}));
  EXPECT_FALSE(nc.unhandled_critical);
  // A directoryName is not handled as a constraint, so it sets unhandled_critical only in a
  // critical extension and only among the permitted subtrees.
  EXPECT_TRUE(parse_with({extension("2.5.29.30", true, seq({tlv(0xA0, seq({directory}))}))}).unhandled_critical);
  EXPECT_FALSE(parse_with({extension("2.5.29.30", false, seq({tlv(0xA0, seq({directory}))}))}).unhandled_critical);
  EXPECT_FALSE(parse_with({extension("2.5.29.30", true, seq({tlv(0xA1, seq({directory}))}))}).unhandled_critical);
  // A [1] before a [0] ends the reading: the [0] after it is not looked at.
  const Certificate reversed = parse_with({extension(
      "2.5.29.30", true,
      seq({tlv(0xA1, seq({tlv(0x82, text_bytes("x.y"))})), tlv(0xA0, seq({tlv(0x82, text_bytes("z.y"))}))}))});
  // Reading stops at the [1], so the [0] after it adds nothing to the permitted names.
  EXPECT_TRUE(reversed.permitted_dns.empty());
  EXPECT_EQ(reversed.excluded_dns, std::vector<std::string>{"x.y"});
}

// Each kind has a fixed prefix; kinds given a reason append it after a colon, and the rest are a
// sentence on their own. debug_text names the kind and quotes the reason in parentheses only when
// one is given.
TEST(CertificateError, MessagesAndDebugText) {
  EXPECT_EQ(der("trailing data").message(), "DER: trailing data");
  EXPECT_EQ(unsupported("v1 certificates").message(), "unsupported certificate feature: v1 certificates");
  EXPECT_EQ(invalid("time").message(), "invalid certificate: time");
  EXPECT_EQ((CertificateError{CertificateErrorKind::Expired, {}}).message(), "certificate is expired or not yet valid");
  EXPECT_EQ((CertificateError{CertificateErrorKind::HostName, {}}).message(),
            "certificate does not match the host name");
  EXPECT_EQ((CertificateError{CertificateErrorKind::UntrustedRoot, {}}).message(),
            "certificate chain does not reach a trusted root");
  EXPECT_EQ((CertificateError{CertificateErrorKind::NotServerAuth, {}}).message(),
            "certificate is not valid for server authentication");
  EXPECT_EQ((CertificateError{CertificateErrorKind::Constraint, "path length"}).message(),
            "certificate constraint violated: path length");
  EXPECT_EQ(der("unexpected tag").debug_text(), "CertificateError::Der(\"unexpected tag\")");
  EXPECT_EQ((CertificateError{CertificateErrorKind::Expired, {}}).debug_text(), "CertificateError::Expired");
}

}  // namespace
}  // namespace moltravine::x509
