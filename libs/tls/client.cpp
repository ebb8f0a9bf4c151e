// The owner's side of a TLS client: the opaque handle, its operations, and the texts of errors.

#include <string>
#include <utility>

#include "crypto/secret.hpp"
#include "tls/internal/client_state.hpp"
#include "tls/tls.hpp"

namespace moltravine::tls {

using internal::ClientState;
using internal::TlsState;

namespace internal {

// Wipes the key-exchange private keys and the handshake secret when the state is destroyed, which
// covers a handshake that ends before the code paths that wipe them earlier.
ClientState::~ClientState() {
  crypto::wipe_secret(x25519_private.data(), x25519_private.size());
  crypto::wipe_secret(p256_private.data(), p256_private.size());
  crypto::wipe_secret(handshake_secret.data(), handshake_secret.size());
}

}  // namespace internal

// Takes sole ownership of a prepared state; start_handshake builds one this way.
TlsClient::TlsClient(std::unique_ptr<ClientState> state) : state_(std::move(state)) {}
// Moves transfer the state pointer, and the moved-from client holds none.
TlsClient::TlsClient(TlsClient&&) noexcept = default;
TlsClient& TlsClient::operator=(TlsClient&&) noexcept = default;
TlsClient::~TlsClient() = default;

// Gives the free functions below access to the client's private state.
ClientState& state_of(TlsClient& client) { return *client.state_; }
const ClientState& state_of(const TlsClient& client) { return *client.state_; }

std::string alert_debug_text(AlertDescription alert) {
  switch (alert) {
    case AlertDescription::CloseNotify: return "CloseNotify";
    case AlertDescription::UnexpectedMessage: return "UnexpectedMessage";
    case AlertDescription::BadRecordMac: return "BadRecordMac";
    case AlertDescription::RecordOverflow: return "RecordOverflow";
    case AlertDescription::HandshakeFailure: return "HandshakeFailure";
    case AlertDescription::BadCertificate: return "BadCertificate";
    case AlertDescription::CertificateExpired: return "CertificateExpired";
    case AlertDescription::UnknownCa: return "UnknownCa";
    case AlertDescription::IllegalParameter: return "IllegalParameter";
    case AlertDescription::DecodeError: return "DecodeError";
    case AlertDescription::DecryptError: return "DecryptError";
    case AlertDescription::ProtocolVersion: return "ProtocolVersion";
    case AlertDescription::InternalError: return "InternalError";
    case AlertDescription::MissingExtension: return "MissingExtension";
    case AlertDescription::UnsupportedExtension: return "UnsupportedExtension";
    case AlertDescription::NoApplicationProtocol: return "NoApplicationProtocol";
  }
  // Alert values outside the listed names are shown by number, e.g. Other(200).
  return "Other(" + std::to_string(static_cast<unsigned>(alert)) + ")";
}

std::string tls_error_message(const TlsError& error) {
  struct Visitor {
    std::string operator()(const TlsError::PeerAlert& e) const {
      return "TLS peer sent alert " + alert_debug_text(e.alert);
    }
    std::string operator()(const TlsError::Aborted& e) const {
      return "TLS aborted (" + alert_debug_text(e.alert) + "): " + std::string(e.reason);
    }
    std::string operator()(const TlsError::Certificate& e) const {
      return "TLS certificate rejected: " + e.error.message();
    }
    std::string operator()(const TlsError::Closed&) const { return "TLS connection is closed"; }
  };
  // Each TlsError alternative gets its own text; Aborted adds the alert name and the local reason.
  return std::visit(Visitor{}, error.value);
}

std::expected<void, TlsError> tls_receive(TlsClient& client, std::span<const uint8_t> bytes) {
  return internal::receive_bytes(state_of(client), bytes);
}

std::expected<void, TlsError> send_application_data(TlsClient& client, std::span<const uint8_t> data) {
  return internal::send_application_records(state_of(client), data);
}

void send_close_notify(TlsClient& client) { internal::queue_close_notify(state_of(client)); }

// std::exchange hands over the buffer and leaves an empty one, so each queued byte is returned
// exactly once.
std::vector<uint8_t> take_outgoing(TlsClient& client) { return std::exchange(state_of(client).outgoing, {}); }
// Decrypted application data works the same way: the caller takes everything received so far.
std::vector<uint8_t> take_plaintext(TlsClient& client) { return std::exchange(state_of(client).plaintext, {}); }
// This relies on every handshake state being ordered before Connected in TlsState.
bool is_handshaking(const TlsClient& client) { return state_of(client).state < TlsState::Connected; }
bool is_connected(const TlsClient& client) { return state_of(client).state == TlsState::Connected; }
bool is_closed(const TlsClient& client) { return state_of(client).state == TlsState::Closed; }
bool peer_closed(const TlsClient& client) { return state_of(client).peer_closed; }

// The returned view points into the client's state and stays valid only while that state lives and
// its protocol is not replaced.
std::optional<std::string_view> selected_protocol(const TlsClient& client) {
  const auto& chosen = state_of(client).selected_protocol;
  if (!chosen) return std::nullopt;
  return std::string_view(*chosen);
}

}  // namespace moltravine::tls
