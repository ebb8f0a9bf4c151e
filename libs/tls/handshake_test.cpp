/*
 * Exercises the TLS 1.3 client handshake: its key schedule against the RFC 8448 vectors, and its
 * handling of good and malformed server messages. Each test starts a client with start_handshake.
 * It drains what the client sent with take_outgoing and feeds server bytes through tls_receive. A
 * ScriptedServer plays the peer: it builds and seals the server flight, keeps its own transcript,
 * and opens what the client sends. state_of exposes the client's internal state, so tests can
 * check secrets, transcript hashes and state after each step. Failures are checked by their exact
 * error text and by the alert record that goes back out.
 */
#include <gtest/gtest.h>

#include <functional>

#include "crypto/ec.hpp"
#include "tls/tls.hpp"
#include "tls/internal/test_peer.hpp"

namespace moltravine::tls {
namespace {

using namespace crypto;
using namespace internal;
using x509::CertificateError;
using x509::CertificateErrorKind;

using testing::bytes_of;
using testing::concat;
using testing::connected_pair;
using testing::hex;
using testing::ScriptedServer;
using testing::u16_bytes;

// Collapses a result into one string, so a single EXPECT_EQ compares the exact error message and
// prints it when the test fails.
std::string error_text(const std::expected<void, TlsError>& r) { return r ? "success" : tls_error_message(r.error()); }

// Copies a span, such as the std::array returned by hkdf_extract or x25519, into a vector so it
// compares equal to the vectors made by hex().
std::vector<uint8_t> vec(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// ---- RFC 8448 -------------------------------------------------------------------------------

// Section 3, "Simple 1-RTT Handshake".
const auto kClientRandom = hex("cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7");
const auto kClientPrivate = hex("49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005");
const auto kClientPublic = hex("99381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c");
const auto kClientHello = hex(
    "010000c00303cb34ecb1e78163ba1c38c6dacb196a6dffa21a8d9912ec18a2ef6283024dece7000006130113031302010000910000000b"
    "0009000006736572766572ff01000100000a00140012001d0017001800190100010101020103010400230000003300260024001d0020"
    "99381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c002b0003020304000d0020001e040305030603020308"
    "040805080604010501060102010402050206020202002d00020101001c00024001");
const auto kServerHello = hex(
    "020000560303a6af06a4121860dc5e6e60249cd34c95930c8ac5cb1434dac155772ed3e2692800130100002e00330024001d0020c98288"
    "76112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f002b00020304");
const auto kEncryptedExtensions =
    hex("080000240022000a00140012001d00170018001901000101010201030104001c0002400100000000");
const auto kEarlySecret = hex("33ab8fdebe2bde2377d006321373a2e8941cd3ed2b2017eee1d84434338dfa86");
const auto kDerivedSecret = hex("6f2cff1269cdcfe8b6f36d5e1f6f04d775e2b218d78de32e7e4bff857618b673");
const auto kSharedSecret = hex("8bd9d4e44b70e354a3942f8208004029a4efab25ea5b33ea3e6e0fd2087652f8");
const auto kHandshakeSecret = hex("1dc5e52bcb060486164940bdc47d66a9be4c19b60d299f366ce82b5904c87aca");
const auto kHelloHash = hex("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");
const auto kClientHsTraffic = hex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
const auto kServerHsTraffic = hex("b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
const auto kServerHsKey = hex("3fce516009c21727d0f2e4e86ee403bc");
const auto kServerHsIv = hex("5d313eb2671276ee13000b30");
const auto kClientHsKey = hex("dbfaa693d1762c5b666af5d950258d01");
const auto kClientHsIv = hex("5bd3c71b836e0b76bb73265f");
const auto kMasterSecret = hex("18db1a5f662e4b5596f1c8aa5c2255d93cab033c884b66108ec42da368962069");
const auto kClientFinishedKey = hex("b80ad01015fb2f0bd65ff7d4da5d6bf83f84821d1f87fdc7d3c75b5a7b42d9c4");
const auto kClientVerifyData = hex("a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61");
const auto kClientFinishedRecord = hex(
    "170303003575ec4dc238cce60b298044a71e219c56cc77b0517fe9b93c7a4bfc44d87f38f80338ac98fc46deb384bd1caeacab6867d726c4"
    "0546");
const auto kServerApTraffic = hex("a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");
const auto kServerApKey = hex("9f02283b6c9c07efc26bb9f2ac92e356");
const auto kServerApIv = hex("cf782b88dd83549aadf1e984");

// The transcript hash through the server Finished, and the application secrets derived from it.
const auto kApplicationHash = hex("9608102a0f1ccc6db6250b7b7e417b1a000eaada3daae4777a7686c9ff83df13");
const auto kClientApTraffic = hex("9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5");

// Section 5, "HelloRetryRequest": the application secrets after the retried handshake.
const auto kRetryMasterSecret = hex("11396e9b36a1a067c4161b6698716e9e1993594f7d3097bb07c1ba56819d494e");
const auto kRetryApplicationHash = hex("50f63cbf36b0dd049e7a0ba27d6455745ea2aaac54bb167f9950b2b7ce9509da");
const auto kRetryClientApTraffic = hex("75ecf4b972525aa0dcd057c9944d4cd5d82671d8843141d7dc2a4ff15a21dc51");
const auto kRetryClientApKey = hex("a7eb2a0525eb4331d58fcbf9f7ca2e9c");
const auto kRetryClientApIv = hex("86e8be227c1bd2b3e39cb444");

// Lays out the client's 96 bytes of randomness: bytes 0-31 are the client random, 32-63 the X25519
// private key, and 64-95 are zero except the last. The P-256 secret is therefore 1, which
// SecondClientHelloCarriesP256AndTheCookie rebuilds with p256[31] = 1.
std::array<uint8_t, 96> rfc_random(std::span<const uint8_t> client_random, std::span<const uint8_t> x25519_private) {
  std::array<uint8_t, 96> r{};
  std::copy(client_random.begin(), client_random.end(), r.begin());
  std::copy(x25519_private.begin(), x25519_private.end(), r.begin() + 32);
  r[95] = 1;  // a valid P-256 private key
  return r;
}

// Uses the name "server" and an empty protocol list, so the client offers no ALPN.
TlsConfig rfc_config() { return testing::test_config("server", {}); }

// Our client with the RFC's keys, after the RFC's ServerHello. Our ClientHello differs from the
// RFC's (other extensions), so the transcript is made to start from the RFC's ClientHello.
TlsClient rfc_client_after_server_hello() {
  // The ClientHello the client actually produced is drained and dropped at the next line; only its
  // keys, taken from rfc_random, matter from here on.
  auto client = *start_handshake(rfc_config(), rfc_random(kClientRandom, kClientPrivate));
  take_outgoing(client);
  // The transcript must be replaced before the ServerHello arrives, because the handshake secrets
  // are derived from the hash at that moment; with the client's own hello they would not match
  // kHelloHash.
  state_of(client).transcript = sha256_new();
  (void)sha256_update(state_of(client).transcript, kClientHello);
  state_of(client).client_hello = kClientHello;
  // The ServerHello goes in as a plaintext record of type 22, as the handshake's first server
  // message does.
  EXPECT_TRUE(tls_receive(client, ScriptedServer::record(22, kServerHello)));
  return client;
}

// Walks the key schedule one HKDF step at a time, from the early secret to the server application
// key, so a mismatch points at the step that broke.
TEST(TlsRfc8448Simple, KeyScheduleSteps) {
  const uint8_t zeros[32] = {};
  // With no pre-shared key, the early secret is extracted from an empty salt and 32 zero bytes.
  const auto early = hkdf_extract({}, zeros);
  EXPECT_EQ(vec(early), kEarlySecret);
  EXPECT_EQ(hkdf_expand_label(early, "derived", sha256_of_empty(), 32), kDerivedSecret);
  X25519Bytes priv, server_pub;
  std::copy(kClientPrivate.begin(), kClientPrivate.end(), priv.begin());
  // Bytes 52 to 83 of the framed ServerHello are the 32 bytes taken as the server's X25519 public
  // key.
  std::copy(kServerHello.begin() + 52, kServerHello.begin() + 84, server_pub.begin());
  EXPECT_EQ(vec(x25519(priv, server_pub)), kSharedSecret);
  EXPECT_EQ(vec(hkdf_extract(kDerivedSecret, kSharedSecret)), kHandshakeSecret);
  EXPECT_EQ(hkdf_expand_label(kServerHsTraffic, "key", {}, 16), kServerHsKey);
  EXPECT_EQ(hkdf_expand_label(kClientHsTraffic, "finished", {}, 32), kClientFinishedKey);
  const auto derived2 = hkdf_expand_label(kHandshakeSecret, "derived", sha256_of_empty(), 32);
  // The master secret is extracted from the second "derived" value and 32 zero bytes again.
  EXPECT_EQ(vec(hkdf_extract(derived2, zeros)), kMasterSecret);
  auto ap = derive_traffic_keys(kTlsAes128GcmSha256, std::span<const uint8_t, 32>(kServerApTraffic.data(), 32));
  EXPECT_EQ(vec(ap.iv), kServerApIv);
  EXPECT_EQ(hkdf_expand_label(kServerApTraffic, "key", {}, 16), kServerApKey);
}

// Both the simple and the retried handshake are checked, so the labels and hash inputs are tested
// against two independent vectors.
TEST(TlsRfc8448, ApplicationSecretsFromTheMasterSecret) {
  EXPECT_EQ(hkdf_expand_label(kMasterSecret, "c ap traffic", kApplicationHash, 32), kClientApTraffic);
  EXPECT_EQ(hkdf_expand_label(kMasterSecret, "s ap traffic", kApplicationHash, 32), kServerApTraffic);
  EXPECT_EQ(hkdf_expand_label(kRetryMasterSecret, "c ap traffic", kRetryApplicationHash, 32), kRetryClientApTraffic);
  auto keys = derive_traffic_keys(kTlsAes128GcmSha256, std::span<const uint8_t, 32>(kRetryClientApTraffic.data(), 32));
  EXPECT_EQ(vec(keys.iv), kRetryClientApIv);
  EXPECT_EQ(hkdf_expand_label(kRetryClientApTraffic, "key", {}, 16), kRetryClientApKey);
}

// Checks first that the client's own hello carries the RFC public key derived from the RFC private
// key.
TEST(TlsRfc8448Simple, ClientReproducesTheHandshakeKeysAndFinishedRecord) {
  auto first = *start_handshake(rfc_config(), rfc_random(kClientRandom, kClientPrivate));
  const auto hello = testing::plaintext_records(take_outgoing(first)).at(0);
  EXPECT_NE(std::search(hello.begin(), hello.end(), kClientPublic.begin(), kClientPublic.end()), hello.end());

  auto client = rfc_client_after_server_hello();
  ASSERT_EQ(state_of(client).state, TlsState::WaitEncryptedExtensions);
  EXPECT_EQ(state_of(client).handshake_secret, kHandshakeSecret);
  EXPECT_EQ(vec(sha256_finalize(state_of(client).transcript)), kHelloHash);
  EXPECT_EQ(vec(state_of(client).read_keys->secret), kServerHsTraffic);
  EXPECT_EQ(vec(state_of(client).read_keys->iv), kServerHsIv);
  EXPECT_EQ(vec(state_of(client).handshake_write_keys->secret), kClientHsTraffic);
  EXPECT_EQ(vec(state_of(client).handshake_write_keys->iv), kClientHsIv);
  EXPECT_EQ(hkdf_expand_label(state_of(client).handshake_write_keys->secret, "key", {}, 16), kClientHsKey);
  // The key-share private keys are gone once the ServerHello was accepted.
  EXPECT_EQ(state_of(client).x25519_private, (std::array<uint8_t, 32>{}));

  // The client's Finished, sealed with the handshake keys it derived, is the published record.
  const auto finished = frame_handshake_message(20, kClientVerifyData);
  // The client's Finished, framed as handshake type 20 and sealed as content type 22, matches the
  // published record byte for byte. This holds only as the first record sealed under these keys.
  EXPECT_EQ(seal_record(*state_of(client).handshake_write_keys, 22, finished), kClientFinishedRecord);
}

// The alert is checked as well as the error, since the abort must still seal its alert under keys
// the server can open.
TEST(TlsRfc8448Simple, ServerEncryptedExtensionsAreRefused) {
  // The RFC's server answers with record_size_limit, which this client never offers.
  auto client = rfc_client_after_server_hello();
  // The server's handshake keys are derived directly from the published secret, so the record is
  // sealed as the RFC's server would seal it.
  auto server_keys = derive_traffic_keys(kTlsAes128GcmSha256, std::span<const uint8_t, 32>(kServerHsTraffic.data(), 32));
  const auto r = tls_receive(client, seal_record(server_keys, 22, kEncryptedExtensions));
  EXPECT_EQ(error_text(r), "TLS aborted (UnsupportedExtension): unexpected EncryptedExtensions extension");
  // The alert goes out under the client's handshake keys.
  auto client_keys = derive_traffic_keys(kTlsAes128GcmSha256, std::span<const uint8_t, 32>(kClientHsTraffic.data(), 32));
  // A bare ScriptedServer acts only as an opener; its read keys are set to the client's write
  // keys.
  ScriptedServer opener;
  opener.read = std::move(client_keys);
  // The opened alert is two bytes, 02 then 6e; 0x6e is 110, the same alert EncryptedFlightRefusals
  // expects for this UnsupportedExtension message.
  EXPECT_EQ(opener.open_all(take_outgoing(client), 21), hex("026e"));
}

// Section 5, "HelloRetryRequest": the client offers x25519 and the server asks for P-256.
const auto kRetryClientPrivate = hex("0ed02f8e8117efc75ca7ac32aa7e34eda64cdc0ddad154a5e85289f959f63204");
const auto kRetryClientPublic = hex("e8e8e3f3b93a25ed97a14a7dcacb8a272c6288e585c6484d05262fcad062ad1f");

// Frames a message of handshake type 2 with the fixed 32-byte random below. The tests handle it as
// a HelloRetryRequest: the state stays WaitServerHello and a second hello goes out. The body is
// version 0303, the random, an empty session id, the suite (0x1301 unless given), a zero
// compression byte, then the two-byte extension block length and the extensions.
std::vector<uint8_t> hello_retry(std::span<const uint8_t> extensions, uint16_t suite = 0x1301) {
  const uint8_t retry_random[] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                  0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                  0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  return frame_handshake_message(
      2, concat({hex("0303"), retry_random, hex("00"), u16_bytes(suite), hex("00"), u16_bytes(extensions.size()), extensions}));
}

// The retry asks for the group of the P-256 share and carries a 12-byte cookie. The client must
// answer with a second hello that holds both, and must rebuild its transcript.
TEST(TlsRfc8448HelloRetry, SecondClientHelloCarriesP256AndTheCookie) {
  auto client = *start_handshake(rfc_config(), rfc_random(kClientRandom, kRetryClientPrivate));
  const auto first = testing::plaintext_records(take_outgoing(client)).at(0);
  EXPECT_NE(std::search(first.begin(), first.end(), kRetryClientPublic.begin(), kRetryClientPublic.end()), first.end());
  const auto cookie = hex("71dcd04bb88bc3189119398a");
  // The cookie is wrapped in two lengths: the extension's own length (12 + 2 = 14) and the
  // cookie's length (12).
  const auto retry = hello_retry(concat({hex("002b00020304 0033 0002 0017 002c"), u16_bytes(cookie.size() + 2),
                                         u16_bytes(cookie.size()), cookie}));
  ASSERT_EQ(error_text(tls_receive(client, ScriptedServer::record(22, retry))), "success");
  EXPECT_EQ(state_of(client).state, TlsState::WaitServerHello);
  const auto out = take_outgoing(client);
  ASSERT_GE(out.size(), 5u);
  // The reply starts with a plaintext record header of type 0x16 (22), so the second hello is
  // still unencrypted.
  EXPECT_EQ(vec(std::span(out).first(3)), hex("160303"));
  const auto second = testing::plaintext_records(out).at(0);
  P256Secret p256{};
  p256[31] = 1;
  const auto point = *p256_keygen(p256);
  // The expected share nests three lengths around the 65-byte point: 0x41 = 65, 0x45 = 65 + 4 = 69
  // for the entry with its group and length, and 0x47 = 69 + 2 = 71 for the whole list.
  const auto share = concat({hex("0033 0047 0045 0017 0041"), point});
  EXPECT_NE(std::search(second.begin(), second.end(), share.begin(), share.end()), second.end());
  const auto echoed = concat({hex("002c"), u16_bytes(cookie.size() + 2), u16_bytes(cookie.size()), cookie});
  EXPECT_NE(std::search(second.begin(), second.end(), echoed.begin(), echoed.end()), second.end());
  // Transcript: message_hash of the first ClientHello, the retry, the second ClientHello.
  const auto first_hash = *sha256_digest(first);
  // The first ClientHello stands in the transcript only as its SHA-256 digest behind a four-byte
  // header whose length field is 0x20 = 32. The retry and the second hello follow it in full.
  const auto expected = *sha256_digest(concat({hex("fe000020"), first_hash, retry, second}));
  EXPECT_EQ(sha256_finalize(state_of(client).transcript), expected);
}

// A cookie of length zero is still echoed, as an extension of length 2 that holds only the zero
// cookie length.
TEST(TlsRfc8448HelloRetry, EmptyCookieIsEchoed) {
  auto client = *start_handshake(rfc_config(), rfc_random(kClientRandom, kRetryClientPrivate));
  take_outgoing(client);
  ASSERT_TRUE(tls_receive(client, ScriptedServer::record(22, hello_retry(hex("002b00020304 0033 0002 0017 002c 0002 0000")))));
  const auto second = testing::plaintext_records(take_outgoing(client)).at(0);
  const auto echoed = hex("002c 0002 0000");
  EXPECT_NE(std::search(second.begin(), second.end(), echoed.begin(), echoed.end()), second.end());
}

// Each case uses a fresh client. When twice is set, the same retry arrives twice in one receive
// call: the third case's retry is otherwise accepted, so only the repeat causes its refusal.
TEST(TlsRfc8448HelloRetry, RefusedRetries) {
  struct Case {
    std::vector<uint8_t> extensions;
    bool twice;
    const char* message;
  };
  const Case cases[] = {
      {hex("002b00020304 0033 0002 001d"), false, "TLS aborted (IllegalParameter): HelloRetryRequest group"},
      {hex("002b00020304 0033 0002 0018"), false, "TLS aborted (IllegalParameter): HelloRetryRequest group"},
      {hex("002b00020304 0033 0002 0017"), true, "TLS aborted (IllegalParameter): HelloRetryRequest group"},
      {hex("002b00020304 0033 0001 00"), false, "TLS aborted (DecodeError): truncated message"},
      {hex("002b00020304 0033 0003 001700"), false, "TLS aborted (DecodeError): trailing bytes"},
      {hex("002b00020304 0033 0002 0017 002c 0003 0005 01"), false, "TLS aborted (DecodeError): truncated message"},
  };
  // The message is also streamed on failure, so a failing case can be told apart in the output.
  for (const auto& c : cases) {
    auto client = *start_handshake(rfc_config(), rfc_random(kClientRandom, kRetryClientPrivate));
    take_outgoing(client);
    auto bytes = ScriptedServer::record(22, hello_retry(c.extensions));
    if (c.twice) bytes = concat({bytes, bytes});
    EXPECT_EQ(error_text(tls_receive(client, bytes)), c.message) << c.message;
  }
  // After a retry the ServerHello must keep the retry's suite.
  auto client = *start_handshake(rfc_config(), rfc_random(kClientRandom, kRetryClientPrivate));
  take_outgoing(client);
  ASSERT_TRUE(tls_receive(client, ScriptedServer::record(22, hello_retry(hex("002b00020304 0033 0002 0017")))));
  const auto sh = frame_handshake_message(
      2, concat({hex("0303"), std::vector<uint8_t>(32, 1), hex("00 1303 00 000c 002b00020304 0033 0002 0017")}));
  EXPECT_EQ(error_text(tls_receive(client, ScriptedServer::record(22, sh))),
            "TLS aborted (IllegalParameter): cipher suite changed after retry");
}

// ---- the whole handshake against the scripted server ----------------------------------------

TEST(TlsHandshake, CompletesAndCarriesDataBothWays) {
  // Runs the whole exchange once per cipher suite, so both AEADs seal and open records.
  for (uint16_t suite : {kTlsAes128GcmSha256, kTlsChaCha20Poly1305Sha256}) {
    testing::FixedVerifier::Seen seen;
    // The configured name keeps its capital letter and trailing dot; seen records exactly what the
    // verifier is given.
    auto client = *start_handshake(testing::test_config("Example.test.", {"h2", "http/1.1"}, &seen), testing::test_random());
    EXPECT_TRUE(is_handshaking(client));
    ScriptedServer server;
    server.suite = suite;
    server.max_record = 100;  // the flight arrives cut across many records
    // The client's hello goes to the scripted server, whose ServerHello moves the client onto
    // handshake keys.
    ASSERT_TRUE(tls_receive(client, server.server_hello(take_outgoing(client))));
    // Passing false means no CertificateRequest in the flight. The extension bytes answer ALPN
    // with one protocol, which selected_protocol then reports as "http/1.1".
    ASSERT_TRUE(tls_receive(client, server.flight(false, hex("0010 000b 0009 08 687474702f312e31"))));
    EXPECT_FALSE(is_handshaking(client));
    EXPECT_EQ(selected_protocol(client), std::optional<std::string_view>("http/1.1"));
    EXPECT_EQ(seen.server_name, "Example.test.");
    ASSERT_EQ(seen.chain.size(), 1u);
    // The verifier sees the single certificate the scripted server sends, unchanged.
    EXPECT_EQ(seen.chain[0], hex("3003020101"));
    bool finished_ok = false;
    // accept_client_flight opens the client's flight, checks its Finished against the server
    // transcript, and returns the handshake bytes it held.
    const auto messages = server.accept_client_flight(take_outgoing(client), &finished_ok);
    EXPECT_TRUE(finished_ok);
    // 36 bytes are a 4-byte handshake header plus 32 bytes of verify data, so no Certificate was
    // sent when none was requested.
    EXPECT_EQ(messages.size(), 36u);  // only the Finished
    // Once the handshake is done the handshake secret is overwritten with 32 zero bytes.
    EXPECT_EQ(state_of(client).handshake_secret, std::vector<uint8_t>(32, 0));

    ASSERT_TRUE(send_application_data(client, bytes_of("ping")));
    EXPECT_EQ(server.open_all(take_outgoing(client), 23), bytes_of("ping"));
    // seal_split cuts the reply across records, so reassembly of application data is exercised as
    // well.
    ASSERT_TRUE(tls_receive(client, server.seal_split(23, bytes_of("pong"))));
    EXPECT_EQ(take_plaintext(client), bytes_of("pong"));
  }
}

// The table pins the literal parser's edges. An octet above 255, three IPv4 parts, nine IPv6
// groups, two "::", a zone suffix and a five-digit group are all not literals; an embedded IPv4
// tail is one.
TEST(TlsHandshake, ServerNameSentWithoutTrailingDotsAndNotForAddresses) {
  struct Case {
    const char* name;
    bool literal;
  };
  const Case cases[] = {
      {"example.test", false}, {"1.2.3.4", true},       {"255.255.255.255", true}, {"256.1.1.1", false},
      {"1.2.3", false},        {"::1", true},           {"2001:db8::8:800:200c:417a", true},
      {"::ffff:1.2.3.4", true}, {"1:2:3:4:5:6:7:8", true}, {"1:2:3:4:5:6:7:8:9", false}, {"1::2::3", false},
      {"fe80::1%eth0", false}, {"a.b.c.d", false},      {"12345::", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ip_literal(c.name), c.literal) << c.name;

  // Both trailing dots are dropped from the name sent in the hello.
  auto client = *start_handshake(testing::test_config("host.test.."), testing::test_random());
  const auto hello = testing::plaintext_records(take_outgoing(client)).at(0);
  // The expected server_name entry nests lengths around the 9-byte "host.test": 0x0009 for the
  // name, 0x000c = 9 + 3 for the type byte and two-byte length, then 0x000e = 12 + 2 for the list.
  const auto sni = concat({hex("0000 000e 000c 00 0009"), bytes_of("host.test")});
  EXPECT_NE(std::search(hello.begin(), hello.end(), sni.begin(), sni.end()), hello.end());
  EXPECT_TRUE(client_hello_offered(state_of(client), 0x0000));
  EXPECT_TRUE(client_hello_offered(state_of(client), 0x0010));
  // 0x002c is the type of the cookie extension echoed after a retry, so it is absent from a first
  // hello.
  EXPECT_FALSE(client_hello_offered(state_of(client), 0x002c));

  // The name is an address, so no server_name is sent. The empty protocol list also leaves 0x0010
  // out.
  auto by_address = *start_handshake(testing::test_config("127.0.0.1", {}), testing::test_random());
  EXPECT_FALSE(client_hello_offered(state_of(by_address), 0x0000));
  EXPECT_FALSE(client_hello_offered(state_of(by_address), 0x0010));

  // An empty name and a 254-byte name both fail before any byte is produced.
  for (const std::string& bad : {std::string(), std::string(254, 'a')}) {
    auto r = start_handshake(testing::test_config(bad), testing::test_random());
    ASSERT_FALSE(r);
    EXPECT_EQ(tls_error_message(r.error()), "TLS aborted (InternalError): invalid server name");
  }
}

// The scripted flight includes a CertificateRequest. The client's flight must then start with a
// Certificate of type 11 and length 4: an empty request context and an empty certificate list.
TEST(TlsHandshake, CertificateRequestIsAnsweredWithAnEmptyCertificate) {
  auto client = *start_handshake(testing::test_config(), testing::test_random());
  ScriptedServer server;
  ASSERT_TRUE(tls_receive(client, server.server_hello(take_outgoing(client))));
  ASSERT_TRUE(tls_receive(client, server.flight(true)));
  bool finished_ok = false;
  const auto messages = server.accept_client_flight(take_outgoing(client), &finished_ok);
  EXPECT_TRUE(finished_ok);
  EXPECT_EQ(vec(std::span(messages).first(8)), hex("0b00000400000000"));
}

// The KeyUpdate body is one byte, 01, which asks the client to update its own write keys in
// return.
TEST(TlsHandshake, KeyUpdateRequestedByThePeer) {
  auto pair = connected_pair();
  ASSERT_TRUE(tls_receive(pair.client, pair.server.seal_split(22, hex("1800000101"))));
  // The change counter checks that the peer's update was applied to the read keys.
  EXPECT_EQ(state_of(pair.client).key_changes, 3u);
  // The server's next generation opens the next records.
  auto next = hkdf_expand_label(pair.server.write->secret, "traffic upd", {}, 32);
  pair.server.write = derive_traffic_keys(kTlsAes128GcmSha256, std::span<const uint8_t, 32>(next.data(), 32));
  ASSERT_TRUE(tls_receive(pair.client, pair.server.seal_split(23, bytes_of("after"))));
  EXPECT_EQ(take_plaintext(pair.client), bytes_of("after"));
  // Our KeyUpdate (not requesting one back) under the old write keys, then data under the new.
  ASSERT_TRUE(send_application_data(pair.client, bytes_of("reply")));
  const auto out = take_outgoing(pair.client);
  // A record is its 5-byte header plus the body length held big-endian in header bytes 3 and 4; a
  // 0x0020 length would end the first record at 37.
  const size_t first = 5 + (size_t{out[3]} << 8 | out[4]);
  EXPECT_EQ(pair.server.open(std::span(out).first(5), {out.begin() + 5, out.begin() + static_cast<std::ptrdiff_t>(first)}),
            hex("1800000100 16"));
  // The server must move its read keys one generation forward to open the data that follows the
  // update.
  auto upd = hkdf_expand_label(pair.server.read->secret, "traffic upd", {}, 32);
  pair.server.read = derive_traffic_keys(kTlsAes128GcmSha256, std::span<const uint8_t, 32>(upd.data(), 32));
  EXPECT_EQ(pair.server.open_all(std::span(out).subspan(first), 23), bytes_of("reply"));
}

// Each case runs on a freshly connected pair, so one abort cannot affect the next. The KeyUpdate
// body must be exactly one byte holding 0 or 1, and a Finished (type 0x14 = 20) is unexpected once
// connected.
TEST(TlsHandshake, AfterTheHandshake) {
  const struct {
    const char* message;
    const char* result;
  } cases[] = {
      {"04000003ffffff", "success"},  // a NewSessionTicket, even a malformed one, is ignored
      {"1800000100", "success"},
      {"180000020000", "TLS aborted (DecodeError): KeyUpdate"},
      {"1800000102", "TLS aborted (IllegalParameter): KeyUpdate request"},
      {"1400000100", "TLS aborted (UnexpectedMessage): unexpected handshake message"},
  };
  for (const auto& c : cases) {
    auto pair = connected_pair();
    EXPECT_EQ(error_text(tls_receive(pair.client, pair.server.seal_split(22, hex(c.message)))), c.result) << c.message;
  }
}

// ---- ServerHello refusals --------------------------------------------------------------------

std::vector<uint8_t> server_hello_body(const char* head, const char* extensions) {
  const auto ext = hex(extensions);
  return concat({hex(head), u16_bytes(ext.size()), ext});
}

TEST(TlsHandshake, ServerHelloRefusals) {
  // 64 hex digits give the 32-byte random.
  const std::string random(64, '1');
  struct Case {
    std::string head;  // version, random, session id, suite, compression
    const char* extensions;
    const char* message;
  };
  const std::string ok_head = "0303" + random + "00 1301 00";
  // A head of only "03" is too short to hold the version and is refused as a legacy version. The
  // key-share cases reach, in order: the group check, the share length, the all-zero share, and
  // bytes left inside the extension.
  const Case cases[] = {
      {"0302" + random + "00 1301 00", "002b00020304", "TLS aborted (ProtocolVersion): legacy version"},
      {"03", "", "TLS aborted (ProtocolVersion): legacy version"},
      {"0303" + random + "01 aa 1301 00", "002b00020304", "TLS aborted (IllegalParameter): session id echo"},
      {"0303" + random + "00 1302 00", "002b00020304", "TLS aborted (IllegalParameter): unoffered cipher suite"},
      {"0303" + random + "00 1301 01", "002b00020304", "TLS aborted (IllegalParameter): compression"},
      {ok_head, "", "TLS aborted (ProtocolVersion): server did not select TLS 1.3"},
      {ok_head, "002b00020303", "TLS aborted (ProtocolVersion): server did not select TLS 1.3"},
      {ok_head, "002b00020304 0000 0000", "TLS aborted (UnsupportedExtension): unexpected ServerHello extension"},
      {ok_head, "002b00020304", "TLS aborted (MissingExtension): key_share"},
      {ok_head, "002b00020304 002b00020304", "TLS aborted (IllegalParameter): duplicate extension"},
      {ok_head, "002b00020304 00", "TLS aborted (DecodeError): truncated message"},
      {ok_head, "002b00020304 0033 0006 0017 0002 0102", "TLS aborted (IllegalParameter): key share group"},
      {ok_head, "002b00020304 0033 0006 001d 0002 0102", "TLS aborted (IllegalParameter): X25519 share"},
      {ok_head, "002b00020304 0033 0024 001d 0020 0000000000000000000000000000000000000000000000000000000000000000",
       "TLS aborted (IllegalParameter): X25519 low-order share"},
      {ok_head, "002b00020304 0033 0007 001d 0002 010203", "TLS aborted (DecodeError): trailing bytes"},
  };
  for (const auto& c : cases) {
    auto client = *start_handshake(testing::test_config(), testing::test_random());
    take_outgoing(client);
    const auto sh = frame_handshake_message(2, server_hello_body(c.head.c_str(), c.extensions));
    EXPECT_EQ(error_text(tls_receive(client, ScriptedServer::record(22, sh))), c.message) << c.extensions;
  }
  // A ServerHello followed by more handshake bytes in the same record.
  auto client = *start_handshake(testing::test_config(), testing::test_random());
  ScriptedServer server;
  auto record = server.server_hello(take_outgoing(client));
  // The record header is stripped and a second handshake message is appended inside the same
  // record. The ServerHello changes keys, so bytes after it in that record are refused.
  record = ScriptedServer::record(22, concat({std::span(record).subspan(5), hex("08000002 0000")}));
  EXPECT_EQ(error_text(tls_receive(client, record)), "TLS aborted (UnexpectedMessage): data after a key change");
}

TEST(TlsHandshake, HandshakeMessageLengthLimit) {
  {
    auto client = *start_handshake(testing::test_config(), testing::test_random());
    // The message header gives type 2 and a three-byte length of 0x020001; one more than the
    // accepted 0x020000 below, it is refused before any body arrives.
    EXPECT_EQ(error_text(tls_receive(client, hex("1603030004 02020001"))),
              "TLS aborted (DecodeError): handshake message too long");
  }
  {
    auto client = *start_handshake(testing::test_config(), testing::test_random());
    // A header at the limit is accepted and the client simply waits for a body that has not come.
    EXPECT_EQ(error_text(tls_receive(client, hex("1603030004 02020000"))), "success");
  }
  {
    // A message split over records is reassembled; a type the state does not take is refused.
    auto client = *start_handshake(testing::test_config(), testing::test_random());
    // Only two bytes of the four-byte header arrive; the next record completes a message of type 8
    // with length 2. The client has no ServerHello yet, so it refuses that type.
    EXPECT_EQ(error_text(tls_receive(client, hex("1603030002 0800"))), "success");
    EXPECT_EQ(error_text(tls_receive(client, hex("1603030004 00020000"))),
              "TLS aborted (UnexpectedMessage): unexpected handshake message");
  }
}

// ---- the encrypted flight --------------------------------------------------------------------

struct FlightCase {
  const char* name;
  std::function<std::vector<uint8_t>(ScriptedServer&)> messages;  // the handshake bytes after the ServerHello
  const char* message;
  uint8_t alert;
};

// Each message goes into the server's transcript through add as well as into the output. The
// CertificateVerify or Finished the server computes later then covers what the client has hashed.
// A non-empty ee replaces the default EncryptedExtensions.
std::vector<uint8_t> through_certificate(ScriptedServer& s, std::vector<uint8_t> ee = {}) {
  std::vector<uint8_t> out;
  for (auto m : {ee.empty() ? s.encrypted_extensions() : ee, s.certificate()}) {
    s.add(m);
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

TEST(TlsHandshake, EncryptedFlightRefusals) {
  // Frames an EncryptedExtensions message of type 8 whose body is the two-byte extension block
  // length followed by the given extensions.
  const auto ee = [](const char* ext) {
    const auto e = hex(ext);
    return frame_handshake_message(8, concat({u16_bytes(e.size()), e}));
  };
  const FlightCase cases[] = {
      {"ee trailing", [&](ScriptedServer&) { return frame_handshake_message(8, hex("000000")); },
       "TLS aborted (DecodeError): trailing bytes", 50},
      {"ee groups ok then unknown", [&](ScriptedServer&) { return ee("000a00020000 ffff0000"); },
       "TLS aborted (UnsupportedExtension): unexpected EncryptedExtensions extension", 110},
      {"ee server_name with data", [&](ScriptedServer&) { return ee("0000000100"); },
       "TLS aborted (UnsupportedExtension): unexpected EncryptedExtensions extension", 110},
      {"alpn two names", [&](ScriptedServer&) { return ee("0010 0008 0006 02 6832 02 6833"); },
       "TLS aborted (DecodeError): trailing bytes", 50},
      {"alpn empty list", [&](ScriptedServer&) { return ee("0010 0002 0000"); },
       "TLS aborted (DecodeError): truncated message", 50},
      {"alpn unoffered", [&](ScriptedServer&) { return ee("0010 0005 0003 02 6832"); },
       "TLS aborted (IllegalParameter): unoffered ALPN protocol", 47},
      {"second request",
       [&](ScriptedServer& s) {
         // A second CertificateRequest right after the first is refused as out of order.
         return concat({s.encrypted_extensions(), frame_handshake_message(13, hex("00 0008 000d 0004 0002 0807")),
                        frame_handshake_message(13, hex("00 0008 000d 0004 0002 0807"))});
       },
       "TLS aborted (UnexpectedMessage): unexpected handshake message", 10},
      {"request context",
       [&](ScriptedServer& s) { return concat({s.encrypted_extensions(), frame_handshake_message(13, hex("01 aa 0000"))}); },
       "TLS aborted (IllegalParameter): certificate request context", 47},
      {"request without algorithms",
       [&](ScriptedServer& s) { return concat({s.encrypted_extensions(), frame_handshake_message(13, hex("00 0000"))}); },
       "TLS aborted (MissingExtension): signature_algorithms", 109},
      {"request odd list",
       [&](ScriptedServer& s) {
         return concat({s.encrypted_extensions(), frame_handshake_message(13, hex("00 0007 000d 0003 0001 08"))});
       },
       "TLS aborted (DecodeError): signature_algorithms", 50},
      {"empty certificate list",
       [&](ScriptedServer& s) { return concat({s.encrypted_extensions(), frame_handshake_message(11, hex("00 000000"))}); },
       "TLS aborted (DecodeError): empty certificate list", 50},
      {"certificate entry extension",
       [&](ScriptedServer& s) {
         return concat({s.encrypted_extensions(), frame_handshake_message(11, hex("00 00000b 000002 3000 0004 00050000"))});
       },
       "TLS aborted (UnsupportedExtension): unrequested certificate extension", 110},
      {"certificate list short",
       [&](ScriptedServer& s) {
         return concat({s.encrypted_extensions(), frame_handshake_message(11, hex("00 000009 000002 3000 0000"))});
       },
       "TLS aborted (DecodeError): truncated message", 50},
      {"scheme pkcs1",
       [&](ScriptedServer& s) {
         // Each of these three signature cases sends 64 zero bytes after a scheme and a length of
         // 0x40. Only the third scheme fits the certificate's key, so only that case gets as far
         // as checking the signature.
         return concat({through_certificate(s), frame_handshake_message(15, concat({hex("0401 0040"), std::vector<uint8_t>(64)}))});
       },
       "TLS aborted (IllegalParameter): signature scheme does not match the key", 47},
      {"scheme ecdsa for ed25519 key",
       [&](ScriptedServer& s) {
         return concat({through_certificate(s), frame_handshake_message(15, concat({hex("0403 0040"), std::vector<uint8_t>(64)}))});
       },
       "TLS aborted (IllegalParameter): signature scheme does not match the key", 47},
      {"bad signature",
       [&](ScriptedServer& s) {
         return concat({through_certificate(s), frame_handshake_message(15, concat({hex("0807 0040"), std::vector<uint8_t>(64)}))});
       },
       "TLS aborted (DecryptError): CertificateVerify signature", 51},
      {"bad finished",
       [&](ScriptedServer& s) {
         // The CertificateVerify is added to the transcript before finished() so the Finished is
         // otherwise correct; flipping the low bit of its last byte is the only fault.
         auto out = through_certificate(s);
         auto cv = s.certificate_verify();
         s.add(cv);
         auto fin = s.finished();
         fin.back() ^= 1;
         return concat({out, cv, fin});
       },
       "TLS aborted (DecryptError): server Finished", 51},
      {"short finished",
       [&](ScriptedServer& s) {
         auto out = through_certificate(s);
         auto cv = s.certificate_verify();
         s.add(cv);
         // A verify data of 31 bytes, one short of the 32 expected, fails the same check as a
         // wrong one.
         return concat({out, cv, frame_handshake_message(20, std::vector<uint8_t>(31))});
       },
       "TLS aborted (DecryptError): server Finished", 51},
      {"finished too early",
       [&](ScriptedServer& s) { return concat({through_certificate(s), s.finished()}); },
       "TLS aborted (UnexpectedMessage): unexpected handshake message", 10},
  };
  for (const auto& c : cases) {
    // The config offers "http/1.1", so ALPN answers are checked against an offered list.
    auto client = *start_handshake(testing::test_config("example.test", {"http/1.1"}), testing::test_random());
    ScriptedServer server;
    ASSERT_TRUE(tls_receive(client, server.server_hello(take_outgoing(client))));
    // The whole case goes through seal_split, so messages may straddle records.
    EXPECT_EQ(error_text(tls_receive(client, server.seal_split(22, c.messages(server)))), c.message) << c.name;
    // The alert is sealed under the client's handshake keys.
    EXPECT_EQ(server.open_all(take_outgoing(client), 21), (std::vector<uint8_t>{2, c.alert})) << c.name;
  }
}

// With an empty protocol list the client offers no ALPN, so any ALPN answer is refused.
TEST(TlsHandshake, AlpnAnswerWithoutOffer) {
  auto client = *start_handshake(testing::test_config("example.test", {}), testing::test_random());
  ScriptedServer server;
  ASSERT_TRUE(tls_receive(client, server.server_hello(take_outgoing(client))));
  EXPECT_EQ(error_text(tls_receive(client, server.flight(false, hex("0010 000b 0009 08 687474702f312e31")))),
            "TLS aborted (UnsupportedExtension): unexpected EncryptedExtensions extension");
  // A name given as an address sends no server_name, so an answer to it is refused too.
  auto by_address = *start_handshake(testing::test_config("::1", {}), testing::test_random());
  ScriptedServer server2;
  ASSERT_TRUE(tls_receive(by_address, server2.server_hello(take_outgoing(by_address))));
  // The answer is an empty server_name extension, which is allowed only when a name was sent.
  EXPECT_EQ(error_text(tls_receive(by_address, server2.flight(false, hex("0000 0000")))),
            "TLS aborted (UnsupportedExtension): unexpected EncryptedExtensions extension");
}

// The verifier rejects the chain, and the error kind decides both the message and the alert: 45
// for validity dates, 48 for an untrusted root, 42 for a host name mismatch and for DER errors,
// whose detail appears in the message.
TEST(TlsHandshake, RejectedCertificateChoosesTheAlert) {
  const struct {
    CertificateError error;
    uint8_t alert;
    const char* message;
  } cases[] = {
      {{CertificateErrorKind::Expired, {}}, 45, "TLS certificate rejected: certificate is expired or not yet valid"},
      {{CertificateErrorKind::UntrustedRoot, {}}, 48,
       "TLS certificate rejected: certificate chain does not reach a trusted root"},
      {{CertificateErrorKind::HostName, {}}, 42, "TLS certificate rejected: certificate does not match the host name"},
      {{CertificateErrorKind::Der, "truncated tag"}, 42, "TLS certificate rejected: DER: truncated tag"},
  };
  for (const auto& c : cases) {
    TlsConfig config = testing::test_config();
    // The FixedVerifier returns the given error; nullptr is passed where
    // CompletesAndCarriesDataBothWays passes its Seen record.
    config.verifier = std::make_unique<testing::FixedVerifier>(std::unexpected(c.error), nullptr);
    auto client = *start_handshake(std::move(config), testing::test_random());
    ScriptedServer server;
    ASSERT_TRUE(tls_receive(client, server.server_hello(take_outgoing(client))));
    EXPECT_EQ(error_text(tls_receive(client, server.flight())), c.message);
    EXPECT_EQ(server.open_all(take_outgoing(client), 21), (std::vector<uint8_t>{2, c.alert}));
  }
}

// An empty block parses to an empty list. Each entry is a type, a two-byte length and that many
// bytes: here an empty type 1 and type 2 carrying ff.
TEST(TlsHandshake, ParseExtensions) {
  EXPECT_TRUE(parse_extension_block({})->empty());
  const auto block = hex("0001 0000 0002 0001 ff");
  const auto list = *parse_extension_block(block);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].type, 2);
  EXPECT_EQ(vec(list[1].data), hex("ff"));
  // Each bad block ends inside a type, inside a length, or before its declared data.
  for (const char* bad : {"00", "000100", "0001 0002 ff"}) {
    EXPECT_EQ(tls_error_message(parse_extension_block(hex(bad)).error()), "TLS aborted (DecodeError): truncated message") << bad;
  }
  // Two entries of the same type are refused even though the block is otherwise well formed.
  EXPECT_EQ(tls_error_message(parse_extension_block(hex("0001 0000 0001 0000")).error()),
            "TLS aborted (IllegalParameter): duplicate extension");
}

}  // namespace
}  // namespace moltravine::tls
