/*
 * Tests trust store building. It checks that the fingerprint depends on which certificates are
 * present and in what order, and matches the documented SHA-256 framing. It also checks the
 * refusal texts for empty, unparseable and missing input, that unparseable system entries are
 * skipped one by one, and that a bundle file is read whole past a large prefix. Certificates come
 * from a freshly generated CA and leaf in a temporary directory. The last test loads the host's
 * real system roots.
 */
#include "net/trust_store.hpp"

#include <gtest/gtest.h>

#include "support/tls_peer.hpp"

namespace moltravine::net {
namespace {

// Returns the index-th PEM certificate block, from its BEGIN marker through its 25-character END
// marker, plus a newline. It returns an empty string when there are fewer blocks.
std::string pem_block(const std::string& pem, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i <= index; ++i) {
    // Later searches start one past the previous marker so that it is not found again.
    start = pem.find("-----BEGIN CERTIFICATE-----", i == 0 ? 0 : start + 1);
    if (start == std::string::npos) return {};
  }
  size_t end = pem.find("-----END CERTIFICATE-----", start);
  return pem.substr(start, end + 25 - start) + "\n";
}

TEST(TrustStore, FingerprintFollowsTheCertificatesAndTheirOrder) {
  test::TempDir dir;
  ASSERT_EQ(test::make_server_certificate(dir.path(), "-newkey ec -pkeyopt ec_paramgen_curve:P-256"), 0);
  std::string ca = pem_block(test::read_file(dir / "ca.pem"), 0);
  std::string leaf = pem_block(test::read_file(dir / "leaf.pem"), 0);
  auto both = add_pem_roots(ca + leaf);
  // Text outside the blocks is ignored, so the fingerprint matches `both`.
  auto again = add_pem_roots("text between blocks\n" + ca + leaf);
  auto swapped = add_pem_roots(leaf + ca);
  auto one = add_pem_roots(ca);
  ASSERT_TRUE(both && again && swapped && one);
  EXPECT_EQ(both->certificates->size(), 2u);
  EXPECT_EQ(both->fingerprint, again->fingerprint);
  EXPECT_NE(both->fingerprint, swapped->fingerprint);
  EXPECT_NE(both->fingerprint, one->fingerprint);
  // The fingerprint is SHA-256 over each DER with its length as 8 bytes big-endian in front.
  std::string der = test::run_peer("openssl x509 -outform DER -in " + test::shell_quote((dir / "ca.pem").string())).output;
  std::string framed(8, '\0');
  // The DER length, most significant byte first, as `build_trust_store` hashes it.
  for (int i = 0; i < 8; ++i) framed[i] = static_cast<char>(static_cast<uint64_t>(der.size()) >> (56 - 8 * i));
  auto want = crypto::sha256_digest(framed + der);
  ASSERT_TRUE(want);
  EXPECT_EQ(one->fingerprint, *want);
}

TEST(TrustStore, Refusals) {
  EXPECT_EQ(to_display_text(add_pem_roots("no blocks here").error()), "transport unavailable: trust store has no certificates");
  // A block whose content does not parse is dropped, which leaves no certificates.
  EXPECT_EQ(to_display_text(add_pem_roots("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").error()),
            "transport unavailable: trust store has no certificates");
  EXPECT_EQ(to_display_text(load_roots_from_bundle("/nonexistent/ca.crt").error()),
            "transport unavailable: trust store: cannot read /nonexistent/ca.crt: No such file or directory");
  test::TempDir dir;
  test::write_file(dir / "junk.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  // Through the file loader, the same empty result reads "no usable root certificates".
  EXPECT_EQ(to_display_text(load_roots_from_bundle((dir / "junk.crt").string()).error()),
            "transport unavailable: trust store: no usable root certificates");
}

// A certificate store's entries that do not parse (an empty encoding among them) are dropped
// one by one; a store with nothing usable is refused as a whole.
TEST(TrustStore, SystemStoreEntriesThatDoNotParseAreSkipped) {
  test::TempDir dir;
  ASSERT_EQ(test::make_server_certificate(dir.path(), "-newkey ec -pkeyopt ec_paramgen_curve:P-256"), 0);
  const std::string der = test::run_peer("openssl x509 -outform DER -in " + test::shell_quote((dir / "ca.pem").string())).output;
  ASSERT_FALSE(der.empty());
  const std::vector<uint8_t> good(der.begin(), der.end());
  const std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
  // Four DER entries, of which only `good` parses. The empty one and the truncated one are
  // dropped.
  auto store = trust_store_of_system_roots({"", {{}, cut, good, {0x30, 0x00}}});
  ASSERT_TRUE(store) << to_display_text(store.error());
  EXPECT_EQ(store->certificates->size(), 1u);
  // One certificate gives the same fingerprint whether it arrived as DER or as PEM.
  EXPECT_EQ(store->fingerprint, add_pem_roots(test::read_file(dir / "ca.pem"))->fingerprint);
  auto none = trust_store_of_system_roots({"", {{}, cut}});
  ASSERT_FALSE(none);
  EXPECT_EQ(to_display_text(none.error()), "transport unavailable: trust store: no usable root certificates");
}

// A root after more than 64 MiB of comment lines is read like any other.
TEST(TrustStore, BundleIsReadWhole) {
  test::TempDir dir;
  ASSERT_EQ(test::make_server_certificate(dir.path(), "-newkey ec -pkeyopt ec_paramgen_curve:P-256"), 0);
  std::string text;
  // Each comment line is 1024 bytes ("# ", 1021 '=' and a newline). The loop stops once the text
  // passes 64 MiB.
  const std::string comment = "# " + std::string(1021, '=') + "\n";
  while (text.size() <= (64u << 20)) text += comment;
  text += test::read_file(dir / "ca.pem");
  test::write_file(dir / "padded.pem", text);
  auto store = load_roots_from_bundle((dir / "padded.pem").string());
  ASSERT_TRUE(store) << to_display_text(store.error());
  EXPECT_EQ(store->fingerprint, add_pem_roots(test::read_file(dir / "ca.pem"))->fingerprint);
}

TEST(TrustStore, SystemBundleLoads) {
  auto system = load_system_roots();
  ASSERT_TRUE(system) << to_display_text(system.error());
  // Depends on the host having a populated system store.
  EXPECT_GT(system->certificates->size(), 50u);
}

}  // namespace
}  // namespace moltravine::net
