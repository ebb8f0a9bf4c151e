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
// zeros when released or no longer needed. The client's state is opaque here; its layout is in
// internal/client_state.hpp.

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

#include "x509/chain_verify.hpp"

namespace moltravine::tls {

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
    x509::CertificateError error;
  };
  // The connection can no longer send application data.
  struct Closed {};

  std::variant<PeerAlert, Aborted, Certificate, Closed> value;
};

// "TLS peer sent alert HandshakeFailure", "TLS aborted (DecodeError): truncated message",
// "TLS certificate rejected: <certificate message>", "TLS connection is closed".
std::string tls_error_message(const TlsError& error);

// Configuration, owned by the client.
struct TlsConfig {
  std::string server_name;               // 1 to 253 bytes: host name or IP literal
  std::vector<std::string> protocols;    // ALPN names in order of preference, each 1 to 255 bytes
  std::unique_ptr<x509::CertificateVerifier> verifier;
};

namespace internal {
struct ClientState;
}

// One connection: the handshake's progress, the keys of both directions and the bytes queued
// each way. Opaque; its owner drives it with the operations below. Move-only; its secrets are
// wiped when it is released (a moved-from client may only be released or assigned to).
class TlsClient {
 public:
  TlsClient(TlsClient&&) noexcept;
  // The client replaced is released first, so its secrets are wiped.
  TlsClient& operator=(TlsClient&&) noexcept;
  ~TlsClient();

 private:
  explicit TlsClient(std::unique_ptr<internal::ClientState> state);
  friend internal::ClientState& state_of(TlsClient& client);
  friend const internal::ClientState& state_of(const TlsClient& client);
  friend std::expected<TlsClient, TlsError> start_handshake(TlsConfig config, std::span<const uint8_t, 96> random);

  std::unique_ptr<internal::ClientState> state_;
};

// ---- the owner's operations ----------------------------------------------------------------

// A client waiting for the ServerHello, with its first ClientHello (x25519, no cookie) queued.
// `random` gives the client random, the x25519 private key and the P-256 private key, 32 bytes
// each in that order.
// Refuses a server name that is empty or longer than 253 bytes with InternalError "invalid
// server name", queueing nothing.
std::expected<TlsClient, TlsError> start_handshake(TlsConfig config, std::span<const uint8_t, 96> random);

// Consumes every complete record of what was received so far plus `bytes`. Handshake records
// drive the handshake, which may queue the client's next flight; application data waits for
// `take_plaintext`; an alert from the peer ends the connection. Any failure sends the matching alert,
// closes the client for good and is returned by every later call. In the closed state input is
// ignored.
std::expected<void, TlsError> tls_receive(TlsClient& client, std::span<const uint8_t> bytes);

// Queues `data` as application-data records of at most 16384 bytes. Fails with the
// stored error (or `Closed`) unless the handshake is complete and no close_notify was sent.
std::expected<void, TlsError> send_application_data(TlsClient& client, std::span<const uint8_t> data);

// Queues close_notify once. The client closes when the peer closed already or the handshake is
// not complete; otherwise it stays readable until the peer's close_notify.
void send_close_notify(TlsClient& client);

std::vector<uint8_t> take_outgoing(TlsClient& client);
std::vector<uint8_t> take_plaintext(TlsClient& client);
// Before the handshake completed (and no failure ended it).
bool is_handshaking(const TlsClient& client);
// The handshake completed and neither a failure nor the closing of both sides ended it; the
// client may have sent close_notify and still read.
bool is_connected(const TlsClient& client);
// Ended for good: a failure, or close_notify both ways. Input is ignored from then on.
bool is_closed(const TlsClient& client);
// The peer sent close_notify.
bool peer_closed(const TlsClient& client);
// The ALPN protocol the server chose, if it chose one (always one of `protocols`).
std::optional<std::string_view> selected_protocol(const TlsClient& client);

}  // namespace moltravine::tls
