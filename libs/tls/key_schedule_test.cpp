/*
 * Checks the TLS 1.3 key schedule helpers against fixed vectors. One test walks from the early
 * secret through the handshake and traffic secrets to record keys and the master secret. The other
 * checks that hkdf_expand_label is a plain hkdf_expand over a label structure built by hand.
 */
#include "tls/internal/key_schedule.hpp"

#include <gtest/gtest.h>

#include "support/peer.hpp"
#include "support/wycheproof.hpp"

namespace moltravine::tls::internal {
namespace {

using namespace crypto;
using test::from_hex;
using test::to_hex;

TEST(HkdfExpandLabel, Rfc8448SimpleHandshakeSecrets) {
  const auto empty_hash = sha256_of_empty();
  // No pre-shared key: an empty salt and 32 zero bytes give the early secret.
  auto early = hkdf_extract({}, std::vector<uint8_t>(32, 0));
  EXPECT_EQ(to_hex(early), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  // Each extract after the first is salted with a "derived" secret, expanded over the hash of an
  // empty transcript.
  auto derived = hkdf_expand_label(early, "derived", empty_hash, 32);
  EXPECT_EQ(to_hex(derived), "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
  auto handshake =
      hkdf_extract(derived, from_hex("8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d"));
  EXPECT_EQ(to_hex(handshake), "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac");
  auto hello_hash = from_hex("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");
  // Both traffic secrets take the same transcript hash and differ only in their label.
  auto client_hs = hkdf_expand_label(handshake, "c hs traffic", hello_hash, 32);
  auto server_hs = hkdf_expand_label(handshake, "s hs traffic", hello_hash, 32);
  EXPECT_EQ(to_hex(client_hs), "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(to_hex(server_hs), "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  // 16-byte keys and 12-byte IVs with an empty context, the sizes AES-128-GCM uses.
  EXPECT_EQ(to_hex(hkdf_expand_label(server_hs, "key", {}, 16)), "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(to_hex(hkdf_expand_label(server_hs, "iv", {}, 12)), "5d313eb2671276ee13000b30");
  EXPECT_EQ(to_hex(hkdf_expand_label(client_hs, "key", {}, 16)), "dbfaa693d1762c5b666af5d950258d01");
  EXPECT_EQ(to_hex(hkdf_expand_label(client_hs, "iv", {}, 12)), "5bd3c71b836e0b76bb73265f");
  auto master = hkdf_extract(hkdf_expand_label(handshake, "derived", empty_hash, 32), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(to_hex(master), "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919");
}

TEST(HkdfExpandLabel, BuildsTheLabelStructure) {
  // "key", empty context, 16 bytes: 00 10 | 09 | "tls13 key" | 00.
  auto secret = from_hex("0156d6dfddd44cb66065d89a7e246919");
  auto info = from_hex("001009746c733133206b657900");
  EXPECT_EQ(hkdf_expand_label(secret, "key", {}, 16), *hkdf_expand(secret, info, 16));
}

}  // namespace
}  // namespace moltravine::tls::internal
