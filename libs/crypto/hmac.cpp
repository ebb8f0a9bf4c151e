/*
 * Builds HMAC-SHA-256 from two SHA-256 states prepared from the padded key block: `inner` takes
 * the message, and finishing feeds its digest to `outer`. HKDF-Extract is one HMAC with the salt
 * as key, and HKDF-Expand chains HMAC blocks keyed by the pseudorandom key. Any length refusal
 * from the hash on these bounded inputs is turned into an internal fault.
 */
#include "crypto/hmac.hpp"

#include <cstring>

#include "base/format.hpp"
#include "crypto/secret.hpp"
#include "sys/process.hpp"

namespace moltravine::crypto {
namespace {

// Prints "what: ErrorName" through `sys::internal_fault` and does not return.
template <typename E>
[[noreturn]] void fault(std::string_view what, E error) {
  sys::internal_fault(base::format("{}: {}", what, error_name(error)));
}

}  // namespace

// Wipes the whole object, both keyed states included, so a copy leaves nothing behind when it is
// destroyed.
HmacSha256::~HmacSha256() { wipe_secret(this, sizeof *this); }

std::string_view error_name(OutputTooLong) { return "OutputTooLong"; }

HmacSha256 hmac_sha256_new(std::span<const uint8_t> key) {
  SecretArray<64> block;
  // Keys up to 64 bytes are copied as is; longer ones are replaced by their 32-byte digest.
  if (key.size() <= 64) {
    if (!key.empty()) std::memcpy(block.data(), key.data(), key.size());
  } else {
    auto digest = sha256_digest(key);
    if (!digest) fault("key length", digest.error());
    std::memcpy(block.data(), digest->data(), 32);
    // The digest is key material as well, so it is wiped after being copied.
    wipe_secret(digest->data(), 32);
  }
  SecretArray<64> padded;
  HmacSha256 state;
  state.inner = sha256_new();
  state.outer = sha256_new();
  for (int i = 0; i < 64; ++i) padded.bytes[i] = block.bytes[i] ^ 0x36;
  // A 64-byte update on a fresh state cannot reach the limit, so failing here is an internal
  // fault.
  if (auto r = sha256_update(state.inner, padded.bytes); !r) fault("block length", r.error());
  for (int i = 0; i < 64; ++i) padded.bytes[i] = block.bytes[i] ^ 0x5c;
  if (auto r = sha256_update(state.outer, padded.bytes); !r) fault("block length", r.error());
  return state;
}

std::expected<void, MessageTooLong> hmac_sha256_update(HmacSha256& state, std::span<const uint8_t> data) {
  return sha256_update(state.inner, data);
}

HmacTag hmac_sha256_finish(HmacSha256 state) {
  Sha256Digest inner = sha256_finalize(state.inner);
  // `outer` holds only 64 bytes, so adding the 32-byte inner digest cannot fail.
  if (auto r = sha256_update(state.outer, inner); !r) fault("digest length", r.error());
  wipe_secret(inner.data(), inner.size());
  return sha256_finalize(state.outer);
}

HmacTag hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  HmacSha256 state = hmac_sha256_new(key);
  if (auto r = hmac_sha256_update(state, message); !r) fault("bounded input", r.error());
  return hmac_sha256_finish(state);
}

std::array<uint8_t, 32> hkdf_extract(std::span<const uint8_t> salt, std::span<const uint8_t> input_key_material) {
  static constexpr uint8_t kZeroSalt[32] = {};
  HmacSha256 state = hmac_sha256_new(salt.empty() ? std::span<const uint8_t>(kZeroSalt) : salt);
  if (auto r = hmac_sha256_update(state, input_key_material); !r) fault("bounded input", r.error());
  return hmac_sha256_finish(state);
}

std::expected<std::vector<uint8_t>, OutputTooLong> hkdf_expand(std::span<const uint8_t> prk,
                                                               std::span<const uint8_t> info, size_t length) {
  // The counter is one byte running from 1 to 255, so 255 blocks of 32 bytes are the most
  // available.
  if (length > 255 * 32) return std::unexpected(OutputTooLong{});
  std::vector<uint8_t> out;
  out.reserve(length);
  HmacTag t{};
  size_t t_len = 0;
  // The first round hashes an empty T, later rounds the previous block. For length 40, two rounds
  // give 32 and then 8 bytes; length 0 returns an empty vector.
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    HmacSha256 state = hmac_sha256_new(prk);
    if (auto r = hmac_sha256_update(state, std::span(t.data(), t_len)); !r) fault("bounded", r.error());
    if (auto r = hmac_sha256_update(state, info); !r) fault("bounded", r.error());
    if (auto r = hmac_sha256_update(state, std::span(&counter, 1)); !r) fault("bounded", r.error());
    t = hmac_sha256_finish(state);
    t_len = t.size();
    size_t take = std::min<size_t>(32, length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  wipe_secret(t.data(), t.size());
  return out;
}

}  // namespace moltravine::crypto
