#include <gtest/gtest.h>

#include "tls/tls.hpp"
#include "tls/internal/test_peer.hpp"

namespace moltravine::tls {
namespace {

using namespace crypto;
using namespace internal;
using x509::CertificateError;
using x509::CertificateErrorKind;

using testing::concat;
using testing::connected_pair;
using testing::hex;
using testing::ScriptedServer;

std::string error_text(const std::expected<void, TlsError>& r) { return r ? "success" : tls_error_message(r.error()); }

TlsClient fresh_client() { return *start_handshake(testing::test_config(), testing::test_random()); }

// One protected record whose inner plaintext is exactly `inner`.
std::vector<uint8_t> seal_inner(RecordProtection& keys, std::vector<uint8_t> inner) {
  auto record = concat({hex("170303"), testing::u16_bytes(inner.size() + 16)});
  std::array<uint8_t, 12> nonce = keys.iv;
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(keys.sequence >> (56 - 8 * i));
  auto tag = aes_gcm_seal(std::get<AesGcmKey>(keys.aead), nonce, std::span<const uint8_t, 5>(record.data(), 5), inner);
  ++keys.sequence;
  return concat({record, inner, *tag});
}

// A client whose handshake keys are installed (state 1) and the server's keys that match them.
struct KeyedClient {
  TlsClient client;
  RecordProtection server_write;
};
KeyedClient keyed_client() {
  KeyedClient k{fresh_client(), {}};
  take_outgoing(k.client);
  std::array<uint8_t, 32> secret{9};
  state_of(k.client).read_keys = derive_traffic_keys(kTlsAes128GcmSha256, secret);
  k.server_write = derive_traffic_keys(kTlsAes128GcmSha256, secret);
  state_of(k.client).state = TlsState::WaitEncryptedExtensions;
  return k;
}

TEST(TlsRecord, AlertTextsNameTheVariantOrTheCode) {
  EXPECT_EQ(alert_debug_text(AlertDescription::HandshakeFailure), "HandshakeFailure");
  EXPECT_EQ(alert_debug_text(AlertDescription::NoApplicationProtocol), "NoApplicationProtocol");
  EXPECT_EQ(alert_debug_text(static_cast<AlertDescription>(90)), "Other(90)");
  EXPECT_EQ(tls_error_message(TlsError{TlsError::Closed{}}), "TLS connection is closed");
  EXPECT_EQ(tls_error_message(TlsError{TlsError::Certificate{{CertificateErrorKind::Expired, {}}}}),
            "TLS certificate rejected: certificate is expired or not yet valid");
}

// Plaintext records before any keys exist.
struct PlainCase {
  const char* bytes;
  const char* message;  // "success" when accepted
  bool alert_sent;
};
const PlainCase kPlainCases[] = {
    {"140303000101", "success", false},  // change_cipher_spec is dropped during the handshake
    {"140303000102", "TLS aborted (UnexpectedMessage): unexpected record type", true},
    {"15030300020228", "TLS peer sent alert HandshakeFailure", false},
    {"1503030002015a", "TLS peer sent alert Other(90)", false},
    {"150303000100", "TLS aborted (DecodeError): malformed alert", true},
    {"15030300020100", "TLS aborted (HandshakeFailure): closed during the handshake", true},
    {"160303000000", "TLS aborted (UnexpectedMessage): empty handshake record", true},
    {"17030300110000000000000000000000000000000000", "TLS aborted (UnexpectedMessage): unexpected record type", true},
    {"180303000100", "TLS aborted (UnexpectedMessage): unexpected record type", true},
    {"1603034001", "TLS aborted (RecordOverflow): record too long", true},
    {"1603034000", "success", false},  // 16384 is allowed; the record is merely incomplete
};

TEST(TlsRecord, PlaintextRecordsBeforeKeys) {
  for (const auto& c : kPlainCases) {
    auto client = fresh_client();
    take_outgoing(client);
    const auto r = tls_receive(client, hex(c.bytes));
    EXPECT_EQ(error_text(r), c.message) << c.bytes;
    const auto out = take_outgoing(client);
    if (c.alert_sent) {
      ASSERT_EQ(out.size(), 7u) << c.bytes;
      EXPECT_EQ(out[0], 0x15);
      EXPECT_EQ(out[5], 2);  // fatal
    } else {
      EXPECT_TRUE(out.empty()) << c.bytes;
    }
    if (!r) {
      EXPECT_EQ(state_of(client).state, TlsState::Closed);
      // The first failure stays.
      EXPECT_EQ(error_text(tls_receive(client, hex("140303000101"))), c.message);
      EXPECT_EQ(error_text(send_application_data(client, hex("01"))), c.message);
    }
  }
}

// Protected records once the handshake keys exist; each row is a whole inner plaintext (content,
// type and padding) as the server sealed it.
struct ProtectedCase {
  std::vector<uint8_t> inner;
  const char* message;
};

TEST(TlsRecord, ProtectedRecordsDuringTheHandshake) {
  const ProtectedCase cases[] = {
      {hex("0000"), "TLS aborted (UnexpectedMessage): empty inner type"},
      {hex("000000170000"), "TLS aborted (UnexpectedMessage): unexpected inner content type"},  // data too early
      {hex("1900"), "TLS aborted (UnexpectedMessage): unexpected inner content type"},
      {hex("16"), "TLS aborted (UnexpectedMessage): empty handshake record"},
      {hex("0115"), "TLS aborted (DecodeError): malformed alert"},
      {hex("022815"), "TLS peer sent alert HandshakeFailure"},
      {concat({std::vector<uint8_t>(16385, 1), hex("17")}), "TLS aborted (RecordOverflow): plaintext too long"},
      // Padding is removed: an EncryptedExtensions message then the type, then zeros.
      {hex("080000020000 16 000000"), "success"},
  };
  for (const auto& c : cases) {
    auto k = keyed_client();
    const auto record = seal_inner(k.server_write, c.inner);
    EXPECT_EQ(error_text(tls_receive(k.client, record)), c.message) << c.message;
  }
}

TEST(TlsRecord, ProtectedFramingRefusals) {
  {
    auto k = keyed_client();
    EXPECT_EQ(error_text(tls_receive(k.client, hex("17030300100102030405060708090a0b0c0d0e0f10"))),
              "TLS aborted (BadRecordMac): short record");
  }
  {
    auto k = keyed_client();
    auto record = seal_record(k.server_write, 22, hex("0800000200"));
    record[7] ^= 1;
    EXPECT_EQ(error_text(tls_receive(k.client, record)), "TLS aborted (BadRecordMac): record authentication failed");
    // The alert goes out sealed under the handshake write keys when they exist; here none do.
    EXPECT_EQ(take_outgoing(k.client), hex("15030300020214"));
  }
  {
    auto k = keyed_client();
    EXPECT_EQ(error_text(tls_receive(k.client, hex("160303000100"))),
              "TLS aborted (UnexpectedMessage): unexpected record type");
  }
  {
    auto k = keyed_client();
    EXPECT_EQ(error_text(tls_receive(k.client, hex("15030300020228"))),
              "TLS aborted (UnexpectedMessage): unexpected record type");
  }
  {
    // With read keys the limit is 16640: that header waits for its body, one more is refused.
    auto k = keyed_client();
    EXPECT_EQ(error_text(tls_receive(k.client, hex("1703034100"))), "success");
    auto k2 = keyed_client();
    EXPECT_EQ(error_text(tls_receive(k2.client, hex("1703034101"))), "TLS aborted (RecordOverflow): record too long");
  }
}

TEST(TlsRecord, TruncatedHandshakeMessageIsFinal) {
  auto client = fresh_client();
  take_outgoing(client);
  const char* kMessage = "TLS aborted (DecodeError): truncated message";
  EXPECT_EQ(error_text(tls_receive(client, hex("160303000c 02000008 0303 000102030405"))), kMessage);
  EXPECT_EQ(take_outgoing(client), hex("15030300020232"));
  EXPECT_EQ(error_text(tls_receive(client, hex("160303000c 02000008 0303 000102030405"))), kMessage);
  EXPECT_EQ(error_text(send_application_data(client, hex("01"))), kMessage);
  EXPECT_TRUE(take_outgoing(client).empty());
}

TEST(TlsRecord, ConnectedRecordRules) {
  auto pair = connected_pair();
  ASSERT_EQ(state_of(pair.client).state, TlsState::Connected);
  auto& server = pair.server;
  // Application data arrives; several records in one read are processed in order, and a record
  // delivered one byte at a time is processed once complete.
  auto bytes = concat({server.seal_split(23, testing::bytes_of("hello ")), server.seal_split(23, testing::bytes_of("world"))});
  EXPECT_TRUE(tls_receive(pair.client, std::span(bytes).first(bytes.size() / 2)));
  for (size_t i = bytes.size() / 2; i < bytes.size(); ++i) ASSERT_TRUE(tls_receive(pair.client, std::span(bytes).subspan(i, 1)));
  EXPECT_EQ(take_plaintext(pair.client), testing::bytes_of("hello world"));
  // Empty application data is allowed.
  EXPECT_TRUE(tls_receive(pair.client, seal_inner(*server.write, hex("17"))));
  EXPECT_TRUE(take_plaintext(pair.client).empty());
  // change_cipher_spec is refused once connected.
  EXPECT_EQ(error_text(tls_receive(pair.client, hex("140303000101"))),
            "TLS aborted (UnexpectedMessage): unexpected record type");
}

// Records open at the end of the plaintext not yet taken; an alert, a refused record or a record
// that is not application data leaves what was there before as it was.
TEST(TlsRecord, OtherRecordsLeaveThePlaintextBeforeThem) {
  {
    auto pair = connected_pair();
    auto bytes = concat({pair.server.seal_split(23, testing::bytes_of("abc")), pair.server.seal_split(21, hex("0100"))});
    ASSERT_TRUE(tls_receive(pair.client, bytes));
    EXPECT_TRUE(peer_closed(pair.client));
    EXPECT_EQ(take_plaintext(pair.client), testing::bytes_of("abc"));
  }
  {
    auto pair = connected_pair();
    auto first = pair.server.seal_split(23, testing::bytes_of("abc"));
    auto tampered = pair.server.seal_split(23, testing::bytes_of("def"));
    tampered[6] ^= 1;
    auto bytes = concat({first, tampered});
    EXPECT_EQ(error_text(tls_receive(pair.client, bytes)), "TLS aborted (BadRecordMac): record authentication failed");
    EXPECT_EQ(take_plaintext(pair.client), testing::bytes_of("abc"));
  }
  {
    auto pair = connected_pair();
    auto bytes = concat({pair.server.seal_split(23, testing::bytes_of("abc")), pair.server.seal_split(22, hex("04000010")),
                         pair.server.seal_split(23, hex("01"))});
    EXPECT_EQ(error_text(tls_receive(pair.client, bytes)), "TLS aborted (UnexpectedMessage): interleaved handshake data");
    EXPECT_EQ(take_plaintext(pair.client), testing::bytes_of("abc"));
  }
}

// Records that carry nothing are dropped up to the cap in a row; a record with content starts the
// count again, and one more past the cap ends the connection with an alert.
TEST(TlsRecord, RecordsWithoutContentAreCappedInARow) {
  const auto ccs = hex("140303000101");
  auto repeated = [](const std::vector<uint8_t>& record, size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.insert(out.end(), record.begin(), record.end());
    return out;
  };
  {
    auto client = fresh_client();
    take_outgoing(client);
    EXPECT_EQ(error_text(tls_receive(client, repeated(ccs, kMaxEmptyRecordsInRow))), "success");
    EXPECT_EQ(error_text(tls_receive(client, ccs)),
              "TLS aborted (UnexpectedMessage): more than 32 change_cipher_spec records in a row");
    EXPECT_EQ(take_outgoing(client), hex("1503030002020a"));
  }
  {
    // Between the handshake's records (here one byte of a message each), change_cipher_spec
    // records are counted from each one.
    auto k = keyed_client();
    for (const char* piece : {"0816", "0016", "0016"}) {
      auto bytes = concat({repeated(ccs, kMaxEmptyRecordsInRow), seal_inner(k.server_write, hex(piece))});
      ASSERT_EQ(error_text(tls_receive(k.client, bytes)), "success") << piece;
    }
  }
  auto pair = connected_pair();
  auto& server = pair.server;
  // Padding only: empty application data behind 16 KiB of zeros.
  std::vector<uint8_t> padded = hex("17");
  padded.resize(16385, 0);
  for (int round = 0; round < 3; ++round) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < kMaxEmptyRecordsInRow; ++i) {
      auto record = seal_inner(*server.write, padded);
      bytes.insert(bytes.end(), record.begin(), record.end());
      ASSERT_EQ(error_text(tls_receive(pair.client, bytes)), "success") << round << " " << i;
      bytes.clear();
    }
    ASSERT_TRUE(tls_receive(pair.client, server.seal_split(23, hex("2a"))));
  }
  EXPECT_EQ(take_plaintext(pair.client), hex("2a2a2a"));
  for (uint32_t i = 0; i < kMaxEmptyRecordsInRow; ++i) ASSERT_TRUE(tls_receive(pair.client, seal_inner(*server.write, padded)));
  EXPECT_EQ(error_text(tls_receive(pair.client, seal_inner(*server.write, padded))),
            "TLS aborted (UnexpectedMessage): more than 32 empty records in a row");
  EXPECT_EQ(pair.server.open_all(take_outgoing(pair.client), 21), hex("020a"));
}

TEST(TlsRecord, InterleavedHandshakeDataIsRefused) {
  auto pair = connected_pair();
  auto bytes = concat({pair.server.seal_split(22, hex("04000010")), pair.server.seal_split(23, hex("01"))});
  EXPECT_EQ(error_text(tls_receive(pair.client, bytes)), "TLS aborted (UnexpectedMessage): interleaved handshake data");
  // The alert is sealed under the application keys.
  EXPECT_EQ(pair.server.open_all(take_outgoing(pair.client), 21), hex("020a"));
}

TEST(TlsRecord, SendingCutsRecordsAt16384) {
  auto pair = connected_pair();
  std::vector<uint8_t> data(40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  ASSERT_TRUE(send_application_data(pair.client, data));
  auto out = take_outgoing(pair.client);
  std::vector<size_t> sizes;
  std::vector<uint8_t> got;
  std::span<const uint8_t> rest(out);
  while (!rest.empty()) {
    const size_t n = size_t{rest[3]} << 8 | rest[4];
    auto inner = pair.server.open(rest.first(5), {rest.begin() + 5, rest.begin() + 5 + static_cast<std::ptrdiff_t>(n)});
    ASSERT_EQ(inner.back(), 23);
    sizes.push_back(inner.size() - 1);
    got.insert(got.end(), inner.begin(), inner.end() - 1);
    rest = rest.subspan(5 + n);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{16384, 16384, 7232}));
  EXPECT_EQ(got, data);
  EXPECT_TRUE(send_application_data(pair.client, {}));
  EXPECT_TRUE(take_outgoing(pair.client).empty());
}

TEST(TlsRecord, WriteKeysRenewAfter2To24Records) {
  auto pair = connected_pair();
  state_of(pair.client).write_keys->sequence = uint64_t{1} << 24;
  pair.server.read->sequence = uint64_t{1} << 24;
  ASSERT_TRUE(send_application_data(pair.client, testing::bytes_of("after")));
  EXPECT_EQ(state_of(pair.client).write_keys->sequence, 1u);
  const auto out = take_outgoing(pair.client);
  // First the KeyUpdate under the old keys, then the data under the next generation.
  const size_t first = 5 + (size_t{out[3]} << 8 | out[4]);
  auto inner = pair.server.open(std::span(out).first(5), {out.begin() + 5, out.begin() + static_cast<std::ptrdiff_t>(first)});
  EXPECT_EQ(inner, hex("1800000100 16"));
  auto next = hkdf_expand_label(pair.server.read->secret, "traffic upd", {}, 32);
  pair.server.read = derive_traffic_keys(kTlsAes128GcmSha256, std::span<const uint8_t, 32>(next.data(), 32));
  EXPECT_EQ(pair.server.open_all(std::span(out).subspan(first), 23), testing::bytes_of("after"));
}

TEST(TlsRecord, CloseNotifyRules) {
  {
    // The peer closes first: the rest of that read is dropped, later input ignored, and our own
    // close_notify then closes the client.
    auto pair = connected_pair();
    auto bytes = concat({pair.server.seal_split(21, hex("0100")), pair.server.seal_split(23, hex("41"))});
    ASSERT_TRUE(tls_receive(pair.client, bytes));
    EXPECT_TRUE(peer_closed(pair.client));
    EXPECT_TRUE(take_plaintext(pair.client).empty());
    EXPECT_TRUE(tls_receive(pair.client, hex("ffffffffff")));
    EXPECT_EQ(state_of(pair.client).state, TlsState::Connected);
    send_close_notify(pair.client);
    EXPECT_EQ(state_of(pair.client).state, TlsState::Closed);
    EXPECT_EQ(pair.server.open_all(take_outgoing(pair.client), 21), hex("0100"));
    EXPECT_EQ(error_text(send_application_data(pair.client, hex("01"))), "TLS connection is closed");
  }
  {
    // We close first: still readable until the peer's close_notify.
    auto pair = connected_pair();
    send_close_notify(pair.client);
    send_close_notify(pair.client);
    EXPECT_EQ(pair.server.open_all(take_outgoing(pair.client), 21), hex("0100"));
    EXPECT_EQ(state_of(pair.client).state, TlsState::Connected);
    EXPECT_EQ(error_text(send_application_data(pair.client, hex("01"))), "TLS connection is closed");
    ASSERT_TRUE(tls_receive(pair.client, pair.server.seal_split(23, hex("42"))));
    EXPECT_EQ(take_plaintext(pair.client), hex("42"));
    ASSERT_TRUE(tls_receive(pair.client, pair.server.seal_split(21, hex("0100"))));
    EXPECT_EQ(state_of(pair.client).state, TlsState::Closed);
  }
  {
    // Closing during the handshake closes at once, with a plaintext alert before any keys.
    auto client = fresh_client();
    take_outgoing(client);
    send_close_notify(client);
    EXPECT_EQ(state_of(client).state, TlsState::Closed);
    EXPECT_EQ(take_outgoing(client), hex("15030300020100"));
  }
}

}  // namespace
}  // namespace moltravine::tls
