/*
 * Loads every ".limbo.json" case from the shared test data, each giving a peer certificate,
 * untrusted intermediates, trusted roots, an expected peer name and a validation time. The first
 * test verifies each chain through ChainVerifier at that time. It then requires the same chain to
 * fail with HostName for another name and with Expired ten years later. The second test prints the
 * validity times, key kind, basicConstraints and dNSNames of every certificate, and requires the
 * text to equal what Python's cryptography package prints for the same files. Both depend on
 * load_cases sorting by file name, matching the script's sorted glob.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "x509/chain_verify.hpp"
#include "x509/internal/certificate_fields.hpp"
#include "x509/x509.hpp"
#include "json/json.hpp"
#include "support/peer.hpp"

namespace moltravine::x509 {
namespace {

using namespace crypto;

namespace fs = std::filesystem;

// `leaf` is a vector so that a file with a number of peer certificates other than one still loads;
// the first test asserts exactly one.
struct LimboCase {
  std::string file;
  std::string peer_name;
  uint64_t validation_time = 0;
  std::vector<Certificate> leaf, intermediates, roots;  // in the order of the file
};

// Each JSON string should hold one PEM block; a different count is only a nonfatal failure, and
// whatever parsed is kept in file order.
std::vector<Certificate> certificates_of(const json::JsonValue& list) {
  std::vector<Certificate> out;
  for (const auto& pem : list.as_array()) {
    auto certs = read_pem_certificates(pem.as_string());
    EXPECT_EQ(certs.size(), 1u);
    for (auto& c : certs) out.push_back(std::move(c));
  }
  return out;
}

// "2026-02-02T08:36:39+00:00" as Unix seconds.
uint64_t iso_time(std::string text) {
  EXPECT_TRUE(text.ends_with("+00:00")) << text;
  std::string digits;
  for (char c : text.substr(0, 19))
    if (c >= '0' && c <= '9') digits.push_back(c);
  auto t = parse_time(0x18, std::span(reinterpret_cast<const uint8_t*>((digits + "Z").data()), 15));
  EXPECT_TRUE(t) << text;
  return t.value_or(0);
}

// Files that are not valid JSON are reported and skipped, so the count check in the first test
// catches them.
std::vector<LimboCase> load_cases() {
  std::vector<LimboCase> cases;
  const fs::path dir = fs::path(test::shared_dir()) / "testdata" / "x509-limbo-online";
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.path().string().ends_with(".limbo.json")) continue;
    auto value = json::parse_json(test::read_file(entry.path()), json::default_json_limits());
    EXPECT_TRUE(value) << entry.path();
    if (!value) continue;
    LimboCase c;
    c.file = entry.path().filename().string();
    c.peer_name = json::json_get(*json::json_get(*value, "expected_peer_name"), "value")->as_string();
    c.validation_time = iso_time(json::json_get(*value, "validation_time")->as_string());
    auto leaf = read_pem_certificates(json::json_get(*value, "peer_certificate")->as_string());
    EXPECT_EQ(leaf.size(), 1u) << c.file;
    c.leaf = std::move(leaf);
    c.intermediates = certificates_of(*json::json_get(*value, "untrusted_intermediates"));
    c.roots = certificates_of(*json::json_get(*value, "trusted_certs"));
    cases.push_back(std::move(c));
  }
  // directory_iterator gives no fixed order; sorting makes both tests and the Python output agree
  // line for line.
  std::ranges::sort(cases, {}, &LimboCase::file);
  return cases;
}

TEST(LimboOnline, RealChainsVerifyAtTheirValidationTimes) {
  const auto cases = load_cases();
  // The directory must hold exactly 14 cases.
  ASSERT_EQ(cases.size(), 14u);
  for (const auto& c : cases) {
    ASSERT_EQ(c.leaf.size(), 1u) << c.file;
    // The chain is the leaf first, then the intermediates in file order, as DER.
    std::vector<std::vector<uint8_t>> chain{c.leaf[0].der};
    for (const auto& i : c.intermediates) chain.push_back(i.der);
    ChainVerifier verifier(std::make_shared<std::vector<Certificate>>(c.roots),
                           std::make_unique<FixedValidityClock>(c.validation_time));
    auto key = verifier.verify_server_certificate(chain, c.peer_name);
    EXPECT_TRUE(key) << c.file << ": " << key.error().message();

    // The same chain is refused for another name, and ten years later.
    auto other_name = verifier.verify_server_certificate(chain, "example.invalid");
    ASSERT_FALSE(other_name) << c.file;
    EXPECT_EQ(other_name.error().kind, CertificateErrorKind::HostName) << c.file;
    ChainVerifier later(std::make_shared<std::vector<Certificate>>(c.roots),
                        std::make_unique<FixedValidityClock>(c.validation_time + 3650 * 86400));
    auto expired = later.verify_server_certificate(chain, c.peer_name);
    ASSERT_FALSE(expired) << c.file;
    EXPECT_EQ(expired.error().kind, CertificateErrorKind::Expired) << c.file;
  }
}

// Python's cryptography package reads every certificate of the files too; the fields both read
// must agree.
TEST(LimboOnline, FieldsAgreeWithAnIndependentParser) {
  // For each file, prints one line per certificate: peer, then intermediates, then roots, the same
  // order as the loop below.
  const char* script = R"PY(
import calendar, glob, json, sys
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import rsa, ec, ed25519
for path in sorted(glob.glob(sys.argv[1] + "/*.limbo.json")):
    d = json.load(open(path))
    for pem in [d["peer_certificate"]] + d["untrusted_intermediates"] + d["trusted_certs"]:
        c = x509.load_pem_x509_certificate(pem.encode())
        key = c.public_key()
        if isinstance(key, rsa.RSAPublicKey): kind = "rsa%d" % key.key_size
        elif isinstance(key, ec.EllipticCurvePublicKey): kind = key.curve.name
        elif isinstance(key, ed25519.Ed25519PublicKey): kind = "ed25519"
        else: kind = "other"
        try:
            bc = c.extensions.get_extension_for_class(x509.BasicConstraints).value
            ca = ("ca" + ("" if bc.path_length is None else str(bc.path_length))) if bc.ca else "-"
        except x509.ExtensionNotFound:
            ca = "-"
        try:
            names = c.extensions.get_extension_for_class(x509.SubjectAlternativeName).value.get_values_for_type(x509.DNSName)
        except x509.ExtensionNotFound:
            names = []
        print(calendar.timegm(c.not_valid_before.utctimetuple()), calendar.timegm(c.not_valid_after.utctimetuple()), kind, ca,
              ",".join(n.lower() for n in names))
)PY";
  const fs::path dir = fs::path(test::shared_dir()) / "testdata" / "x509-limbo-online";
  const auto peer = test::run_peer(std::string(test::python()) + " -c " + test::shell_quote(script) + " " +
                                   test::shell_quote(dir.string()));
  ASSERT_EQ(peer.status, 0);

  std::ostringstream ours;
  for (const auto& c : load_cases()) {
    std::vector<const Certificate*> all;
    for (const auto& list : {&c.leaf, &c.intermediates, &c.roots})
      for (const auto& cert : *list) all.push_back(&cert);
    for (const Certificate* cert : all) {
      std::string kind = "none";
      if (cert->public_key) {
        // Kind names must match the script's: "rsa" plus the modulus bits, and a curve name, where
        // any curve other than P256 is printed as secp384r1.
        if (const auto* r = std::get_if<Rsa>(&*cert->public_key)) kind = "rsa" + std::to_string(r->modulus_bits);
        if (const auto* e = std::get_if<Ec>(&*cert->public_key))
          kind = e->curve == EcCurve::P256 ? "secp256r1" : "secp384r1";
        if (std::holds_alternative<Ed25519Key>(*cert->public_key)) kind = "ed25519";
      }
      std::string ca = "-";
      // Gives "ca" for cA without a path length, "ca2" for pathLenConstraint 2, and "-" for no CA,
      // as the script does.
      if (cert->ca) ca = "ca" + (*cert->ca ? std::to_string(**cert->ca) : std::string());
      std::string names;
      // dns_names are already A-Z lowered, matching the script's lower().
      for (const auto& n : cert->dns_names) names += (names.empty() ? "" : ",") + n;
      ours << cert->not_before << " " << cert->not_after << " " << kind << " " << ca << " " << names << "\n";
    }
  }
  // The whole text is compared at once, so any differing field fails the test and shows both
  // outputs.
  EXPECT_EQ(ours.str(), peer.output);
}

}  // namespace
}  // namespace moltravine::x509
