#pragma once
// The AEADs over additional data of any length, and the AES key paths beside the one the
// processor chooses; not for use outside the crypto library. The record shapes in
// "crypto/aead.hpp" are these with exactly 5 bytes; the general form exists so that published
// test vectors with other lengths can check the same code.

#include "crypto/aead.hpp"

namespace moltravine::crypto::detail {

AeadTag aes_gcm_tag_any(const AesGcmKey& key, AeadNonce nonce, std::span<const uint8_t> aad,
                        std::span<const uint8_t> ciphertext);
std::expected<AeadTag, AeadError> aes_gcm_seal_any(const AesGcmKey& key, AeadNonce nonce,
                                                   std::span<const uint8_t> aad, std::span<uint8_t> data);
std::expected<void, AeadError> aes_gcm_open_any(const AesGcmKey& key, AeadNonce nonce, std::span<const uint8_t> aad,
                                                std::span<uint8_t> data, std::span<const uint8_t, 16> tag);

AeadTag chacha20_poly1305_tag_any(ChaChaKey key, AeadNonce nonce, std::span<const uint8_t> aad,
                                  std::span<const uint8_t> ciphertext);
std::expected<AeadTag, AeadError> chacha20_poly1305_seal_any(ChaChaKey key, AeadNonce nonce,
                                                             std::span<const uint8_t> aad, std::span<uint8_t> data);
std::expected<void, AeadError> chacha20_poly1305_open_any(ChaChaKey key, AeadNonce nonce,
                                                          std::span<const uint8_t> aad, std::span<uint8_t> data,
                                                          std::span<const uint8_t, 16> tag);

// `aes_key_new` with the AES-NI round keys kept or not, as `hardware_round_keys` says; kept
// only for a processor with AES-NI.
std::expected<AesKey, InvalidKeyLength> aes_key_expand(std::span<const uint8_t> key, bool hardware_round_keys);

// The AES-GCM paths beside the one `aes_gcm_key_new` takes: the processor's AES with the
// bit-serial GHASH (as on a processor with AES-NI but without PCLMULQDQ), and the portable path.
enum class AesGcmPath { BitSerialGhash, Portable };

// Tests only: an AES-GCM key on `path` rather than the processor's best, so that one machine
// checks every path against the others and against known answers.
std::expected<AesGcmKey, InvalidKeyLength> aes_gcm_key_new_for_testing(std::span<const uint8_t> key,
                                                                       AesGcmPath path);

}  // namespace moltravine::crypto::detail
