#pragma once
// Public-key signature verification: RSASSA-PKCS1-v1_5 and RSASSA-PSS (RFC 8017), ECDSA on
// P-256 and P-384 with DER signatures, and Ed25519 (RFC 8032), against a certificate's key.
//
// The answer is yes or no; a refusal never says why.

#include <cstdint>
#include <optional>
#include <span>

#include "crypto/hash.hpp"
#include "crypto/public_key.hpp"

namespace moltravine::crypto {

enum class SignatureKind : uint8_t {
  Pkcs1v15 = 0,          // RSASSA-PKCS1-v1_5; needs an `Rsa` key
  Pss = 1,               // RSASSA-PSS, MGF1 with the same hash, salt length = hash length; `Rsa`
  Ecdsa = 2,             // ECDSA, DER Ecdsa-Sig-Value; needs an `Ec` key
  Ed25519Signature = 3,  // Ed25519; needs an `Ed25519Key`
  Unrecognised = 255,    // an algorithm nothing here verifies; never valid
};

// True only when `signature` is valid for `message` under `key`, `kind` and `hash`.
//
// For RSA and ECDSA the message is hashed once with `hash` (SHA-256, SHA-384 or SHA-512); for
// Ed25519 `hash` is ignored and the message enters the signature's challenge whole. Any hash goes
// with either curve: a digest longer than the curve's order is cut to its leftmost bytes.
//
// Refuses (false): a kind that does not fit the key, and `Unrecognised` always; for PKCS#1 v1.5,
// any encoding other than the DER DigestInfo with an explicit NULL parameter (an absent parameter
// is refused too); for PSS, any salt length other than the hash length; for ECDSA, an empty
// signature and anything but strict DER (shortest lengths, no negative or padded integers,
// nothing after the sequence); for Ed25519, a signature of other than 64 bytes, S >= L and a
// public key that does not decode strictly.
bool verify_signature(const PublicKey& key, SignatureKind kind, HashId hash,
                      std::span<const uint8_t> message, std::span<const uint8_t> signature);

// r and s of a DER Ecdsa-Sig-Value as big-endian magnitudes inside the parsed bytes, with the
// sign-padding zero byte dropped; zero is an empty magnitude.
struct EcdsaSignatureValue {
  std::span<const uint8_t> r;
  std::span<const uint8_t> s;
};

// Parses SEQUENCE { r INTEGER, s INTEGER } in strict DER: single-byte tags, definite lengths in
// their shortest form (long form only from 128, with 1 to 4 length bytes), the sequence spanning
// the input exactly, exactly two non-empty non-negative minimally encoded integers.
std::optional<EcdsaSignatureValue> parse_ecdsa_signature(std::span<const uint8_t> der);

}  // namespace moltravine::crypto
