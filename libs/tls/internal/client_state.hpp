#pragma once
// The state of one TLS client and the steps of its record layer and handshake, kept out of
// tls.hpp so that an owner can only drive the client through its operations.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_cursor.hpp"
#include "base/endian.hpp"
#include "crypto/hash.hpp"
#include "crypto/public_key.hpp"
#include "tls/internal/key_schedule.hpp"
#include "tls/tls.hpp"

namespace moltravine::tls {

namespace internal {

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

struct ClientState {
  std::optional<RecordProtection> read_keys;
  std::optional<RecordProtection> write_keys;
  std::optional<RecordProtection> handshake_write_keys;
  TlsConfig config;
  std::optional<TlsError> error;
  std::array<uint8_t, 32> client_random{};
  std::array<uint8_t, 32> x25519_private{};
  std::array<uint8_t, 32> p256_private{};
  crypto::Sha256 transcript = crypto::sha256_new();
  std::vector<uint8_t> client_hello;      // the last ClientHello sent, header included
  std::vector<uint8_t> handshake_secret;  // empty until a ServerHello was accepted
  std::vector<uint8_t> received;          // bytes not yet consumed as whole records
  std::vector<uint8_t> handshake_buffer;  // handshake bytes not yet consumed as whole messages
  std::vector<uint8_t> outgoing;
  std::vector<uint8_t> plaintext;
  std::optional<std::string> selected_protocol;
  std::optional<crypto::PublicKey> server_key;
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

  ClientState() = default;
  ClientState(const ClientState&) = delete;
  ClientState& operator=(const ClientState&) = delete;
  // Wipes the key-share private keys and the handshake secret.
  ~ClientState();
};

inline constexpr uint8_t kContentChangeCipherSpec = 20;
inline constexpr uint8_t kContentAlert = 21;
inline constexpr uint8_t kContentHandshake = 22;
inline constexpr uint8_t kContentApplicationData = 23;

inline std::unexpected<TlsError> aborted(AlertDescription alert, std::string_view reason) {
  return std::unexpected(TlsError{TlsError::Aborted{alert, reason}});
}

inline void put_u16(std::vector<uint8_t>& out, uint32_t value) { base::append_be16(out, static_cast<uint16_t>(value)); }
inline void put_u24(std::vector<uint8_t>& out, uint32_t value) { base::append_be24(out, value); }
inline void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// ---- record layer ----------------------------------------------------------------------------

// Queues one alert record: warning level for close_notify, fatal otherwise; sealed with the
// current sending keys, or in the clear before any exist.
void send_alert(ClientState& client, AlertDescription alert);

// One protected record (header, ciphertext, tag) of `payload` with inner type `content_type`;
// advances `keys.sequence`.
std::vector<uint8_t> seal_record(RecordProtection& keys, uint8_t content_type, std::span<const uint8_t> payload);
// The same, appended to `out`.
void append_sealed_record(RecordProtection& keys, uint8_t content_type, std::span<const uint8_t> payload,
                          std::vector<uint8_t>& out);

// Queues a KeyUpdate (update_not_requested) under the current write keys, then moves them to
// the next generation. Needs the application keys.
void send_key_update(ClientState& client);

// The steps of the owner's operations of tls.hpp, on the state itself.
std::expected<void, TlsError> receive_bytes(ClientState& client, std::span<const uint8_t> bytes);
std::expected<void, TlsError> send_application_records(ClientState& client, std::span<const uint8_t> data);
void queue_close_notify(ClientState& client);

// ---- handshake -------------------------------------------------------------------------------

// Consumes every complete message of `handshake_buffer`.
std::expected<void, TlsError> process_handshake(ClientState& client);

// The ClientHello (header included) offering `group`'s key share and echoing `cookie`.
std::vector<uint8_t> build_client_hello(const ClientState& client, uint16_t group,
                                        std::optional<std::span<const uint8_t>> cookie);

// Adds `message` to the transcript, keeps it as `client_hello` and queues it as one plaintext
// record (version 03 01 for the first, 03 03 after a HelloRetryRequest).
void queue_client_hello(ClientState& client, std::vector<uint8_t> message);

// Type byte, 24-bit length, body.
std::vector<uint8_t> frame_handshake_message(uint8_t type, std::span<const uint8_t> body);

struct TlsExtension {
  uint16_t type;
  std::span<const uint8_t> data;
};
// The entries of a TLS extension block in order. DecodeError "truncated message" for a remainder
// of 1 to 3 bytes or an entry running past the block; IllegalParameter "duplicate extension".
std::expected<std::vector<TlsExtension>, TlsError> parse_extension_block(std::span<const uint8_t> block);

// Whether the kept ClientHello carries an extension of `type`.
bool client_hello_offered(const ClientState& client, uint16_t type);

// Whether `name` reads as an IP literal as the chain verifier reads one (then no server_name is
// sent).
bool is_ip_literal(std::string_view name);

}  // namespace internal

// The state behind an owner's client.
internal::ClientState& state_of(TlsClient& client);
const internal::ClientState& state_of(const TlsClient& client);

}  // namespace moltravine::tls
