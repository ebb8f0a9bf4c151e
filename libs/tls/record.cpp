// The TLS 1.3 record layer: framing, protection, alerts, closing and key renewal.

#include <cstring>
#include <new>
#include <utility>

#include "sys/process.hpp"
#include "tls/internal/client_state.hpp"
#include "tls/tls.hpp"

namespace moltravine::tls::internal {

using crypto::AeadError;
using crypto::AeadTag;
using crypto::AesGcmKey;

namespace {

constexpr size_t kHeaderBytes = 5;
constexpr size_t kTagBytes = 16;
constexpr size_t kMaxPlaintext = 16384;
// 16384 + 256 = 16640 is the fragment limit receive_bytes applies once read keys exist; before
// that, kMaxPlaintext applies.
constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;
// Application keys are renewed well before AES-GCM's record limit.
constexpr uint64_t kRecordsPerKey = uint64_t{1} << 24;

// XORs the 64-bit sequence, big-endian, into the IV's last eight bytes; the first four stay as
// they are. Sequence 1 flips only the lowest bit of nonce[11] (i = 7, shift 0).
std::array<uint8_t, 12> record_nonce(const RecordProtection& keys) {
  std::array<uint8_t, 12> nonce = keys.iv;
  for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(keys.sequence >> (56 - 8 * i));
  return nonce;
}

// Opens `data` (ciphertext then tag) in place; true when the tag matched.
bool open_in_place(RecordProtection& keys, std::span<const uint8_t, 5> header, std::span<uint8_t> data) {
  // Precondition: data holds at least the 16-byte tag, which receive_protected checks first. The
  // header is the additional authenticated data.
  const auto nonce = record_nonce(keys);
  const auto body = data.first(data.size() - kTagBytes);
  const std::span<const uint8_t, 16> tag(data.data() + body.size(), kTagBytes);
  std::expected<void, AeadError> opened;
  if (const auto* gcm = std::get_if<AesGcmKey>(&keys.aead)) {
    opened = crypto::aes_gcm_open(*gcm, nonce, header, body, tag);
  } else {
    // Any key that is not AesGcmKey is the variant's second alternative and is opened with
    // ChaCha20-Poly1305.
    opened = crypto::chacha20_poly1305_open(std::get<1>(keys.aead), nonce, header, body, tag);
  }
  // The sequence advances only for a record that opened, so the next nonce matches the peer's next
  // record.
  if (!opened) return false;
  ++keys.sequence;
  return true;
}

// The keys that seal what the client sends now: the application keys once connected, the
// handshake keys before (or none yet).
RecordProtection* sending_keys(ClientState& client) {
  // Connected picks write_keys and any earlier state picks handshake_write_keys. An empty slot
  // yields nullptr, and send_alert then writes the alert in plaintext.
  auto& slot = client.state == TlsState::Connected ? client.write_keys : client.handshake_write_keys;
  return slot ? &*slot : nullptr;
}

AlertDescription alert_for(const x509::CertificateError& error) {
  switch (error.kind) {
    case x509::CertificateErrorKind::Expired: return AlertDescription::CertificateExpired;
    case x509::CertificateErrorKind::UntrustedRoot: return AlertDescription::UnknownCa;
    default: return AlertDescription::BadCertificate;
  }
}

// Sends the alert that `error` calls for, closes the client and keeps the error.
std::unexpected<TlsError> fail(ClientState& client, TlsError error) {
  // Only Aborted and Certificate errors queue an alert; PeerAlert and Closed queue nothing. The
  // stored error is what receive_bytes and send_application_records return from then on.
  if (const auto* a = std::get_if<TlsError::Aborted>(&error.value)) {
    send_alert(client, a->alert);
  } else if (const auto* c = std::get_if<TlsError::Certificate>(&error.value)) {
    send_alert(client, alert_for(c->error));
  }
  client.state = TlsState::Closed;
  client.error = error;
  return std::unexpected(error);
}

std::expected<void, TlsError> receive_alert(ClientState& client, std::span<const uint8_t> content) {
  // The level byte is not checked. Any description but close_notify becomes PeerAlert, and
  // close_notify before Connected counts as a handshake failure.
  if (content.size() != 2) return aborted(AlertDescription::DecodeError, "malformed alert");
  const auto description = static_cast<AlertDescription>(content[1]);
  if (description != AlertDescription::CloseNotify) return std::unexpected(TlsError{TlsError::PeerAlert{description}});
  if (client.state != TlsState::Connected) {
    return aborted(AlertDescription::HandshakeFailure, "closed during the handshake");
  }
  // The state becomes Closed only once both sides have sent close_notify. Otherwise it stays
  // Connected, and receive_bytes stops reading records because peer_closed is set.
  client.peer_closed = true;
  if (client.close_sent) client.state = TlsState::Closed;
  return {};
}

// Counts a record that carried nothing; past the cap the peer is refused with `reason`.
std::expected<void, TlsError> count_empty_record(ClientState& client, std::string_view reason) {
  // The increment comes first: with the cap of 32, the 32nd empty record in a row passes and the
  // 33rd is refused. Handshake bytes and non-empty application data reset the count.
  if (++client.empty_records > kMaxEmptyRecordsInRow) return aborted(AlertDescription::UnexpectedMessage, reason);
  return {};
}

std::expected<void, TlsError> receive_handshake_bytes(ClientState& client, std::span<const uint8_t> content) {
  if (content.empty()) return aborted(AlertDescription::UnexpectedMessage, "empty handshake record");
  client.empty_records = 0;
  put_bytes(client.handshake_buffer, content);
  return process_handshake(client);
}

// Opens the record at the end of `client.plaintext`: copying it there is the only copy its bytes
// make on the way in. Application data stays; the content of a handshake or alert record is taken
// back out, and on any refusal the plaintext is as it was.
std::expected<void, TlsError> receive_protected(ClientState& client, std::span<const uint8_t, 5> header,
                                                std::span<const uint8_t> fragment) {
  if (!client.read_keys) return aborted(AlertDescription::UnexpectedMessage, "unexpected record type");
  // The minimum of 17 is one byte of inner content type plus the 16-byte tag.
  if (fragment.size() < 1 + kTagBytes) return aborted(AlertDescription::BadRecordMac, "short record");
  auto& plaintext = client.plaintext;
  const size_t start = plaintext.size();
  // The fragment is appended and opened in place. record points into plaintext's storage, so
  // nothing may append to plaintext while record is in use.
  put_bytes(plaintext, fragment);
  const std::span<uint8_t> record(plaintext.data() + start, fragment.size());
  if (!open_in_place(*client.read_keys, header, record)) {
    plaintext.resize(start);
    return aborted(AlertDescription::BadRecordMac, "record authentication failed");
  }
  const auto inner = record.first(record.size() - kTagBytes);
  size_t end = inner.size();
  while (end > 0 && inner[end - 1] == 0) --end;
  if (end == 0) {
    plaintext.resize(start);
    return aborted(AlertDescription::UnexpectedMessage, "empty inner type");
  }
  const uint8_t type = inner[end - 1];
  const size_t content_size = end - 1;
  // Application data stays where it was opened only when connected, within 16384 bytes and with no
  // partial handshake message pending. The resize drops the type, padding and tag.
  if (type == kContentApplicationData && content_size <= kMaxPlaintext && client.state == TlsState::Connected &&
      client.handshake_buffer.empty()) {
    plaintext.resize(start + content_size);
    if (content_size == 0) return count_empty_record(client, kTooManyEmptyRecords);
    client.empty_records = 0;
    return {};
  }
  // The content must be copied before the truncation below, after which inner lies beyond the
  // vector's size.
  const std::vector<uint8_t> content(inner.begin(), inner.begin() + static_cast<std::ptrdiff_t>(content_size));
  plaintext.resize(start);
  if (content.size() > kMaxPlaintext) return aborted(AlertDescription::RecordOverflow, "plaintext too long");
  switch (type) {
    // Application data reaching here was refused by the path above. Before Connected it is
    // premature; once connected, it means a handshake message is half received.
    case kContentApplicationData:
      if (client.state != TlsState::Connected) {
        return aborted(AlertDescription::UnexpectedMessage, "unexpected inner content type");
      }
      return aborted(AlertDescription::UnexpectedMessage, "interleaved handshake data");
    case kContentHandshake: return receive_handshake_bytes(client, content);
    case kContentAlert: return receive_alert(client, content);
    default: return aborted(AlertDescription::UnexpectedMessage, "unexpected inner content type");
  }
}

std::expected<void, TlsError> receive_record(ClientState& client, std::span<const uint8_t, 5> header,
                                             std::span<const uint8_t> fragment) {
  // Once read keys exist, handshake and alert records must arrive protected inside outer
  // application-data records.
  const bool protected_phase = client.read_keys.has_value();
  switch (header[0]) {
    case kContentChangeCipherSpec:
      // A change_cipher_spec of exactly the byte 1 is dropped but counted while the state orders
      // before Connected. Any other one, or any once connected, is refused.
      if (fragment.size() == 1 && fragment[0] == 1 && client.state < TlsState::Connected) {
        return count_empty_record(client, kTooManyChangeCipherSpecs);
      }
      return aborted(AlertDescription::UnexpectedMessage, "unexpected record type");
    case kContentApplicationData: return receive_protected(client, header, fragment);
    case kContentHandshake:
      if (protected_phase) return aborted(AlertDescription::UnexpectedMessage, "unexpected record type");
      return receive_handshake_bytes(client, fragment);
    case kContentAlert:
      if (protected_phase) return aborted(AlertDescription::UnexpectedMessage, "unexpected record type");
      return receive_alert(client, fragment);
    default: return aborted(AlertDescription::UnexpectedMessage, "unexpected record type");
  }
}

}  // namespace

// Writes outer type 23 and version 0x0303, then the payload and the real content type. It seals
// the body in place with the header as additional data and appends the tag. No padding is added: a
// 5-byte payload gets length 5 + 1 + 16 = 22.
void append_sealed_record(RecordProtection& keys, uint8_t content_type, std::span<const uint8_t> payload,
                          std::vector<uint8_t>& out) {
  const size_t start = out.size();
  const size_t inner = payload.size() + 1;
  out.reserve(start + kHeaderBytes + inner + kTagBytes);
  out.push_back(kContentApplicationData);
  out.push_back(0x03);
  out.push_back(0x03);
  put_u16(out, static_cast<uint32_t>(inner + kTagBytes));
  put_bytes(out, payload);
  out.push_back(content_type);
  const auto nonce = record_nonce(keys);
  const std::span<const uint8_t, 5> header(out.data() + start, kHeaderBytes);
  const std::span<uint8_t> body(out.data() + start + kHeaderBytes, inner);
  std::expected<AeadTag, AeadError> tag;
  if (const auto* gcm = std::get_if<AesGcmKey>(&keys.aead)) {
    tag = crypto::aes_gcm_seal(*gcm, nonce, header, body);
  } else {
    tag = crypto::chacha20_poly1305_seal(std::get<1>(keys.aead), nonce, header, body);
  }
  // A sealing failure is treated as an internal fault rather than returned to the caller.
  if (!tag) sys::internal_fault("a record longer than its AEAD allows");
  out.insert(out.end(), tag->begin(), tag->end());
  ++keys.sequence;
}

std::vector<uint8_t> seal_record(RecordProtection& keys, uint8_t content_type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> record;
  append_sealed_record(keys, content_type, payload, record);
  return record;
}

void send_alert(ClientState& client, AlertDescription alert) {
  const uint8_t level = alert == AlertDescription::CloseNotify ? 1 : 2;
  const uint8_t body[2] = {level, static_cast<uint8_t>(alert)};
  if (auto* keys = sending_keys(client)) {
    append_sealed_record(*keys, kContentAlert, body, client.outgoing);
    return;
  }
  const uint8_t record[7] = {kContentAlert, 0x03, 0x03, 0x00, 0x02, body[0], body[1]};
  put_bytes(client.outgoing, record);
}

// The KeyUpdate is sealed under the current keys, and only then are the keys replaced by the next
// generation, so the peer can still open it.
void send_key_update(ClientState& client) {
  if (!client.write_keys) sys::internal_fault("key update before the application keys");
  static constexpr uint8_t kKeyUpdate[] = {24, 0, 0, 1, 0};
  append_sealed_record(*client.write_keys, kContentHandshake, kKeyUpdate, client.outgoing);
  client.write_keys = next_generation_keys(*client.write_keys);
}

std::expected<void, TlsError> receive_bytes(ClientState& client, std::span<const uint8_t> bytes) {
  // The first failure is returned again; a closed client without one ignores the input.
  if (client.error) return std::unexpected(*client.error);
  if (client.state == TlsState::Closed) return {};
  // Whole records are read where they arrived; only a record still incomplete is kept, and bytes
  // after such a record join it.
  auto& received = client.received;
  // Without leftover bytes, the input is parsed where it arrived; with leftover, the new bytes are
  // appended and the buffer is parsed.
  const bool joined = !received.empty();
  if (joined) put_bytes(received, bytes);
  const std::span<const uint8_t> input = joined ? std::span<const uint8_t>(received) : bytes;
  size_t pos = 0;
  std::expected<void, TlsError> result;
  while (input.size() - pos >= kHeaderBytes && client.state != TlsState::Closed && !client.peer_closed) {
    const size_t length = base::load_be16(input.data() + pos + 3);
    const size_t limit = client.read_keys ? kMaxCiphertext : kMaxPlaintext;
    // The length is checked before waiting for the body, so an oversized header is refused at
    // once.
    if (length > limit) {
      result = aborted(AlertDescription::RecordOverflow, "record too long");
      break;
    }
    if (input.size() - pos < kHeaderBytes + length) break;
    std::array<uint8_t, 5> header;
    std::memcpy(header.data(), input.data() + pos, kHeaderBytes);
    const auto fragment = input.subspan(pos + kHeaderBytes, length);
    pos += kHeaderBytes + length;
    result = receive_record(client, header, fragment);
    if (!result) break;
  }
  // After a failure or a close, the leftover is dropped. Otherwise the consumed prefix is removed,
  // or the unread tail (often empty) is saved.
  if (!result || client.peer_closed || client.state == TlsState::Closed) {
    received.clear();
  } else if (joined) {
    received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(pos));
  } else {
    put_bytes(received, input.subspan(pos));
  }
  if (!result) return fail(client, result.error());
  return {};
}

std::expected<void, TlsError> send_application_records(ClientState& client, std::span<const uint8_t> data) {
  // Empty data succeeds before the state check, even on a closed client.
  if (data.empty()) return {};
  if (client.state != TlsState::Connected || client.close_sent) {
    return std::unexpected(client.error ? *client.error : TlsError{TlsError::Closed{}});
  }
  // Each record adds 5 + 1 + 16 = 22 bytes of framing and tag. For example, 40000 bytes at 16384
  // per record reserve overhead for 3 records, 66 bytes.
  client.outgoing.reserve(client.outgoing.size() + data.size() +
                          (data.size() / client.max_fragment + 1) * (kHeaderBytes + 1 + kTagBytes));
  while (!data.empty()) {
    const size_t take = std::min<uint64_t>(data.size(), client.max_fragment);
    // Checked before each record: at 2^24, the KeyUpdate goes out first and the data is sealed
    // under the new generation, whose sequence starts again.
    if (client.write_keys->sequence >= kRecordsPerKey) send_key_update(client);
    append_sealed_record(*client.write_keys, kContentApplicationData, data.first(take), client.outgoing);
    data = data.subspan(take);
  }
  return {};
}

void queue_close_notify(ClientState& client) {
  if (client.state == TlsState::Closed || client.close_sent) return;
  send_alert(client, AlertDescription::CloseNotify);
  client.close_sent = true;
  // The client closes at once when the peer closed already or the handshake is not complete.
  // Otherwise it stays Connected and readable, and close_sent makes later calls queue nothing.
  if (client.peer_closed || client.state != TlsState::Connected) client.state = TlsState::Closed;
}

}  // namespace moltravine::tls::internal
