#pragma once
// A TLS 1.3 client (RFC 8446) that performs no input or output of its own.
//
// One `TlsClient` is one connection. Its owner moves bytes: whatever the client queues is taken
// with `take_outgoing` and written to the transport (a socket, a pipe, a buffer); whatever the
// transport delivers goes to `tls_receive`; decrypted application data comes out of
// `take_plaintext`. Typical use:
//
//   auto client = start_handshake(std::move(config), random96);      // ClientHello queued
//   while (is_handshaking(*client)) { write(take_outgoing(*client)); tls_receive(*client, read()); }
//   write(take_outgoing(*client));                                   // the client's Finished
//   send_application_data(*client, request); write(take_outgoing(*client));
//   tls_receive(*client, read()); use(take_plaintext(*client));
//   send_close_notify(*client); write(take_outgoing(*client));
//
// After a failed `tls_receive` the owner still writes `take_outgoing`, so the alert reaches the
// peer. The first failure is kept and returned by every later call.
//
// What is offered: cipher suites TLS_AES_128_GCM_SHA256 (0x1301) and
// TLS_CHACHA20_POLY1305_SHA256 (0x1303); the key share x25519, and secp256r1 after a
// HelloRetryRequest (at most one); server_name unless the name is an IP literal; ALPN when
// `protocols` is not empty. No resumption, no early data, no client certificate (a
// CertificateRequest is answered with an empty Certificate). Server signatures accepted in
// CertificateVerify: RSA-PSS with SHA-256/384/512, ECDSA P-256/SHA-256, ECDSA P-384/SHA-384,
// Ed25519.
//
// Limits: a record fragment above 16384 bytes (16640 once records are protected), inner
// plaintext above 16384 bytes, a handshake message above 131072 bytes; application data is sent
// in records of at most 16384 bytes, and the write keys are renewed after 2^24 records. Records
// that carry nothing (change_cipher_spec during the handshake, protected records of padding only)
// are accepted up to `kMaxEmptyRecordsInRow` in a row, so that a peer cannot keep the client busy
// without progress; the next is refused with `kTooManyChangeCipherSpecs` or `kTooManyEmptyRecords`.
//
// Secrets (traffic secrets, key-share private keys, the handshake secret) are overwritten with
// zeros when released or no longer needed.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/aead.hpp"
#include "crypto/hash.hpp"
#include "crypto/public_key.hpp"
#include "crypto/certificate_verifier.hpp"

namespace moltravine::crypto {

inline constexpr uint16_t kTlsAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kTlsChaCha20Poly1305Sha256 = 0x1303;
inline constexpr uint16_t kGroupX25519 = 0x001D;
inline constexpr uint16_t kGroupSecp256r1 = 0x0017;

// Records without content accepted in a row; any record with content starts the count again.
inline constexpr uint32_t kMaxEmptyRecordsInRow = 32;
// The reasons (UnexpectedMessage) when a peer sends more of them.
inline constexpr std::string_view kTooManyChangeCipherSpecs = "more than 32 change_cipher_spec records in a row";
inline constexpr std::string_view kTooManyEmptyRecords = "more than 32 empty records in a row";

// The alert codes of the wire. A received code outside the named ones is kept as it is and
// shows as "Other(code)".
enum class AlertDescription : uint8_t {
  CloseNotify = 0,
  UnexpectedMessage = 10,
  BadRecordMac = 20,
  RecordOverflow = 22,
  HandshakeFailure = 40,
  BadCertificate = 42,
  CertificateExpired = 45,
  UnknownCa = 48,
  IllegalParameter = 47,
  DecodeError = 50,
  DecryptError = 51,
  ProtocolVersion = 70,
  InternalError = 80,
  MissingExtension = 109,
  UnsupportedExtension = 110,
  NoApplicationProtocol = 120,
};

// The variant name ("HandshakeFailure"), or "Other(90)" for a code without a name.
std::string alert_debug_text(AlertDescription alert);

// A TLS failure; small and freely copyable (reasons are fixed texts).
struct TlsError {
  // The peer sent an alert other than close_notify.
  struct PeerAlert {
    AlertDescription alert;
  };
  // The client found a fault and sent `alert` to the peer.
  struct Aborted {
    AlertDescription alert;
    std::string_view reason;
  };
  // The certificate verifier refused the server's chain.
  struct Certificate {
    CertificateError error;
  };
  // The connection can no longer send application data.
  struct Closed {};

  std::variant<PeerAlert, Aborted, Certificate, Closed> value;
};

// "TLS peer sent alert HandshakeFailure", "TLS aborted (DecodeError): truncated message",
// "TLS certificate rejected: <certificate message>", "TLS connection is closed".
std::string tls_error_message(const TlsError& error);

// The keys of one direction, derived from one traffic secret. Move-only; the secret and the key
// are wiped when the value is released.
struct RecordProtection {
  std::variant<AesGcmKey, std::array<uint8_t, 32>> aead;  // AES-128-GCM key, or the ChaCha20 key
  std::array<uint8_t, 32> secret{};                       // the traffic secret
  uint64_t sequence = 0;                                  // next record's sequence number
  std::array<uint8_t, 12> iv{};
  uint16_t cipher_suite = 0;

  RecordProtection() = default;
  RecordProtection(RecordProtection&&) noexcept = default;
  RecordProtection& operator=(RecordProtection&&) noexcept;
  RecordProtection(const RecordProtection&) = delete;
  RecordProtection& operator=(const RecordProtection&) = delete;
  ~RecordProtection();
};

// Configuration, owned by the client.
struct TlsConfig {
  std::string server_name;               // 1 to 253 bytes: host name or IP literal
  std::vector<std::string> protocols;    // ALPN names in order of preference, each 1 to 255 bytes
  std::unique_ptr<CertificateVerifier> verifier;
};

// Handshake states.
enum class TlsState : uint8_t {
  WaitServerHello = 0,
  WaitEncryptedExtensions = 1,
  WaitCertificate = 2,  // or a CertificateRequest first
  WaitCertificateVerify = 3,
  WaitFinished = 4,
  Connected = 5,
  Closed = 6,
};

// One connection. The fields are open for the record layer, the handshake and their tests;
// owners use the functions below.
struct TlsClient {
  std::optional<RecordProtection> read_keys;
  std::optional<RecordProtection> write_keys;
  std::optional<RecordProtection> handshake_write_keys;
  TlsConfig config;
  std::optional<TlsError> error;
  std::array<uint8_t, 32> client_random{};
  std::array<uint8_t, 32> x25519_private{};
  std::array<uint8_t, 32> p256_private{};
  Sha256 transcript = sha256_new();
  std::vector<uint8_t> client_hello;      // the last ClientHello sent, header included
  std::vector<uint8_t> handshake_secret;  // empty until a ServerHello was accepted
  std::vector<uint8_t> received;          // bytes not yet consumed as whole records
  std::vector<uint8_t> handshake_buffer;  // handshake bytes not yet consumed as whole messages
  std::vector<uint8_t> outgoing;
  std::vector<uint8_t> plaintext;
  std::optional<std::string> selected_protocol;
  std::optional<PublicKey> server_key;
  uint64_t max_fragment = 16384;
  uint32_t key_changes = 0;
  uint32_t empty_records = 0;  // records in a row that carried nothing
  uint16_t offered_group = kGroupX25519;
  uint16_t cipher_suite = 0;
  bool retried = false;
  bool certificate_requested = false;
  bool peer_closed = false;
  bool close_sent = false;
  TlsState state = TlsState::WaitServerHello;

  TlsClient() = default;
  TlsClient(TlsClient&&) noexcept = default;
  // The client replaced is released first, so its secrets are wiped.
  TlsClient& operator=(TlsClient&&) noexcept;
  ~TlsClient();
};

// ---- the owner's operations ----------------------------------------------------------------

// A client in state 0 with its first ClientHello (x25519, no cookie) queued. `random` gives the
// client random, the x25519 private key and the P-256 private key, 32 bytes each in that order.
// Refuses a server name that is empty or longer than 253 bytes with InternalError "invalid
// server name", queueing nothing.
std::expected<TlsClient, TlsError> start_handshake(TlsConfig config, std::span<const uint8_t, 96> random);

// Consumes every complete record of what was received so far plus `bytes`. Handshake records
// drive the handshake, which may queue the client's next flight; application data goes to
// `plaintext`; an alert from the peer ends the connection. Any failure sends the matching alert,
// closes the client for good and is returned by every later call. In the closed state input is
// ignored.
std::expected<void, TlsError> tls_receive(TlsClient& client, std::span<const uint8_t> bytes);

// Queues `data` as application-data records of at most `max_fragment` bytes. Fails with the
// stored error (or `Closed`) unless the handshake is complete and no close_notify was sent.
std::expected<void, TlsError> send_application_data(TlsClient& client, std::span<const uint8_t> data);

// Queues close_notify once. The client closes when the peer closed already or the handshake is
// not complete; otherwise it stays readable until the peer's close_notify.
void send_close_notify(TlsClient& client);

std::vector<uint8_t> take_outgoing(TlsClient& client);
std::vector<uint8_t> take_plaintext(TlsClient& client);
bool is_handshaking(const TlsClient& client);
bool peer_closed(const TlsClient& client);
// The ALPN protocol the server chose, if it chose one (always one of `protocols`).
std::optional<std::string_view> selected_protocol(const TlsClient& client);

// ---- record layer ----------------------------------------------------------------------------

// Queues one alert record: warning level for close_notify, fatal otherwise; sealed with the
// current sending keys, or in the clear before any exist.
void send_alert(TlsClient& client, AlertDescription alert);

// One protected record (header, ciphertext, tag) of `payload` with inner type `content_type`;
// advances `keys.sequence`.
std::vector<uint8_t> seal_record(RecordProtection& keys, uint8_t content_type, std::span<const uint8_t> payload);
// The same, appended to `out`.
void append_sealed_record(RecordProtection& keys, uint8_t content_type, std::span<const uint8_t> payload,
                          std::vector<uint8_t>& out);

// Key, IV and prepared AEAD of `cipher_suite` (0x1301 or 0x1303) from a 32-byte traffic secret.
RecordProtection derive_traffic_keys(uint16_t cipher_suite, std::span<const uint8_t, 32> secret);

// Queues a KeyUpdate (update_not_requested) under the current write keys, then moves them to
// the next generation. Needs the application keys.
void update_traffic_keys(TlsClient& client);

// ---- handshake -------------------------------------------------------------------------------

// Consumes every complete message of `handshake_buffer`.
std::expected<void, TlsError> process_handshake(TlsClient& client);

// The ClientHello (header included) offering `group`'s key share and echoing `cookie`.
std::vector<uint8_t> build_client_hello(const TlsClient& client, uint16_t group,
                                        std::optional<std::span<const uint8_t>> cookie);

// Adds `message` to the transcript, keeps it as `client_hello` and queues it as one plaintext
// record (version 03 01 for the first, 03 03 after a HelloRetryRequest).
void queue_client_hello(TlsClient& client, std::vector<uint8_t> message);

// Type byte, 24-bit length, body.
std::vector<uint8_t> frame_handshake_message(uint8_t type, std::span<const uint8_t> body);

struct TlsExtension {
  uint16_t type;
  std::span<const uint8_t> data;
};
// The entries of an extension block in order. DecodeError "truncated message" for a remainder of
// 1 to 3 bytes or an entry running past the block; IllegalParameter "duplicate extension".
std::expected<std::vector<TlsExtension>, TlsError> parse_extensions(std::span<const uint8_t> block);

// Whether the kept ClientHello carries an extension of `type`.
bool client_hello_offered(const TlsClient& client, uint16_t type);

// Whether `name` reads as an IP literal as the chain verifier reads one (then no server_name is
// sent).
bool is_ip_literal(std::string_view name);

}  // namespace moltravine::crypto
