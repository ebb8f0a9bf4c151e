// The TLS 1.3 client handshake: ClientHello, the server's flight, the key schedule and the
// messages that follow the handshake.

#include <algorithm>
#include <cstring>
#include <new>

#include "crypto/ct_mask.hpp"
#include "crypto/ec.hpp"
#include "crypto/secret.hpp"
#include "crypto/signature.hpp"
#include "crypto/x25519.hpp"
#include "tls/internal/client_state.hpp"
#include "tls/internal/key_schedule.hpp"
#include "tls/tls.hpp"
#include "x509/chain_verify.hpp"

namespace moltravine::tls {

namespace internal {

using crypto::Ec;
using crypto::EcCurve;
using crypto::Ed25519Key;
using crypto::HashId;
using crypto::PublicKey;
using crypto::Rsa;
using crypto::SecretBytes;
using crypto::SignatureKind;

namespace {

// These are the handshake message type codes, taken from the first byte of each framed message.
constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kEncryptedExtensions = 8;
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kCertificateRequest = 13;
constexpr uint8_t kCertificateVerify = 15;
constexpr uint8_t kFinished = 20;
constexpr uint8_t kKeyUpdate = 24;
constexpr uint8_t kMessageHash = 254;

// These are extension type codes as they appear in the 16-bit type field of each extension.
constexpr uint16_t kExtServerName = 0x0000;
constexpr uint16_t kExtSupportedGroups = 0x000A;
constexpr uint16_t kExtSignatureAlgorithms = 0x000D;
constexpr uint16_t kExtAlpn = 0x0010;
constexpr uint16_t kExtSupportedVersions = 0x002B;
constexpr uint16_t kExtCookie = 0x002C;
constexpr uint16_t kExtKeyShare = 0x0033;

// This is the upper bound on a handshake message body that process_handshake checks, so a message
// announcing more is refused at once instead of being waited for.
constexpr size_t kMaxHandshakeMessage = 131072;

// This ServerHello random value marks a message as a HelloRetryRequest; handle_server_hello
// compares all 32 bytes.
constexpr uint8_t kHelloRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                           0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                           0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// These are shared error builders, each making an aborted TlsError with its alert and reason.
std::unexpected<TlsError> truncated() { return aborted(AlertDescription::DecodeError, "truncated message"); }
std::unexpected<TlsError> trailing() { return aborted(AlertDescription::DecodeError, "trailing bytes"); }
std::unexpected<TlsError> unexpected_message() {
  return aborted(AlertDescription::UnexpectedMessage, "unexpected handshake message");
}

// A strict cursor over a message body. A read past the end fails (false), which the message's
// handler reports as "truncated message".
class MessageReader : public base::ByteCursor {
 public:
  using base::ByteCursor::ByteCursor;
  // A block with a 16-bit length that must fill the rest exactly.
  std::expected<void, TlsError> rest_u16(std::span<const uint8_t>& out) {
    // Example: a length of 5 with 5 bytes left succeeds; 4 bytes left is truncated and 6 bytes
    // left is trailing.
    uint32_t n = 0;
    if (!u16(n) || left() < n) return truncated();
    if (left() > n) return trailing();
    bytes(n, out);
    return {};
  }
  std::expected<void, TlsError> finish() const {
    // Called after the last field, so that any leftover byte fails the message.
    if (left() != 0) return trailing();
    return {};
  }
};

// Returns the first match or nullptr; parse_extension_block rejects duplicates, so the first match
// is the only one.
const TlsExtension* find_extension(const std::vector<TlsExtension>& list, uint16_t type) {
  for (const auto& e : list) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

void add_to_transcript(ClientState& client, std::span<const uint8_t> message) {
  // A handshake transcript is far below the hash's length limit.
  (void)crypto::sha256_update(client.transcript, message);
}

// Called at several points, each time giving the hash of the messages added so far; later messages
// keep going into the same transcript.
crypto::Sha256Digest transcript_hash(const ClientState& client) { return crypto::sha256_finalize(client.transcript); }

// A fully qualified name such as example.com. is sent without its final dots.
std::string_view trim_trailing_dots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// ---- ServerHello and HelloRetryRequest ----

std::expected<void, TlsError> handle_hello_retry(ClientState& client, uint16_t suite,
                                                 const std::vector<TlsExtension>& extensions,
                                                 std::span<const uint8_t> message) {
  // handle_server_hello checks that key_share is present before calling, so the pointer is not
  // null. In a HelloRetryRequest the extension holds only the 16-bit group, with no key.
  const auto* key_share = find_extension(extensions, kExtKeyShare);
  MessageReader share(key_share->data);
  uint32_t group = 0;
  if (!share.u16(group)) return truncated();
  if (auto done = share.finish(); !done) return done;
  // The retry is accepted only once, only for P-256, and only when P-256 is not the group already
  // offered; the first ClientHello offers X25519.
  if (group != kGroupSecp256r1 || group == client.offered_group || client.retried) {
    return aborted(AlertDescription::IllegalParameter, "HelloRetryRequest group");
  }
  // If P-256 key generation fails, the handshake aborts before any client field changes.
  if (!crypto::p256_keygen(client.p256_private)) return aborted(AlertDescription::InternalError, "P-256 key generation");
  client.retried = true;
  client.offered_group = kGroupSecp256r1;
  client.cipher_suite = suite;

  // The transcript restarts as a synthetic message_hash message holding the hash of the first
  // ClientHello, followed by the HelloRetryRequest; queue_client_hello then adds the second
  // ClientHello.
  const auto first_hash = transcript_hash(client);
  client.transcript = crypto::sha256_new();
  add_to_transcript(client, frame_handshake_message(kMessageHash, first_hash));
  add_to_transcript(client, message);

  // A cookie from the server is echoed unchanged in the second ClientHello.
  std::optional<std::span<const uint8_t>> cookie;
  if (const auto* c = find_extension(extensions, kExtCookie)) {
    MessageReader r(c->data);
    uint32_t length = 0;
    if (!r.u16(length)) return truncated();
    std::span<const uint8_t> bytes;
    if (!r.bytes(length, bytes)) return truncated();
    cookie = bytes;
  }
  // The second hello keeps the same client random but offers only a P-256 share.
  queue_client_hello(client, build_client_hello(client, kGroupSecp256r1, cookie));
  return {};
}

// Computes the key-exchange secret for whichever group was last offered.
std::expected<SecretBytes, TlsError> shared_secret(ClientState& client, std::span<const uint8_t> key) {
  if (client.offered_group == kGroupX25519) {
    if (key.size() != 32) return aborted(AlertDescription::IllegalParameter, "X25519 share");
    crypto::X25519Bytes peer;
    std::memcpy(peer.data(), key.data(), 32);
    SecretBytes out(crypto::x25519(client.x25519_private, peer));
    // An all-zero X25519 result means the peer sent a low-order point; the test runs in constant
    // time, so its timing does not depend on the secret.
    if (crypto::constant_time_all_zero(out.view())) {
      return aborted(AlertDescription::IllegalParameter, "X25519 low-order share");
    }
    return out;
  }
  auto secret = crypto::p256_shared_secret(client.p256_private, key);
  if (!secret) return aborted(AlertDescription::IllegalParameter, "P-256 share");
  SecretBytes out(*secret);
  // The secret is copied into SecretBytes and the temporary is wiped, so no second copy stays
  // behind.
  crypto::wipe_secret(secret->data(), secret->size());
  return out;
}

// The ServerHello proper (not a HelloRetryRequest): the key share's secret gives the handshake
// secret and the handshake traffic keys of both directions.
std::expected<void, TlsError> accept_server_hello(ClientState& client, uint16_t suite,
                                                  const std::vector<TlsExtension>& extensions,
                                                  std::span<const uint8_t> message) {
  // After a retry, the ServerHello must repeat the suite named in the HelloRetryRequest.
  if (client.retried && suite != client.cipher_suite) {
    return aborted(AlertDescription::IllegalParameter, "cipher suite changed after retry");
  }
  // handle_server_hello checked that key_share is present. Here the extension holds the group, a
  // 16-bit key length and the key, and nothing more.
  MessageReader share(find_extension(extensions, kExtKeyShare)->data);
  uint32_t group = 0;
  if (!share.u16(group)) return truncated();
  uint32_t key_length = 0;
  if (!share.u16(key_length)) return truncated();
  std::span<const uint8_t> key;
  if (!share.bytes(key_length, key)) return truncated();
  if (auto done = share.finish(); !done) return done;
  if (group != client.offered_group) return aborted(AlertDescription::IllegalParameter, "key share group");
  auto shared = shared_secret(client, key);
  if (!shared) return std::unexpected(shared.error());

  // The ServerHello enters the transcript before the handshake keys are derived, because their
  // derivation hashes everything up to and including it.
  client.cipher_suite = suite;
  add_to_transcript(client, message);
  client.handshake_secret = handshake_secret_from_shared(shared->view());
  auto keys = derive_stage_keys(client.cipher_suite, client.handshake_secret, "hs", transcript_hash(client));
  client.read_keys = std::move(keys.server);
  // Counting the change of read keys lets process_handshake reject handshake bytes that follow
  // this message under the old keys.
  ++client.key_changes;
  // Both private keys are wiped once the shared secret exists, whichever group was used.
  crypto::wipe_secret(client.x25519_private.data(), 32);
  crypto::wipe_secret(client.p256_private.data(), 32);
  client.handshake_write_keys = std::move(keys.client);
  client.state = TlsState::WaitEncryptedExtensions;
  return {};
}

std::expected<void, TlsError> handle_server_hello(ClientState& client, std::span<const uint8_t> message) {
  // subspan(4) skips the type and the 24-bit length that process_handshake already framed.
  MessageReader r(message.subspan(4));
  uint32_t version = 0;
  // TLS 1.3 keeps 0x0303 in this legacy field; the real version comes from supported_versions
  // below.
  if (!r.u16(version) || version != 0x0303) return aborted(AlertDescription::ProtocolVersion, "legacy version");
  std::span<const uint8_t> random;
  if (!r.bytes(32, random)) return truncated();
  uint32_t session_length = 0;
  if (!r.u8(session_length)) return truncated();
  std::span<const uint8_t> session_id;
  if (!r.bytes(session_length, session_id)) return truncated();
  // The client sends an empty session id, so the server must echo an empty one.
  if (!session_id.empty()) return aborted(AlertDescription::IllegalParameter, "session id echo");
  uint32_t suite = 0;
  if (!r.u16(suite)) return truncated();
  // Any suite other than these two constants is refused.
  if (suite != kTlsAes128GcmSha256 && suite != kTlsChaCha20Poly1305Sha256) {
    return aborted(AlertDescription::IllegalParameter, "unoffered cipher suite");
  }
  uint32_t compression = 0;
  if (!r.u8(compression)) return truncated();
  if (compression != 0) return aborted(AlertDescription::IllegalParameter, "compression");
  std::span<const uint8_t> block;
  if (auto read = r.rest_u16(block); !read) return read;
  const auto parsed = parse_extension_block(block);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& extensions = *parsed;
  const auto* versions = find_extension(extensions, kExtSupportedVersions);
  // supported_versions must hold exactly the two bytes 03 04, which is TLS 1.3.
  if (!versions || versions->data.size() != 2 || versions->data[0] != 0x03 || versions->data[1] != 0x04) {
    return aborted(AlertDescription::ProtocolVersion, "server did not select TLS 1.3");
  }
  // Only supported_versions, cookie and key_share may appear, whether the message is a ServerHello
  // or a HelloRetryRequest.
  for (const auto& e : extensions) {
    if (e.type != kExtSupportedVersions && e.type != kExtCookie && e.type != kExtKeyShare) {
      return aborted(AlertDescription::UnsupportedExtension, "unexpected ServerHello extension");
    }
  }
  if (!find_extension(extensions, kExtKeyShare)) return aborted(AlertDescription::MissingExtension, "key_share");
  // The random value, not the message type, tells a HelloRetryRequest apart from a ServerHello.
  if (std::equal(random.begin(), random.end(), std::begin(kHelloRetryRandom))) {
    return handle_hello_retry(client, static_cast<uint16_t>(suite), extensions, message);
  }
  return accept_server_hello(client, static_cast<uint16_t>(suite), extensions, message);
}

// ---- the server's encrypted flight ----

std::expected<void, TlsError> handle_encrypted_extensions(ClientState& client, std::span<const uint8_t> message) {
  add_to_transcript(client, message);
  MessageReader r(message.subspan(4));
  std::span<const uint8_t> block;
  if (auto read = r.rest_u16(block); !read) return read;
  const auto parsed = parse_extension_block(block);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& extensions = *parsed;
  const auto unexpected_extension = [] {
    return aborted(AlertDescription::UnsupportedExtension, "unexpected EncryptedExtensions extension");
  };
  for (const auto& e : extensions) {
    switch (e.type) {
      case kExtServerName:
        // server_name is allowed only when empty and only if this client sent one, which it does
        // not do for IP literals.
        if (!e.data.empty() || !client_hello_offered(client, kExtServerName)) return unexpected_extension();
        break;
      // supported_groups is tolerated and ignored.
      case kExtSupportedGroups: break;
      case kExtAlpn: {
        // ALPN must answer an offer and name exactly one protocol, and that protocol must be one
        // the client configured; e.g. offering h2 and http/1.1 and receiving h2 sets
        // selected_protocol to h2.
        if (!client_hello_offered(client, kExtAlpn)) return unexpected_extension();
        MessageReader alpn(e.data);
        std::span<const uint8_t> list;
        if (auto read = alpn.rest_u16(list); !read) return read;
        if (list.empty()) return truncated();
        MessageReader names(list);
        uint32_t length = 0;
        if (!names.u8(length)) return truncated();
        std::span<const uint8_t> name;
        if (!names.bytes(length, name)) return truncated();
        if (auto done = names.finish(); !done) return done;
        const std::string_view chosen(reinterpret_cast<const char*>(name.data()), name.size());
        const auto& offered = client.config.protocols;
        if (std::find(offered.begin(), offered.end(), chosen) == offered.end()) {
          return aborted(AlertDescription::IllegalParameter, "unoffered ALPN protocol");
        }
        client.selected_protocol = std::string(chosen);
        break;
      }
      default: return unexpected_extension();
    }
  }
  // A CertificateRequest, if any, is also handled in WaitCertificate, so the state does not change
  // for it.
  client.state = TlsState::WaitCertificate;
  return {};
}

// The server's Certificate and CertificateRequest must carry an empty context; a one-byte length
// of zero is the only accepted form.
std::expected<void, TlsError> read_empty_context(MessageReader& r) {
  uint32_t length = 0;
  if (!r.u8(length)) return truncated();
  std::span<const uint8_t> context;
  if (!r.bytes(length, context)) return truncated();
  if (!context.empty()) return aborted(AlertDescription::IllegalParameter, "certificate request context");
  return {};
}

std::expected<void, TlsError> handle_certificate_request(ClientState& client, std::span<const uint8_t> message) {
  // A second CertificateRequest is refused.
  if (client.certificate_requested) return unexpected_message();
  MessageReader r(message.subspan(4));
  if (auto ok = read_empty_context(r); !ok) return ok;
  std::span<const uint8_t> block;
  if (auto read = r.rest_u16(block); !read) return read;
  const auto parsed = parse_extension_block(block);
  if (!parsed) return std::unexpected(parsed.error());
  const auto& extensions = *parsed;
  const auto* algorithms = find_extension(extensions, kExtSignatureAlgorithms);
  if (!algorithms) return aborted(AlertDescription::MissingExtension, "signature_algorithms");
  MessageReader list(algorithms->data);
  std::span<const uint8_t> schemes;
  if (auto read = list.rest_u16(schemes); !read) return read;
  // The scheme list is checked only for shape: it must be non-empty and made of whole 16-bit
  // entries. The client answers with an empty Certificate whatever the list contains.
  if (schemes.empty() || schemes.size() % 2 != 0) {
    return aborted(AlertDescription::DecodeError, "signature_algorithms");
  }
  // The message enters the transcript only after it parses, and before the Certificate, matching
  // the order on the wire.
  add_to_transcript(client, message);
  // This makes queue_client_finished send an empty Certificate before Finished.
  client.certificate_requested = true;
  return {};
}

std::expected<void, TlsError> handle_certificate(ClientState& client, std::span<const uint8_t> message) {
  MessageReader r(message.subspan(4));
  if (auto ok = read_empty_context(r); !ok) return ok;
  uint32_t list_length = 0;
  // The certificate list has a 24-bit length that must be non-zero and fill the rest of the
  // message exactly.
  if (!r.u24(list_length)) return truncated();
  if (r.left() < list_length) return truncated();
  if (r.left() > list_length) return trailing();
  if (list_length == 0) return aborted(AlertDescription::DecodeError, "empty certificate list");
  std::vector<std::vector<uint8_t>> chain;
  // Each entry is a 24-bit DER length and body, then a 16-bit extension block that must be empty.
  while (r.left() > 0) {
    uint32_t length = 0;
    if (!r.u24(length)) return truncated();
    std::span<const uint8_t> der;
    if (!r.bytes(length, der)) return truncated();
    uint32_t extensions_length = 0;
    if (!r.u16(extensions_length)) return truncated();
    std::span<const uint8_t> extensions;
    if (!r.bytes(extensions_length, extensions)) return truncated();
    if (!extensions.empty()) {
      return aborted(AlertDescription::UnsupportedExtension, "unrequested certificate extension");
    }
    // Copies each certificate's DER into an owned vector for the verifier.
    chain.emplace_back(der.begin(), der.end());
  }
  // Without a verifier, every chain is refused as UntrustedRoot.
  if (!client.config.verifier) return std::unexpected(TlsError{TlsError::Certificate{
      x509::CertificateError{x509::CertificateErrorKind::UntrustedRoot, {}}}});
  // The verifier checks the chain against the configured server name and returns the key that
  // CertificateVerify is checked against.
  auto key = client.config.verifier->verify_server_certificate(chain, client.config.server_name);
  if (!key) return std::unexpected(TlsError{TlsError::Certificate{key.error()}});
  client.server_key = std::move(*key);
  // The message is hashed only after verification succeeds; the CertificateVerify signature covers
  // the transcript up to this point.
  add_to_transcript(client, message);
  client.state = TlsState::WaitCertificateVerify;
  return {};
}

// Maps a signature scheme code to the signature kind and hash used to check it.
struct SchemeRule {
  uint16_t scheme;
  SignatureKind kind;
  HashId hash;
};

// Every scheme that scheme_suits_key accepts has an entry here, and handle_certificate_verify
// relies on that when it looks one up.
constexpr SchemeRule kSchemes[] = {
    {0x0804, SignatureKind::Pss, crypto::kHashSha256},
    {0x0805, SignatureKind::Pss, crypto::kHashSha384},
    {0x0806, SignatureKind::Pss, crypto::kHashSha512},
    {0x0403, SignatureKind::Ecdsa, crypto::kHashSha256},
    {0x0503, SignatureKind::Ecdsa, crypto::kHashSha384},
    {0x0807, SignatureKind::Ed25519Signature, crypto::kHashSha256},
};

// RSA keys take only the PSS schemes, each ECDSA scheme needs its own curve, and unknown codes are
// refused.
bool scheme_suits_key(uint16_t scheme, const PublicKey& key) {
  switch (scheme) {
    case 0x0804:
    case 0x0805:
    case 0x0806: return std::holds_alternative<Rsa>(key);
    case 0x0403: return std::holds_alternative<Ec>(key) && std::get<Ec>(key).curve == EcCurve::P256;
    case 0x0503: return std::holds_alternative<Ec>(key) && std::get<Ec>(key).curve == EcCurve::P384;
    case 0x0807: return std::holds_alternative<Ed25519Key>(key);
    default: return false;
  }
}

std::expected<void, TlsError> handle_certificate_verify(ClientState& client, std::span<const uint8_t> message) {
  MessageReader r(message.subspan(4));
  uint32_t scheme = 0;
  if (!r.u16(scheme)) return truncated();
  std::span<const uint8_t> signature;
  if (auto read = r.rest_u16(signature); !read) return read;
  // server_key is set by handle_certificate, the only step that enters WaitCertificateVerify.
  // Refusing any scheme outside kSchemes here means the find_if below always finds a rule.
  if (!scheme_suits_key(static_cast<uint16_t>(scheme), *client.server_key)) {
    return aborted(AlertDescription::IllegalParameter, "signature scheme does not match the key");
  }
  static constexpr char kContext[] = "TLS 1.3, server CertificateVerify";
  // The signed content is 64 spaces, then the context string with its terminating zero, then the
  // transcript hash: 64 + 34 + 32 = 130 bytes.
  std::array<uint8_t, 64 + sizeof kContext + 32> content;
  std::memset(content.data(), 0x20, 64);
  std::memcpy(content.data() + 64, kContext, sizeof kContext);  // the terminating zero is the separator
  // The hash is taken before CertificateVerify itself is added.
  const auto th = transcript_hash(client);
  std::memcpy(content.data() + 64 + sizeof kContext, th.data(), th.size());
  const auto rule = std::find_if(std::begin(kSchemes), std::end(kSchemes),
                                 [&](const SchemeRule& s) { return s.scheme == scheme; });
  if (!crypto::verify_signature(*client.server_key, rule->kind, rule->hash, content, signature)) {
    return aborted(AlertDescription::DecryptError, "CertificateVerify signature");
  }
  add_to_transcript(client, message);
  client.state = TlsState::WaitFinished;
  return {};
}

// Queues the client's flight under the handshake keys: an empty Certificate when one was
// requested, then the Finished.
void queue_client_finished(ClientState& client) {
  // accept_server_hello set these keys, and the client's flight is sealed under them, not under
  // the application keys.
  auto& hs_keys = *client.handshake_write_keys;
  if (client.certificate_requested) {
    static constexpr uint8_t kEmptyCertificate[] = {kCertificate, 0, 0, 4, 0, 0, 0, 0};
    append_sealed_record(hs_keys, kContentHandshake, kEmptyCertificate, client.outgoing);
    // The empty Certificate enters the transcript before Finished is computed, so Finished covers
    // it.
    add_to_transcript(client, kEmptyCertificate);
  }
  // verify_data comes from the client's handshake secret over the transcript, which by now ends
  // with the server's Finished.
  const auto verify_data = finished_verify_data(hs_keys.secret, transcript_hash(client));
  const auto finished = frame_handshake_message(kFinished, verify_data);
  append_sealed_record(hs_keys, kContentHandshake, finished, client.outgoing);
  add_to_transcript(client, finished);
}

std::expected<void, TlsError> handle_finished(ClientState& client, std::span<const uint8_t> message) {
  // The expected value uses the server's handshake secret over the transcript before this Finished
  // is added; the comparison runs in constant time.
  const auto expected = finished_verify_data(client.read_keys->secret, transcript_hash(client));
  if (!crypto::constant_time_equal(message.subspan(4), expected)) {
    return aborted(AlertDescription::DecryptError, "server Finished");
  }
  add_to_transcript(client, message);
  // The application keys hash the transcript through the server Finished, before
  // queue_client_finished adds the client's own flight.
  const auto master = master_secret_from_handshake(client.handshake_secret);
  auto keys = derive_stage_keys(client.cipher_suite, master.view(), "ap", transcript_hash(client));
  queue_client_finished(client);
  // Switching read keys bumps key_changes, so process_handshake refuses any handshake bytes left
  // in the buffer after this Finished.
  client.read_keys = std::move(keys.server);
  ++client.key_changes;
  client.write_keys = std::move(keys.client);
  // The handshake secret is no longer needed once the keys of both stages exist.
  crypto::wipe_secret(client.handshake_secret.data(), client.handshake_secret.size());
  client.state = TlsState::Connected;
  return {};
}

std::expected<void, TlsError> handle_key_update(ClientState& client, std::span<const uint8_t> message) {
  const auto body = message.subspan(4);
  // The body is one byte: 0 asks for no reply, and 1 asks the client to update its own keys too.
  if (body.size() != 1) return aborted(AlertDescription::DecodeError, "KeyUpdate");
  // The read keys advance before the request byte is checked; a bad byte still fails the message.
  client.read_keys = next_generation_keys(*client.read_keys);
  ++client.key_changes;
  if (body[0] == 0) return {};
  if (body[0] == 1) {
    send_key_update(client);
    return {};
  }
  return aborted(AlertDescription::IllegalParameter, "KeyUpdate request");
}

std::expected<void, TlsError> handle_message(ClientState& client, std::span<const uint8_t> message) {
  const uint8_t type = message[0];
  switch (client.state) {
    case TlsState::WaitServerHello:
      if (type == kServerHello) return handle_server_hello(client, message);
      break;
    case TlsState::WaitEncryptedExtensions:
      if (type == kEncryptedExtensions) return handle_encrypted_extensions(client, message);
      break;
    case TlsState::WaitCertificate:
      if (type == kCertificateRequest) return handle_certificate_request(client, message);
      if (type == kCertificate) return handle_certificate(client, message);
      break;
    case TlsState::WaitCertificateVerify:
      if (type == kCertificateVerify) return handle_certificate_verify(client, message);
      break;
    case TlsState::WaitFinished:
      if (type == kFinished) return handle_finished(client, message);
      break;
    case TlsState::Connected:
      // Session tickets are accepted and ignored.
      if (type == kNewSessionTicket) return {};
      if (type == kKeyUpdate) return handle_key_update(client, message);
      break;
    // A closed client refuses every handshake message.
    case TlsState::Closed: break;
  }
  // Any message not expected in the current state ends in unexpected_message.
  return unexpected_message();
}

}  // namespace

// Example: a 32-byte body becomes 36 bytes: the type, then 00 00 20, then the body.
std::vector<uint8_t> frame_handshake_message(uint8_t type, std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(4 + body.size());
  out.push_back(type);
  put_u24(out, static_cast<uint32_t>(body.size()));
  put_bytes(out, body);
  return out;
}

std::expected<std::vector<TlsExtension>, TlsError> parse_extension_block(std::span<const uint8_t> block) {
  std::vector<TlsExtension> list;
  MessageReader r(block);
  // An empty block gives an empty list. Each extension is a 16-bit type, a 16-bit length and the
  // data.
  while (r.left() > 0) {
    uint32_t type = 0;
    if (!r.u16(type)) return truncated();
    uint32_t length = 0;
    if (!r.u16(length)) return truncated();
    std::span<const uint8_t> data;
    if (!r.bytes(length, data)) return truncated();
    // A repeated type is refused, so each type appears at most once in the result.
    if (find_extension(list, static_cast<uint16_t>(type))) {
      return aborted(AlertDescription::IllegalParameter, "duplicate extension");
    }
    list.push_back({static_cast<uint16_t>(type), data});
  }
  return list;
}

bool client_hello_offered(const ClientState& client, uint16_t type) {
  // The kept ClientHello is our own, so its layout is known: header, version, random, empty
  // session id, suites, compression, then the extension block.
  const auto& ch = client.client_hello;
  size_t pos = 4 + 2 + 32 + 1;
  // Each size check makes a hello that is too short return false instead of reading past its end.
  if (ch.size() < pos + 2) return false;
  pos += 2 + base::load_be16(ch.data() + pos);
  if (ch.size() < pos + 1) return false;
  pos += 1 + ch[pos];
  if (ch.size() < pos + 2) return false;
  // pos + 2 skips the block's own length field, and the rest of the message is parsed as the
  // block.
  auto list = parse_extension_block(std::span(ch).subspan(pos + 2));
  return list && find_extension(*list, type) != nullptr;
}

bool is_ip_literal(std::string_view name) { return x509::parse_ip_literal(name).has_value(); }

std::vector<uint8_t> build_client_hello(const ClientState& client, uint16_t group,
                                        std::optional<std::span<const uint8_t>> cookie) {
  std::vector<uint8_t> ext;
  // An IP literal is sent without server_name; only host names go there.
  const std::string_view name = trim_trailing_dots(client.config.server_name);
  if (!is_ip_literal(name)) {
    const auto n = static_cast<uint32_t>(name.size());
    put_u16(ext, kExtServerName);
    // For a name of n bytes the extension data length is n + 5 and the name list length is n + 3,
    // e.g. 8 and 6 for a three-byte name.
    put_u16(ext, n + 5);
    put_u16(ext, n + 3);
    ext.push_back(0);
    put_u16(ext, n);
    ext.insert(ext.end(), name.begin(), name.end());
  }
  static constexpr uint8_t kFixed[] = {
      0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x1d, 0x00, 0x17,                          // groups
      0x00, 0x0d, 0x00, 0x14, 0x00, 0x12, 0x04, 0x03, 0x05, 0x03, 0x08, 0x04, 0x08, 0x05,  // signatures
      0x08, 0x06, 0x08, 0x07, 0x04, 0x01, 0x05, 0x01, 0x06, 0x01,                          //
      0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04,                                            // versions
  };
  put_bytes(ext, kFixed);

  std::vector<uint8_t> share;
  if (group == kGroupX25519) {
    // The X25519 public share is the private key multiplied by the base point.
    const auto pub = crypto::x25519(client.x25519_private, crypto::kX25519BasePoint);
    share.assign(pub.begin(), pub.end());
  } else if (const auto pub = crypto::p256_keygen(client.p256_private)) {
    share.assign(pub->begin(), pub->end());
  }
  const auto k = static_cast<uint32_t>(share.size());
  put_u16(ext, kExtKeyShare);
  // For a k-byte key the extension data length is k + 6 and the share list length is k + 4; a
  // 32-byte X25519 key gives 38 and 36.
  put_u16(ext, k + 6);
  put_u16(ext, k + 4);
  put_u16(ext, group);
  put_u16(ext, k);
  put_bytes(ext, share);

  // The cookie appears only in the hello after a retry. Its length is written twice: c + 2 for the
  // extension data, then c itself.
  if (cookie) {
    const auto c = static_cast<uint32_t>(cookie->size());
    put_u16(ext, kExtCookie);
    put_u16(ext, c + 2);
    put_u16(ext, c);
    put_bytes(ext, *cookie);
  }
  // ALPN is sent only when protocols are configured, each prefixed by a one-byte length, e.g. h2
  // becomes 02 68 32.
  if (!client.config.protocols.empty()) {
    std::vector<uint8_t> names;
    for (const auto& p : client.config.protocols) {
      names.push_back(static_cast<uint8_t>(p.size()));
      names.insert(names.end(), p.begin(), p.end());
    }
    put_u16(ext, kExtAlpn);
    put_u16(ext, static_cast<uint32_t>(names.size()) + 2);
    put_u16(ext, static_cast<uint32_t>(names.size()));
    put_bytes(ext, names);
  }

  // The body starts with the legacy version and the 32-byte client random that both hellos share.
  std::vector<uint8_t> body = {0x03, 0x03};
  put_bytes(body, client.client_random);
  static constexpr uint8_t kSuitesAndCompression[] = {0x00, 0x00, 0x04, 0x13, 0x01, 0x13, 0x03, 0x01, 0x00};
  put_bytes(body, kSuitesAndCompression);
  put_u16(body, static_cast<uint32_t>(ext.size()));
  put_bytes(body, ext);
  return frame_handshake_message(kClientHello, body);
}

// The hello is hashed, framed in a plaintext handshake record, and kept so client_hello_offered
// can later see which extensions were sent.
void queue_client_hello(ClientState& client, std::vector<uint8_t> message) {
  add_to_transcript(client, message);
  client.outgoing.push_back(kContentHandshake);
  client.outgoing.push_back(0x03);
  // The record version is 03 01 for the first hello and 03 03 after a retry.
  client.outgoing.push_back(client.retried ? 0x03 : 0x01);
  put_u16(client.outgoing, static_cast<uint32_t>(message.size()));
  put_bytes(client.outgoing, message);
  client.client_hello = std::move(message);
}

std::expected<void, TlsError> process_handshake(ClientState& client) {
  auto& buffer = client.handshake_buffer;
  size_t pos = 0;
  std::expected<void, TlsError> result;
  // Each pass needs at least the four-byte header to read the 24-bit length; a partial message
  // waits in the buffer for more bytes.
  while (buffer.size() - pos >= 4) {
    const size_t length = base::load_be24(buffer.data() + pos + 1);
    if (length > kMaxHandshakeMessage) {
      result = aborted(AlertDescription::DecodeError, "handshake message too long");
      break;
    }
    if (buffer.size() - pos < 4 + length) break;
    // The message is copied out, so that it stays valid whatever its handler does with the
    // client's buffers.
    const std::vector<uint8_t> message(buffer.begin() + static_cast<std::ptrdiff_t>(pos),
                                       buffer.begin() + static_cast<std::ptrdiff_t>(pos + 4 + length));
    pos += 4 + length;
    const uint32_t key_changes = client.key_changes;
    result = handle_message(client, message);
    if (!result) break;
    // A message that changed the read keys must be the last in the buffer, since any bytes after
    // it arrived under the old keys.
    if (client.key_changes != key_changes && pos != buffer.size()) {
      result = aborted(AlertDescription::UnexpectedMessage, "data after a key change");
      break;
    }
  }
  // Consumed messages are removed even when one fails, leaving only what was not handled.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
  return result;
}

}  // namespace internal

std::expected<TlsClient, TlsError> start_handshake(TlsConfig config, std::span<const uint8_t, 96> random) {
  // The server name must have 1 to 253 bytes, and this is checked before any state is made.
  if (config.server_name.empty() || config.server_name.size() > 253) {
    return internal::aborted(AlertDescription::InternalError, "invalid server name");
  }
  auto state = std::make_unique<internal::ClientState>();
  state->config = std::move(config);
  // The 96 random bytes split into the client random, the X25519 private key and the P-256 private
  // key, 32 bytes each.
  std::memcpy(state->client_random.data(), random.data(), 32);
  std::memcpy(state->x25519_private.data(), random.data() + 32, 32);
  std::memcpy(state->p256_private.data(), random.data() + 64, 32);
  // The first hello always offers X25519 and no cookie; the returned client already has it queued
  // for take_outgoing.
  internal::queue_client_hello(*state, internal::build_client_hello(*state, kGroupX25519, std::nullopt));
  return TlsClient(std::move(state));
}

}  // namespace moltravine::tls
