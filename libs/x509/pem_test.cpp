#include <gtest/gtest.h>

#include <string>

#include "crypto/base64.hpp"
#include "x509/x509.hpp"
#include "x509/internal/test_der_builder.hpp"

namespace moltravine::x509 {
namespace {

using namespace crypto;

// Three distinct certificates, told apart by their subjects.
std::string body(std::string_view subject) {
  test::CertSpec spec;
  spec.subject = test::name(subject);
  return to_base64(spec.build());
}

std::string block(std::string_view subject, std::string_view between_lines = "\n") {
  const std::string b = body(subject);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b.size(); i += 64) {
    out += b.substr(i, 64);
    out += between_lines;
  }
  return out + "-----END CERTIFICATE-----\n";
}

std::vector<std::string> subjects_of(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& cert : read_pem_certificates(text)) {
    // The builder's Name holds one common name, whose length byte stands at offset 12.
    const auto& s = cert.subject;
    const uint8_t n = s[12];
    out.emplace_back(s.begin() + 13, s.begin() + 13 + n);
  }
  return out;
}

TEST(ReadPemCertificates, BlocksKeptAndDropped) {
  using List = std::vector<std::string>;
  const std::string single_line = "-----BEGIN CERTIFICATE-----" + body("one") + "-----END CERTIFICATE-----";
  const std::string empty_block = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  std::string with_headers = block("two");
  with_headers.insert(28, "Proc-Type: 4,ENCRYPTED\n\n");
  const std::string not_a_certificate =
      "-----BEGIN CERTIFICATE-----\n" + to_base64(std::string_view("hello")) + "\n-----END CERTIFICATE-----\n";
  // Unicode white space inside the body: NO-BREAK SPACE, IDEOGRAPHIC SPACE, LINE SEPARATOR, NEL.
  const std::string b = body("wide");
  const std::string wide = "-----BEGIN CERTIFICATE-----\xC2\xA0" + b.substr(0, 10) + "\xE3\x80\x80" + b.substr(10, 10) +
                           "\xE2\x80\xA8" + b.substr(20, 10) + "\xC2\x85" + b.substr(30) + "-----END CERTIFICATE-----";
  // A character that is not White_Space (ZERO WIDTH SPACE) spoils the block.
  const std::string zero_width = "-----BEGIN CERTIFICATE-----" + b.substr(0, 10) + "\xE2\x80\x8B" + b.substr(10) +
                                 "-----END CERTIFICATE-----";

  struct Case {
    std::string_view what;
    std::string text;
    List subjects;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"no markers", "just some text\n", {}},
      {"three blocks", block("one") + block("two") + block("three"), {"one", "two", "three"}},
      {"comments, title and a key between blocks",
       "# bundle title\n" + block("one") + "comment line\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
           block("two"),
       {"one", "two"}},
      {"CRLF line ends", block("one", "\r\n"), {"one"}},
      {"long lines", block("one", ""), {"one"}},
      {"all on one line", single_line, {"one"}},
      {"markers inside a line", "x" + single_line + "y" + single_line, {"one", "one"}},
      {"encapsulation headers", with_headers + block("three"), {"three"}},
      {"empty block", empty_block + block("one"), {"one"}},
      {"decodes to a non-certificate", not_a_certificate + block("two"), {"two"}},
      {"BEGIN inside a block", "-----BEGIN CERTIFICATE-----\n" + block("one") + block("two"), {"two"}},
      {"BEGIN without END", block("one") + "-----BEGIN CERTIFICATE-----\n" + body("two"), {"one"}},
      {"other labels",
       "-----BEGIN TRUSTED CERTIFICATE-----\n" + body("one") + "\n-----END TRUSTED CERTIFICATE-----\n" +
           "-----BEGIN X509 CERTIFICATE-----\n" + body("two") + "\n-----END X509 CERTIFICATE-----\n",
       {}},
      {"lower-case markers", "-----begin certificate-----\n" + body("one") + "\n-----end certificate-----\n", {}},
      {"unicode white space", wide, {"wide"}},
      {"zero-width space", zero_width + block("one"), {"one"}},
  };
  for (const auto& c : cases) EXPECT_EQ(subjects_of(c.text), c.subjects) << c.what;
}

TEST(ReadPemCertificates, KeepsTheWholeCertificate) {
  test::CertSpec spec;
  spec.subject = test::name("x");
  const auto certs = read_pem_certificates(block("x"));
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].der, spec.build());
}

}  // namespace
}  // namespace moltravine::x509
