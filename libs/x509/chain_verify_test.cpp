/*
 * Exercises ChainVerifier, parse_ip_literal and dns_suffix_match against a set of certificates
 * that openssl generates once for the whole suite into a temporary directory. The Chains fixture
 * records a fixed "now" an hour after generation, and each check builds a fresh ChainVerifier
 * whose FixedValidityClock sits at that moment plus a whole number of days. Table-driven tests
 * cover the error each refusal must report, which key variant each accepted chain yields, the
 * validity bounds, server-name matching, the 16-certificate parse limit and the bound on path
 * search. A final matrix runs `openssl verify` on the same chains and requires the same
 * accept-or-refuse verdict.
 */
#include "x509/chain_verify.hpp"
#include "x509/internal/der_reader.hpp"
#include "x509/internal/path_search.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "support/certs.hpp"
#include "support/peer.hpp"

namespace moltravine::x509 {
namespace {

using namespace crypto;

using test::CertPlan;

// Builds the expected error from a kind and, where the verifier names one, its detail text; an
// omitted detail stays empty.
CertificateError error(CertificateErrorKind kind, std::string_view detail = {}) { return {kind, detail}; }

// The CA profile as extension lines for test::make_certs: a critical CA flag and keyCertSign, the
// two things the path search checks on every issuer.
const std::vector<std::string> kCa = {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"};

// A copy of kCa with one more extension line, so a single CA property can be changed without
// touching the shared profile.
std::vector<std::string> ca_with(std::string extra) {
  auto out = kCa;
  out.push_back(std::move(extra));
  return out;
}

// The leaf profile that passes every leaf check (CA:FALSE, digitalSignature, serverAuth) for the
// given subjectAltName; each leaf variant in plan() drops or changes one of these lines to provoke
// exactly one refusal.
std::vector<std::string> server(std::string san) {
  return {"basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature", "extendedKeyUsage=serverAuth",
          "subjectAltName=" + san};
}

// server() plus one extra line, used to add an unrecognised critical extension to a leaf that is
// otherwise acceptable.
std::vector<std::string> server_with(std::string san, std::string extra) {
  auto out = server(std::move(san));
  out.push_back(std::move(extra));
  return out;
}

// The main leaf's names: one exact DNS name, one wildcard, and IPv4 and IPv6 loopback, so the
// openssl matrix can check each match rule against the same certificate.
const std::string kNames = "DNS:a.example.com,DNS:*.wild.example.com,IP:127.0.0.1,IP:::1";

// Every certificate the tests below use; made once for the whole suite.
std::vector<CertPlan> plan() {
  // The fields of each row read as id, subject name, key kind, issuer id ("-" for self-signed),
  // lifetime in days, digest and extensions. "same:X" reuses X's key, which is how xa2 matches xa
  // in both name and key and how every loopN can issue every other. The "names" certificate lists
  // DNS entries that look like IP literals, so the name tests can show that a literal is never
  // compared with dNSName entries.
  return {
      {"root", "Root", "ec256", "-", 3650, "sha256", kCa},
      {"inter", "Inter", "ec256", "root", 365, "sha256", kCa},
      {"leaf", "Leaf", "ec256", "inter", 90, "sha256", server(kNames)},
      {"leaf_client", "Leaf client", "ec256", "inter", 90, "sha256",
       {"keyUsage=critical,digitalSignature", "extendedKeyUsage=clientAuth", "subjectAltName=DNS:a.example.com"}},
      {"leaf_kenc", "Leaf kenc", "ec256", "inter", 90, "sha256",
       {"keyUsage=critical,keyEncipherment", "extendedKeyUsage=serverAuth", "subjectAltName=DNS:a.example.com"}},
      {"leaf_noeku", "Leaf no EKU", "ec256", "inter", 90, "sha256",
       {"keyUsage=critical,digitalSignature", "subjectAltName=DNS:a.example.com"}},
      {"leaf_crit", "Leaf crit", "ec256", "inter", 90, "sha256",
       server_with("DNS:a.example.com", "1.2.3.4=critical,ASN1:NULL")},
      {"inter_b", "Inter B", "ec256", "inter", 365, "sha256", kCa},
      {"leaf_two", "Leaf two", "ec256", "inter_b", 90, "sha256", server("DNS:a.example.com")},
      {"unrelated", "Unrelated", "ec256", "-", 365, "sha256", kCa},
      // Path length: PL0 allows no further non-self-issued CA below it.
      {"pl0", "PL0", "ec256", "root", 365, "sha256",
       {"basicConstraints=critical,CA:TRUE,pathlen:0", "keyUsage=critical,keyCertSign"}},
      {"below_pl0", "Below PL0", "ec256", "pl0", 365, "sha256", kCa},
      {"leaf_deep", "Leaf deep", "ec256", "below_pl0", 90, "sha256", server("DNS:a.example.com")},
      {"pl0_rekeyed", "PL0", "ec256", "pl0", 365, "sha256", kCa},  // self-issued: same name, new key
      {"leaf_rekeyed", "Leaf rekeyed", "ec256", "pl0_rekeyed", 90, "sha256", server("DNS:a.example.com")},
      {"root_pl0", "Root PL0", "ec256", "-", 3650, "sha256",
       {"basicConstraints=critical,CA:TRUE,pathlen:0", "keyUsage=critical,keyCertSign"}},
      {"inter_rpl0", "Inter RPL0", "ec256", "root_pl0", 365, "sha256", kCa},
      {"leaf_rpl0", "Leaf RPL0", "ec256", "inter_rpl0", 90, "sha256", server("DNS:a.example.com")},
      // Name constraints.
      {"nc_inter", "NC permitted", "ec256", "root", 365, "sha256", ca_with("nameConstraints=critical,permitted;DNS:b.c")},
      {"nc_ok", "NC ok", "ec256", "nc_inter", 90, "sha256", server("DNS:a.b.c,DNS:b.c,DNS:*.b.c")},
      {"nc_bad", "NC bad", "ec256", "nc_inter", 90, "sha256", server("DNS:a.b.c,DNS:ab.c")},
      {"ex_inter", "NC excluded", "ec256", "root", 365, "sha256", ca_with("nameConstraints=critical,excluded;DNS:.b.c")},
      {"nc_ex", "NC ex", "ec256", "ex_inter", 90, "sha256", server("DNS:x.y,DNS:a.b.c")},
      {"nc_ex_parent", "NC ex parent", "ec256", "ex_inter", 90, "sha256", server("DNS:b.c")},
      // Another hierarchy nobody trusts.
      {"root2", "Root two", "ec256", "-", 3650, "sha256", kCa},
      {"inter2", "Inter", "ec256", "root2", 365, "sha256", kCa},
      {"leaf2", "Leaf", "ec256", "inter2", 90, "sha256", server("DNS:a.example.com")},
      {"self_leaf", "Self leaf", "ec256", "-", 90, "sha256", server("DNS:a.example.com")},
      {"self_leaf_kenc", "Self leaf kenc", "ec256", "-", 90, "sha256",
       {"keyUsage=critical,keyEncipherment", "subjectAltName=DNS:a.example.com"}},
      // Issuers that may not issue.
      {"not_ca", "Not CA", "ec256", "root", 365, "sha256", {"basicConstraints=critical,CA:FALSE"}},
      {"leaf_not_ca", "Leaf not CA", "ec256", "not_ca", 90, "sha256", server("DNS:a.example.com")},
      {"no_kcs", "No keyCertSign", "ec256", "root", 365, "sha256",
       {"basicConstraints=critical,CA:TRUE", "keyUsage=critical,digitalSignature"}},
      {"leaf_no_kcs", "Leaf no kcs", "ec256", "no_kcs", 90, "sha256", server("DNS:a.example.com")},
      {"eku_inter", "EKU inter", "ec256", "root", 365, "sha256", ca_with("extendedKeyUsage=clientAuth")},
      {"leaf_eku_inter", "Leaf EKU inter", "ec256", "eku_inter", 90, "sha256", server("DNS:a.example.com")},
      {"crit_inter", "Crit inter", "ec256", "root", 365, "sha256", ca_with("1.2.3.5=critical,ASN1:NULL")},
      {"leaf_crit_inter", "Leaf crit inter", "ec256", "crit_inter", 90, "sha256", server("DNS:a.example.com")},
      // Validity: an intermediate and a root that end before the leaf.
      {"short_inter", "Short inter", "ec256", "root", 10, "sha256", kCa},
      {"leaf_short_inter", "Leaf short inter", "ec256", "short_inter", 90, "sha256", server("DNS:a.example.com")},
      {"short_root", "Short root", "ec256", "-", 5, "sha256", kCa},
      {"sr_inter", "SR inter", "ec256", "short_root", 365, "sha256", kCa},
      {"leaf_short_root", "Leaf short root", "ec256", "sr_inter", 90, "sha256", server("DNS:a.example.com")},
      // Two intermediates that issue each other.
      {"xa", "XA", "ec256", "-", 365, "sha256", kCa},
      {"xb", "XB", "ec256", "xa", 365, "sha256", kCa},
      {"xa2", "XA", "same:xa", "xb", 365, "sha256", kCa},
      {"leaf_loop", "Leaf loop", "ec256", "xa2", 90, "sha256", server("DNS:a.example.com")},
      // Sixteen certificates of one name and one key: each can issue every other.
      {"loop0", "Loop", "ec256", "-", 365, "sha256", kCa},
      {"leaf_knot", "Leaf knot", "same:loop0", "loop0", 90, "sha256", server("DNS:a.example.com")},
      // Signature algorithms.
      {"root_rsa", "Root RSA", "rsa2048", "-", 3650, "sha256", kCa},
      {"leaf_rsa", "Leaf RSA", "same:root_rsa", "root_rsa", 90, "sha384", server("DNS:a.example.com")},
      {"root_pss", "Root PSS", "rsapss", "-", 3650, "sha256", kCa},
      {"leaf_pss", "Leaf PSS", "ec256", "root_pss", 90, "sha256", server("DNS:a.example.com")},
      {"root_384", "Root 384", "ec384", "-", 3650, "sha384", kCa},
      {"leaf_384", "Leaf 384", "ec384", "root_384", 90, "sha384", server("DNS:a.example.com")},
      {"root_ed", "Root Ed", "ed25519", "-", 3650, "sha256", kCa},
      {"leaf_ed", "Leaf Ed", "ed25519", "root_ed", 90, "sha256", server("DNS:a.example.com")},
      {"loop1", "Loop", "same:loop0", "-", 365, "sha256", kCa},
      {"loop2", "Loop", "same:loop0", "-", 365, "sha256", kCa},
      {"loop3", "Loop", "same:loop0", "-", 365, "sha256", kCa},
      {"loop4", "Loop", "same:loop0", "-", 365, "sha256", kCa},
      {"loop5", "Loop", "same:loop0", "-", 365, "sha256", kCa},
      {"loop6", "Loop", "same:loop0", "-", 365, "sha256", kCa},
      {"loop7", "Loop", "same:loop0", "-", 365, "sha256", kCa},
      {"loop8", "Loop", "same:loop0", "-", 365, "sha256", kCa},
      {"loop9", "Loop", "same:loop0", "-", 365, "sha256", kCa},
      {"loop10", "Loop", "same:loop0", "-", 365, "sha256", kCa},
      {"loop11", "Loop", "same:loop0", "-", 365, "sha256", kCa},
      {"loop12", "Loop", "same:loop0", "-", 365, "sha256", kCa},
      {"loop13", "Loop", "same:loop0", "-", 365, "sha256", kCa},
      {"loop14", "Loop", "same:loop0", "-", 365, "sha256", kCa},
      {"names", "Names", "ec256", "root", 90, "sha256",
       server("DNS:*.w.c,DNS:*.c,DNS:a*.d.e,DNS:EXACT.example,DNS:x.y.,DNS:127.0.0.3,DNS:127.000.0.1,"
              "IP:127.0.0.1,IP:::1")},
  };
}

// Seconds per day. Offsets are in days: the leaf lives 90 days from generation and "now" is
// generation plus an hour, so +89 is inside its validity, +91 is past notAfter, and -1 is before
// notBefore.
constexpr int64_t kDay = 86400;

class Chains : public ::testing::Test {
 protected:
  // Runs once before any Chains test. dir_ is allocated with new so it outlives every test until
  // TearDownTestSuite. made_ only records success here; SetUp turns a failure into an assertion in
  // each test.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    made_ = test::make_certs(dir_->path(), plan());
    // An hour after the certificates were made, so that none is too young.
    now_ = static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()) +
           3600;
  }
  static void TearDownTestSuite() { delete dir_; }
  // Fails every fixture test at once when generation failed, instead of letting each test fail
  // later on missing files.
  void SetUp() override { ASSERT_TRUE(made_) << "openssl could not make the test certificates"; }

  // The DER bytes that generation wrote for certificate `id`.
  static std::vector<uint8_t> der(const std::string& id) { return test::read_der(dir_->path(), id); }

  // Parses each id into the shared root list. A root that fails to parse is reported through
  // EXPECT_TRUE and then left out, so the test carries on with the roots that remain.
  static RootList roots(const std::vector<std::string>& ids) {
    auto list = std::make_shared<std::vector<Certificate>>();
    for (const auto& id : ids) {
      auto cert = parse_certificate(der(id));
      EXPECT_TRUE(cert) << id << ": " << cert.error().message();
      if (cert) list->push_back(std::move(*cert));
    }
    return list;
  }

  // A new verifier for every call, so each check gets its own clock. offset_days * kDay is signed;
  // adding it to the unsigned now_ wraps modulo 2^64, which still gives now_ minus that many
  // seconds for a negative offset.
  static std::expected<PublicKey, CertificateError> verify(const std::vector<std::string>& chain,
                                                           const std::vector<std::string>& root_ids,
                                                           std::string_view host, int64_t offset_days = 0) {
    // `ders` owns the bytes for the whole call, since the verifier receives only a span over them.
    std::vector<std::vector<uint8_t>> ders;
    for (const auto& id : chain) ders.push_back(der(id));
    ChainVerifier verifier(roots(root_ids), std::make_unique<FixedValidityClock>(now_ + offset_days * kDay));
    return verifier.verify_server_certificate(ders, host);
  }

  // Suite-wide state, written in SetUpTestSuite and read by every test: the directory holding the
  // certificates, whether generation succeeded, and the fixed "now".
  static test::TempDir* dir_;
  static bool made_;
  static uint64_t now_;
};

test::TempDir* Chains::dir_ = nullptr;
bool Chains::made_ = false;
uint64_t Chains::now_ = 0;

// One expected refusal: a label for failure messages, the chain in sending order, the trusted
// roots, the server name, the day offset, and the exact error including its detail.
struct Refusal {
  std::string_view what;
  std::vector<std::string> chain;
  std::vector<std::string> roots;
  std::string_view host;
  int64_t offset_days;
  CertificateError error;
};

// Several cases depend on the order of the checks. The self_leaf_kenc case trusts the leaf itself,
// so a path would succeed, yet it must fail on "leaf key usage" because that check comes before
// the path search. In "path too long", pl0 has pathlen 0 and below_pl0 is a second,
// non-self-issued CA beneath it. "root path length" shows that a root's own pathlen also counts.
// "excluded parent name" shows that excluding ".b.c" also excludes "b.c" itself.
TEST_F(Chains, RefusedWithTheirErrors) {
  using K = CertificateErrorKind;
  const Refusal cases[] = {
      {"expired leaf", {"leaf", "inter"}, {"root"}, "a.example.com", 91, error(K::Expired)},
      {"leaf not yet valid", {"leaf", "inter"}, {"root"}, "a.example.com", -1, error(K::Expired)},
      {"wrong host", {"leaf", "inter"}, {"root"}, "b.example.com", 0, error(K::HostName)},
      {"client-only leaf", {"leaf_client", "inter"}, {"root"}, "a.example.com", 0, error(K::NotServerAuth)},
      {"leaf key usage", {"leaf_kenc", "inter"}, {"root"}, "a.example.com", 0, error(K::Constraint, "leaf key usage")},
      {"path too long", {"leaf_deep", "below_pl0", "pl0"}, {"root"}, "a.example.com", 0,
       error(K::Constraint, "path length")},
      {"root path length", {"leaf_rpl0", "inter_rpl0"}, {"root_pl0"}, "a.example.com", 0,
       error(K::Constraint, "path length")},
      {"name not permitted", {"nc_bad", "nc_inter"}, {"root"}, "a.b.c", 0, error(K::Constraint, "name not permitted")},
      {"name excluded", {"nc_ex", "ex_inter"}, {"root"}, "x.y", 0, error(K::Constraint, "name excluded")},
      {"excluded parent name", {"nc_ex_parent", "ex_inter"}, {"root"}, "b.c", 0, error(K::Constraint, "name excluded")},
      {"unknown root", {"leaf2", "inter2"}, {"root"}, "a.example.com", 0, error(K::UntrustedRoot)},
      {"missing intermediate", {"leaf"}, {"root"}, "a.example.com", 0, error(K::UntrustedRoot)},
      {"self-signed leaf", {"self_leaf"}, {"root"}, "a.example.com", 0, error(K::UntrustedRoot)},
      {"self-signed leaf among roots without digitalSignature", {"self_leaf_kenc"}, {"self_leaf_kenc"}, "a.example.com",
       0, error(K::Constraint, "leaf key usage")},
      {"issuer not a CA", {"leaf_not_ca", "not_ca"}, {"root"}, "a.example.com", 0,
       error(K::Constraint, "issuer is not a CA")},
      {"issuer without keyCertSign", {"leaf_no_kcs", "no_kcs"}, {"root"}, "a.example.com", 0,
       error(K::Constraint, "issuer is not a CA")},
      {"issuer restricted to clients", {"leaf_eku_inter", "eku_inter"}, {"root"}, "a.example.com", 0,
       error(K::NotServerAuth)},
      {"critical extension on the leaf", {"leaf_crit", "inter"}, {"root"}, "a.example.com", 0,
       error(K::Unsupported, "critical extension")},
      {"critical extension on an intermediate", {"leaf_crit_inter", "crit_inter"}, {"root"}, "a.example.com", 0,
       error(K::Unsupported, "critical extension")},
      {"expired intermediate", {"leaf_short_inter", "short_inter"}, {"root"}, "a.example.com", 20, error(K::Expired)},
      {"intermediates issuing each other", {"leaf_loop", "xa2", "xb"}, {"root"}, "a.example.com", 0,
       error(K::UntrustedRoot)},
      {"empty chain", {}, {"root"}, "a.example.com", 0, error(K::UntrustedRoot)},
  };
  // ASSERT_FALSE ends the test at the first chain that is wrongly accepted, so r.error() is only
  // ever read from a refusal.
  for (const auto& c : cases) {
    auto r = verify(c.chain, c.roots, c.host, c.offset_days);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << r.error().message();
  }
}

// Chains that must verify, with the variant index of the key that comes back.
TEST_F(Chains, AcceptedAndTheLeafKeyReturned) {
  struct Accepted {
    std::string_view what;
    std::vector<std::string> chain;
    std::vector<std::string> roots;
    std::string_view host;
    int64_t offset_days;
    size_t key_index;  // PublicKey alternative: 0 Rsa, 1 Ec, 2 Ed25519
  };
  // The leaf must come first, but the certificates after it may be in any order, repeated, or
  // unrelated. pl0_rekeyed carries pl0's name, so it is self-issued and does not count against
  // pl0's pathlen 0. short_root expires after 5 days and is checked at +20, while sr_inter and the
  // leaf are still valid, so a root's own validity is expected not to matter. leaf_rsa is signed
  // with root_rsa's own key, so the chain is just the leaf.
  const Accepted cases[] = {
      {"leaf through one intermediate", {"leaf", "inter"}, {"root"}, "a.example.com", 0, 1},
      {"no extKeyUsage", {"leaf_noeku", "inter"}, {"root"}, "a.example.com", 0, 1},
      {"intermediates out of order with an unrelated one", {"leaf_two", "unrelated", "inter", "inter_b"}, {"root"},
       "a.example.com", 0, 1},
      {"leaf sent twice", {"leaf_two", "leaf_two", "inter_b", "inter"}, {"root"}, "a.example.com", 0, 1},
      {"self-issued certificate not counted", {"leaf_rekeyed", "pl0_rekeyed", "pl0"}, {"root"}, "a.example.com", 0, 1},
      {"names inside the permitted subtree", {"nc_ok", "nc_inter"}, {"root"}, "b.c", 0, 1},
      {"expired root still anchors", {"leaf_short_root", "sr_inter"}, {"short_root"}, "a.example.com", 20, 1},
      {"self-signed leaf that is a root", {"self_leaf"}, {"root", "self_leaf"}, "a.example.com", 0, 1},
      {"RSA PKCS#1 with SHA-384", {"leaf_rsa"}, {"root_rsa"}, "a.example.com", 0, 0},
      {"RSA-PSS", {"leaf_pss"}, {"root_pss"}, "a.example.com", 0, 1},
      {"ECDSA P-384", {"leaf_384"}, {"root_384"}, "a.example.com", 0, 1},
      {"Ed25519", {"leaf_ed"}, {"root_ed"}, "a.example.com", 0, 2},
      {"root chosen among several", {"leaf", "inter"}, {"root2", "root_ed", "root"}, "a.example.com", 0, 1},
  };
  // index() selects the PublicKey alternative, so this checks the kind of key returned, not its
  // value.
  for (const auto& c : cases) {
    auto r = verify(c.chain, c.roots, c.host, c.offset_days);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->index(), c.key_index) << c.what;
  }
  // The key returned is the leaf's own.
  auto key = verify({"leaf", "inter"}, {"root"}, "a.example.com");
  auto leaf = parse_certificate(der("leaf"));
  ASSERT_TRUE(key && leaf && leaf->public_key);
  EXPECT_EQ(std::get<Ec>(*key).point, std::get<Ec>(*leaf->public_key).point);
}

// Checks one second either side of each bound and each bound itself: notBefore and notAfter are
// both still valid, and the seconds just outside them are refused as Expired.
TEST_F(Chains, ValidityBoundsAreInclusive) {
  auto leaf = parse_certificate(der("leaf"));
  ASSERT_TRUE(leaf);
  const auto chain = std::vector<std::vector<uint8_t>>{der("leaf"), der("inter")};
  for (auto [at, ok] : {std::pair{leaf->not_before - 1, false}, {leaf->not_before, true}, {leaf->not_after, true},
                        {leaf->not_after + 1, false}}) {
    ChainVerifier verifier(roots({"root"}), std::make_unique<FixedValidityClock>(at));
    auto r = verifier.verify_server_certificate(chain, "a.example.com");
    EXPECT_EQ(r.has_value(), ok) << at;
    // `!r` guards the read of error() in case verification unexpectedly succeeded; the EXPECT
    // above has already reported that.
    if (!ok && !r) {
      EXPECT_EQ(r.error(), error(CertificateErrorKind::Expired));
    }
  }
}

TEST_F(Chains, ServerNames) {
  struct Case {
    std::string_view name;
    bool matches;
  };
  const Case cases[] = {
      {"a.w.c", true},         {"A.W.C.", true},          {"w.c", false},        {"x.a.w.c", false},
      {"*.w.c", true},  // the first label is whatever the client asked for, even "*"
      {".w.c", false},         {"a.c", false},  // "*.c": the remainder holds no dot
      {"ab.d.e", false},       {"a.d.e", false},          {"exact.example", true}, {"EXACT.EXAMPLE..", true},
      {"x.y", true},           {"x.y.", true},            {"127.0.0.1", true},   {"127.0.0.3", false},
      {"127.000.0.1", true},  // not an IPv4 literal, so compared with the DNS names
      {"::1", true},           {"[::1]", true},           {"[[::1]]", true},     {"0:0:0:0:0:0:0:1", true},
      {"::0.0.0.1", true},     {"::2", false},            {"", false},
  };
  for (const auto& c : cases) {
    auto r = verify({"names"}, {"root"}, c.name);
    if (c.matches) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      // A refused name must fail on the host check and not on some other check.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), error(CertificateErrorKind::HostName)) << c.name;
    }
  }
}

// Leaf, inter and 14 unrelated certificates make 16, the most that are parsed. The junk 17th is
// never parsed, so this chain verifies.
TEST_F(Chains, ChainLengthAndParseFailures) {
  std::vector<std::vector<uint8_t>> chain{der("leaf"), der("inter")};
  while (chain.size() < 16) chain.push_back(der("unrelated"));
  chain.push_back({0x01, 0x02});  // the 17th is never parsed
  ChainVerifier verifier(roots({"root"}), std::make_unique<FixedValidityClock>(now_));
  EXPECT_TRUE(verifier.verify_server_certificate(chain, "a.example.com"));

  // Index 15 is the 16th certificate, still inside the limit. Its two bytes give a length that
  // runs past the end of the data, so the parse fails with "truncated contents".
  chain[15] = {0x30, 0x03};
  auto r = verifier.verify_server_certificate(chain, "a.example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), der_error("truncated contents"));

  // The leaf is signed straight by a root, yet a broken second certificate still fails the chain.
  ChainVerifier rsa_verifier(roots({"root_rsa"}), std::make_unique<FixedValidityClock>(now_));
  // leaf_rsa needs no intermediate, yet the broken second certificate still refuses the chain,
  // because parsing comes before the path search.
  auto rsa = rsa_verifier.verify_server_certificate(std::vector<std::vector<uint8_t>>{der("leaf_rsa"), {0x05, 0x00}},
                                                    "a.example.com");
  ASSERT_FALSE(rsa);
  EXPECT_EQ(rsa.error(), der_error("unexpected tag"));

  // An empty leaf fails on its first byte, with "truncated tag".
  auto broken_leaf = verifier.verify_server_certificate(std::vector<std::vector<uint8_t>>{{}}, "a.example.com");
  ASSERT_FALSE(broken_leaf);
  EXPECT_EQ(broken_leaf.error(), der_error("truncated tag"));
}

// Fifteen intermediates that all issue each other give millions of orderings to a search without
// a bound; this one must end, refusing, after a bounded number of signature checks.
TEST_F(Chains, MutuallyIssuingIntermediatesEndTheSearch) {
  // Leaf plus loop0 to loop14 makes 16 certificates, all of them parsed, all with one name and one
  // key. With "root" trusted, no path exists and the signature-check budget must end the search
  // with UntrustedRoot.
  std::vector<std::string> chain{"leaf_knot"};
  for (int i = 0; i < 15; ++i) chain.push_back("loop" + std::to_string(i));
  auto r = verify(chain, {"root"}, "a.example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error(CertificateErrorKind::UntrustedRoot));
  // The same knot still verifies when its name is trusted.
  EXPECT_TRUE(verify(chain, {"loop3"}, "a.example.com"));
}

// An empty root list refuses an otherwise good chain with UntrustedRoot.
TEST_F(Chains, NoRootsAndNoClockSkewBeforeTheEpoch) {
  ChainVerifier verifier(std::make_shared<std::vector<Certificate>>(), std::make_unique<FixedValidityClock>(now_));
  auto r = verifier.verify_server_certificate(std::vector<std::vector<uint8_t>>{der("leaf"), der("inter")},
                                              "a.example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error(CertificateErrorKind::UntrustedRoot));

  // now_ was the system time plus 3600 at suite setup, so the wall clock must now lie between
  // those two values; the +2 allows for the two clocks truncating seconds differently.
  const uint64_t system_now = SystemValidityClock().unix_time_now();
  EXPECT_GE(system_now + 2, now_ - 3600);
  EXPECT_LE(system_now, now_);
}

// `openssl verify` with the server purpose and the host check must reach the same verdict on
// every chain of this matrix.
TEST_F(Chains, AgreesWithOpensslVerify) {
  // A row gives the chain in sending order, the trusted roots, the host, and the day offset
  // applied to both verifiers.
  struct Row {
    std::vector<std::string> chain;
    std::vector<std::string> roots;
    std::string host;
    int64_t offset_days;
  };
  const Row rows[] = {
      {{"leaf", "inter"}, {"root"}, "a.example.com", 0},
      {{"leaf", "inter"}, {"root"}, "b.example.com", 0},
      {{"leaf", "inter"}, {"root"}, "x.wild.example.com", 0},
      {{"leaf", "inter"}, {"root"}, "wild.example.com", 0},
      {{"leaf", "inter"}, {"root"}, "y.x.wild.example.com", 0},
      {{"leaf", "inter"}, {"root"}, "127.0.0.1", 0},
      {{"leaf", "inter"}, {"root"}, "127.0.0.2", 0},
      {{"leaf", "inter"}, {"root"}, "::1", 0},
      {{"leaf"}, {"root"}, "a.example.com", 0},
      {{"leaf", "inter"}, {"root2"}, "a.example.com", 0},
      {{"leaf", "inter"}, {"root"}, "a.example.com", 91},
      {{"leaf", "inter"}, {"root"}, "a.example.com", 89},
      {{"leaf", "inter"}, {"root"}, "a.example.com", -1},
      {{"leaf_client", "inter"}, {"root"}, "a.example.com", 0},
      {{"leaf_noeku", "inter"}, {"root"}, "a.example.com", 0},
      {{"leaf_crit", "inter"}, {"root"}, "a.example.com", 0},
      {{"leaf_two", "inter_b", "inter"}, {"root"}, "a.example.com", 0},
      {{"leaf_two", "inter", "unrelated", "inter_b"}, {"root"}, "a.example.com", 0},
      {{"leaf_two", "inter_b"}, {"root"}, "a.example.com", 0},
      {{"leaf_deep", "below_pl0", "pl0"}, {"root"}, "a.example.com", 0},
      {{"leaf_rekeyed", "pl0_rekeyed", "pl0"}, {"root"}, "a.example.com", 0},
      {{"leaf_rpl0", "inter_rpl0"}, {"root_pl0"}, "a.example.com", 0},
      {{"nc_ok", "nc_inter"}, {"root"}, "a.b.c", 0},
      {{"nc_bad", "nc_inter"}, {"root"}, "a.b.c", 0},
      {{"nc_ex", "ex_inter"}, {"root"}, "x.y", 0},
      {{"leaf2", "inter2"}, {"root2"}, "a.example.com", 0},
      {{"leaf2", "inter2"}, {"root"}, "a.example.com", 0},
      {{"self_leaf"}, {"root"}, "a.example.com", 0},
      {{"leaf_not_ca", "not_ca"}, {"root"}, "a.example.com", 0},
      {{"leaf_no_kcs", "no_kcs"}, {"root"}, "a.example.com", 0},
      {{"leaf_eku_inter", "eku_inter"}, {"root"}, "a.example.com", 0},
      {{"leaf_crit_inter", "crit_inter"}, {"root"}, "a.example.com", 0},
      {{"leaf_short_inter", "short_inter"}, {"root"}, "a.example.com", 20},
      {{"leaf_short_inter", "short_inter"}, {"root"}, "a.example.com", 5},
      {{"leaf_loop", "xa2", "xb"}, {"root"}, "a.example.com", 0},
      {{"leaf_rsa"}, {"root_rsa"}, "a.example.com", 0},
      {{"leaf_pss"}, {"root_pss"}, "a.example.com", 0},
      {{"leaf_384"}, {"root_384"}, "a.example.com", 0},
      {{"leaf_ed"}, {"root_ed"}, "a.example.com", 0},
      {{"leaf_ed"}, {"root_384"}, "a.example.com", 0},
  };
  // Every row's openssl run is written as a script first; the scripts then run four at a time.
  const auto dir = dir_->path();
  // For each row, the roots become the -CAfile bundle, the certificates after the leaf become the
  // -untrusted bundle, and the leaf is the certificate verified. -attime is the same instant our
  // verify uses, including the unsigned wrap for -1 days.
  const size_t count = std::size(rows);
  for (size_t i = 0; i < count; ++i) {
    const Row& row = rows[i];
    const std::string n = std::to_string(i);
    std::string roots_pem, untrusted_pem;
    for (const auto& id : row.roots) roots_pem += test::read_file(dir / (id + ".pem"));
    for (size_t k = 1; k < row.chain.size(); ++k) untrusted_pem += test::read_file(dir / (row.chain[k] + ".pem"));
    test::write_file(dir / ("matrix-roots-" + n + ".pem"), roots_pem);
    test::write_file(dir / ("matrix-untrusted-" + n + ".pem"), untrusted_pem);
    // Our own parser chooses between -verify_ip and -verify_hostname, so both verifiers see the
    // host as the same kind of name.
    const bool is_ip = parse_ip_literal(row.host).has_value();
    std::string command = "openssl verify -purpose sslserver -attime " +
                          std::to_string(now_ + static_cast<uint64_t>(row.offset_days * kDay)) + " -CAfile " +
                          test::shell_quote((dir / ("matrix-roots-" + n + ".pem")).string()) +
                          (is_ip ? " -verify_ip " : " -verify_hostname ") + test::shell_quote(row.host);
    // A chain with only the leaf has no untrusted bundle, so the option is left out.
    if (!untrusted_pem.empty())
      command += " -untrusted " + test::shell_quote((dir / ("matrix-untrusted-" + n + ".pem")).string());
    command += " " + test::shell_quote((dir / (row.chain[0] + ".pem")).string());
    const std::string out = test::shell_quote((dir / ("matrix-" + n + ".out")).string());
    // Each script sends all of openssl's output to a file and appends "status N" with openssl's
    // exit code. The script ends with echo, so its own exit status does not depend on the verdict.
    test::write_file(dir / ("matrix-" + n + ".sh"), command + " > " + out + " 2>&1; echo \"status $?\" >> " + out + "\n");
  }
  // xargs runs the scripts four at a time. Because each script ends with echo, a non-zero status
  // here means a script could not be run, not that a chain was refused.
  const auto run = test::run_peer("ls " + test::shell_quote(dir.string()) + "/matrix-*.sh | xargs -n 1 -P 4 sh");
  ASSERT_EQ(run.status, 0);

  int accepted = 0, refused = 0;
  for (size_t i = 0; i < count; ++i) {
    const Row& row = rows[i];
    std::string label;
    for (const auto& id : row.chain) label += id + " ";
    label += "@ " + row.host + " +" + std::to_string(row.offset_days) + "d";
    const std::string output = test::read_file(dir / ("matrix-" + std::to_string(i) + ".out"));
    // Acceptance needs both the ": OK" line and exit status 0. Any outcome other than that or
    // status 2, such as a malformed command, stops the test instead of counting as a refusal.
    const bool openssl_ok = output.find(": OK\n") != std::string::npos && output.ends_with("status 0\n");
    ASSERT_TRUE(openssl_ok || output.ends_with("status 2\n")) << label << ": " << output;

    // Only the verdict is compared; the reasons the two verifiers give for a refusal may differ.
    auto ours = verify(row.chain, row.roots, row.host, row.offset_days);
    EXPECT_EQ(ours.has_value(), openssl_ok)
        << label << "\nopenssl: " << output << "ours: " << (ours ? "OK" : ours.error().message());
    (openssl_ok ? accepted : refused)++;
  }
  // The matrix holds both verdicts in numbers.
  EXPECT_GE(accepted, 10);
  // Guards against a matrix that passes trivially because nearly every row gets the same verdict.
  EXPECT_GE(refused, 10);
}

// Strict parsing: no leading zeros, no empty or extra parts, and no zone suffix. "::" fills
// whatever groups are missing: four in "2001:DB8::ff00:42:8329", one in "1:2:3:4:5:6:7::". With
// eight groups already present, as in "1:2:3:4:5:6:7:8::", it is refused. A dotted IPv4 part is
// accepted only as the tail of IPv6 text, and uppercase hex is accepted.
TEST(IpLiterals, Octets) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<uint8_t>> octets;
  };
  using V = std::vector<uint8_t>;
  const V loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Case cases[] = {
      {"127.0.0.1", V{127, 0, 0, 1}},
      {"255.255.255.255", V{255, 255, 255, 255}},
      {"0.0.0.0", V{0, 0, 0, 0}},
      {"256.0.0.1", std::nullopt},
      {"127.000.0.1", std::nullopt},
      {"01.2.3.4", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1..3.4", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"::1", loopback6},
      {"[::1]", loopback6},
      {"0:0:0:0:0:0:0:1", loopback6},
      {"0000:0000:0000:0000:0000:0000:0000:0001", loopback6},
      {"::", V(16, 0)},
      {"2001:DB8::ff00:42:8329", V{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0x00, 0x00, 0x42, 0x83, 0x29}},
      {"::ffff:192.0.2.1", V{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
      {"1:2:3:4:5:6:7::", V{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4:5:6:7:8::", std::nullopt},
      {"1::2::3", std::nullopt},
      {":::", std::nullopt},
      {":1::", std::nullopt},
      {"12345::", std::nullopt},
      {"::1%eth0", std::nullopt},
      {"1.2.3.4::", std::nullopt},
      {"::ffff:1.2.3", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
      {"example.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ip_literal(c.text), c.octets) << c.text;
}

// Name-constraint suffix matching. A match must fall on a label boundary, so "ab.c" is outside
// "b.c". Leading dots on the constraint do not change the result, so "..b.c" behaves like "b.c"
// and still covers the name "b.c". An empty constraint matches only the empty name.
TEST(DnsSuffixMatch, Table) {
  struct Case {
    std::string_view name, constraint;
    bool match;
  };
  const Case cases[] = {
      {"b.c", "b.c", true},   {"a.b.c", "b.c", true},  {"ab.c", "b.c", false},  {"b.c", ".b.c", true},
      {"a.b.c", ".b.c", true}, {"c", "b.c", false},    {"a.b.c", "..b.c", true}, {"x.a.b.c", "a.b.c", true},
      {"b.c", "", false},      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(dns_suffix_match(c.name, c.constraint), c.match) << c.name << " / " << c.constraint;
}

}  // namespace
}  // namespace moltravine::x509
