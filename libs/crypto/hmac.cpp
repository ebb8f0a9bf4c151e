#include "crypto/hmac.hpp"

#include <cstring>

#include "base/endian.hpp"
#include "base/format.hpp"
#include "crypto/wipe.hpp"
#include "sys/process.hpp"

namespace moltravine::crypto {
namespace {

template <typename E>
[[noreturn]] void fault(std::string_view what, E error) {
  sys::internal_fault(base::format("{}: {}", what, error_name(error)));
}

// Holds a short-lived secret block and wipes it when the scope ends.
template <size_t N>
struct SecretBlock {
  uint8_t bytes[N] = {};
  ~SecretBlock() { detail::wipe_secret(bytes, N); }
};

}  // namespace

HmacSha256::~HmacSha256() { detail::wipe_secret(this, sizeof *this); }

std::string_view error_name(OutputTooLong) { return "OutputTooLong"; }

HmacSha256 hmac_sha256_new(std::span<const uint8_t> key) {
  SecretBlock<64> block;
  if (key.size() <= 64) {
    if (!key.empty()) std::memcpy(block.bytes, key.data(), key.size());
  } else {
    auto digest = sha256_digest(key);
    if (!digest) fault("key length", digest.error());
    std::memcpy(block.bytes, digest->data(), 32);
    detail::wipe_secret(digest->data(), 32);
  }
  SecretBlock<64> padded;
  HmacSha256 state;
  state.inner = sha256_new();
  state.outer = sha256_new();
  for (int i = 0; i < 64; ++i) padded.bytes[i] = block.bytes[i] ^ 0x36;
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
  if (auto r = sha256_update(state.outer, inner); !r) fault("digest length", r.error());
  detail::wipe_secret(inner.data(), inner.size());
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
  if (length > 255 * 32) return std::unexpected(OutputTooLong{});
  std::vector<uint8_t> out;
  out.reserve(length);
  HmacTag t{};
  size_t t_len = 0;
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
  detail::wipe_secret(t.data(), t.size());
  return out;
}

std::vector<uint8_t> hkdf_expand_label(std::span<const uint8_t> secret, std::string_view label,
                                       std::span<const uint8_t> context, size_t length) {
  static constexpr std::string_view kPrefix = "tls13 ";
  if (length > 255 * 32) fault("short output", OutputTooLong{});
  if (kPrefix.size() + label.size() > 255 || context.size() > 255) {
    sys::internal_fault("hkdf label: a label or context longer than its length byte");
  }
  std::vector<uint8_t> info;
  info.reserve(4 + kPrefix.size() + label.size() + context.size());
  base::append_be16(info, static_cast<uint16_t>(length));
  info.push_back(static_cast<uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  auto out = hkdf_expand(secret, info, length);
  if (!out) fault("short output", out.error());
  return std::move(*out);
}

}  // namespace moltravine::crypto
