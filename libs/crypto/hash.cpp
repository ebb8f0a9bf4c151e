#include "crypto/hash.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "base/bytes.hpp"
#include "base/endian.hpp"
#include "base/format.hpp"
#include "crypto/internal/processor.hpp"
#include "crypto/internal/sha_kernels.hpp"
#include "sys/process.hpp"

namespace moltravine::crypto {
namespace {

constexpr uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint64_t kSha512Init[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                     0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                     0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

constexpr uint64_t kSha384Init[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                     0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                     0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};

constexpr uint64_t kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// ---- SHA-512 compression -------------------------------------------------------------------

// Always inlined, so that the processor-specific builds of the compressor below get their own copies.
[[gnu::always_inline]] inline uint64_t big_sigma0(uint64_t x) {
  return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39);
}
[[gnu::always_inline]] inline uint64_t big_sigma1(uint64_t x) {
  return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41);
}

// One round; the caller rotates the roles of the eight working variables instead of moving them.
// The majority function is b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next round's
// b ^ c, so each round computes one exclusive or for it and passes it on in `ab`.
[[gnu::always_inline]] inline void sha512_round(uint64_t a, uint64_t b, [[maybe_unused]] uint64_t c, uint64_t& d, uint64_t e,
                                                uint64_t f, uint64_t g, uint64_t& h, uint64_t k_plus_w,
                                                uint64_t bc, uint64_t& ab) {
  uint64_t t1 = h + big_sigma1(e) + (g ^ (e & (f ^ g))) + k_plus_w;
  ab = a ^ b;
  uint64_t t2 = big_sigma0(a) + (b ^ (ab & bc));
  d += t1;
  h = t1 + t2;
}

#if defined(__x86_64__)
// Two message schedule words at a time in the baseline SSE2 registers. The last sixteen words stay
// in eight registers, `v[j & 7]` holding words 2j and 2j+1; words straddling two registers are put
// together by a shuffle rather than reloaded from memory, which would defeat store forwarding.
[[gnu::always_inline]] inline __m128i sha512_straddle(__m128i lo, __m128i hi) {
  return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(lo), _mm_castsi128_pd(hi), 1));
}
[[gnu::always_inline]] inline void sha512_store_kw(uint64_t* kw, int j, __m128i x) {
  __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha512K + 2 * j));
  _mm_store_si128(reinterpret_cast<__m128i*>(kw + 2 * (j & 7)), _mm_add_epi64(k, x));
}
// Computes words 2j and 2j+1 (j >= 8) and their sums with the round constants.
[[gnu::always_inline]] inline void sha512_schedule_pair(__m128i v[8], uint64_t* kw, int j) {
  __m128i x16 = v[j & 7];
  __m128i x15 = sha512_straddle(v[j & 7], v[(j + 1) & 7]);
  __m128i x7 = sha512_straddle(v[(j + 4) & 7], v[(j + 5) & 7]);
  __m128i x2 = v[(j + 7) & 7];
  __m128i s1 = _mm_xor_si128(_mm_xor_si128(_mm_or_si128(_mm_srli_epi64(x2, 19), _mm_slli_epi64(x2, 45)),
                                           _mm_or_si128(_mm_srli_epi64(x2, 61), _mm_slli_epi64(x2, 3))),
                             _mm_srli_epi64(x2, 6));
  __m128i s0 = _mm_xor_si128(_mm_xor_si128(_mm_or_si128(_mm_srli_epi64(x15, 1), _mm_slli_epi64(x15, 63)),
                                           _mm_or_si128(_mm_srli_epi64(x15, 8), _mm_slli_epi64(x15, 56))),
                             _mm_srli_epi64(x15, 7));
  __m128i sum = _mm_add_epi64(_mm_add_epi64(x16, s0), _mm_add_epi64(x7, s1));
  v[j & 7] = sum;
  sha512_store_kw(kw, j, sum);
}

[[gnu::always_inline]] inline void sha512_compress_body(uint64_t state[8], const uint8_t* blocks, size_t count) {
  // Constants plus schedule words for the next sixteen rounds, a ring indexed by round & 15; the
  // schedule runs sixteen rounds ahead, interleaved with the rounds so both keep the core busy.
  alignas(16) uint64_t kw[16];
  for (; count > 0; --count, blocks += 128) {
    __m128i v[8];
    for (int j = 0; j < 8; ++j) {
      v[j] = _mm_set_epi64x(static_cast<int64_t>(base::load_be64(blocks + 16 * j + 8)),
                            static_cast<int64_t>(base::load_be64(blocks + 16 * j)));
      sha512_store_kw(kw, j, v[j]);
    }
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint64_t x = b ^ c, y = 0;
#pragma GCC unroll 10
    for (int i = 0; i < 80; i += 8) {
      const uint64_t* k = kw + (i & 15);
      sha512_round(a, b, c, d, e, f, g, h, k[0], x, y);
      sha512_round(h, a, b, c, d, e, f, g, k[1], y, x);
      if (i < 64) sha512_schedule_pair(v, kw, i / 2 + 8);
      sha512_round(g, h, a, b, c, d, e, f, k[2], x, y);
      sha512_round(f, g, h, a, b, c, d, e, k[3], y, x);
      if (i < 64) sha512_schedule_pair(v, kw, i / 2 + 9);
      sha512_round(e, f, g, h, a, b, c, d, k[4], x, y);
      sha512_round(d, e, f, g, h, a, b, c, k[5], y, x);
      if (i < 64) sha512_schedule_pair(v, kw, i / 2 + 10);
      sha512_round(c, d, e, f, g, h, a, b, k[6], x, y);
      sha512_round(b, c, d, e, f, g, h, a, k[7], y, x);
      if (i < 64) sha512_schedule_pair(v, kw, i / 2 + 11);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}
#else
// The message schedule's functions; the SSE2 body above computes them two words at a time.
[[gnu::always_inline]] inline uint64_t small_sigma0(uint64_t x) {
  return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7);
}
[[gnu::always_inline]] inline uint64_t small_sigma1(uint64_t x) {
  return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6);
}
[[gnu::always_inline]] inline void sha512_compress_body(uint64_t state[8], const uint8_t* blocks, size_t count) {
  for (; count > 0; --count, blocks += 128) {
    uint64_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = base::load_be64(blocks + 8 * i);
    uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    uint64_t x = b ^ c, y = 0;
    for (int r = 0; r < 80; r += 16) {
      if (r > 0) {
        for (int i = 0; i < 16; ++i) {
          w[i] += small_sigma1(w[(i + 14) & 15]) + w[(i + 9) & 15] + small_sigma0(w[(i + 1) & 15]);
        }
      }
      const uint64_t* k = kSha512K + r;
      for (int i = 0; i < 16; i += 8) {
        sha512_round(a, b, c, d, e, f, g, h, k[i + 0] + w[i + 0], x, y);
        sha512_round(h, a, b, c, d, e, f, g, k[i + 1] + w[i + 1], y, x);
        sha512_round(g, h, a, b, c, d, e, f, k[i + 2] + w[i + 2], x, y);
        sha512_round(f, g, h, a, b, c, d, e, k[i + 3] + w[i + 3], y, x);
        sha512_round(e, f, g, h, a, b, c, d, k[i + 4] + w[i + 4], x, y);
        sha512_round(d, e, f, g, h, a, b, c, k[i + 5] + w[i + 5], y, x);
        sha512_round(c, d, e, f, g, h, a, b, k[i + 6] + w[i + 6], x, y);
        sha512_round(b, c, d, e, f, g, h, a, k[i + 7] + w[i + 7], y, x);
      }
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}
#endif

void sha512_compress_generic(uint64_t state[8], const uint8_t* blocks, size_t count) {
  sha512_compress_body(state, blocks, count);
}

#if defined(__x86_64__)
// The same rounds built for processors with BMI2, whose three-operand rotates save the register
// copies that the rotations of the round functions otherwise need.
__attribute__((target("bmi2"))) void sha512_compress_bmi2(uint64_t state[8], const uint8_t* blocks, size_t count) {
  sha512_compress_body(state, blocks, count);
}
#endif

using Sha512Compressor = void (*)(uint64_t state[8], const uint8_t* blocks, size_t count);

Sha512Compressor pick_sha512_compressor() {
#if defined(__x86_64__)
  if (detail::hw_bmi2_capable()) return sha512_compress_bmi2;
#endif
  return sha512_compress_generic;
}

void sha512_compress(uint64_t state[8], const uint8_t* blocks, size_t count) {
  static const Sha512Compressor compress = pick_sha512_compressor();
  compress(state, blocks, count);
}

// ---- SHA-1 compression ---------------------------------------------------------------------

void sha1_compress(uint32_t state[5], const uint8_t* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = base::load_be32(block + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

using Sha256Compressor = void (*)(uint32_t state[8], const uint8_t* blocks, size_t count);

Sha256Compressor pick_sha256_compressor() {
  if (detail::hw_sha_capable()) return detail::sha256_compress_shani;
  return detail::sha256_compress_portable;
}

void sha256_compress(uint32_t state[8], const uint8_t* blocks, size_t count) {
  static const Sha256Compressor compress = pick_sha256_compressor();
  compress(state, blocks, count);
}

}  // namespace

std::string_view error_name(MessageTooLong) { return "MessageTooLong"; }

// ---- SHA-256 -------------------------------------------------------------------------------

Sha256 sha256_new() {
  Sha256 s{};
  std::memcpy(s.state, kSha256Init, sizeof s.state);
  return s;
}

// Feeds `data` through the state's partial-block buffer: whole blocks go to `compress` straight
// from the input, and the remainder waits in the buffer for the next update or the padding.
namespace {

template <typename State, typename Compress>
void absorb(State& s, std::span<const uint8_t> data, Compress compress) {
  constexpr size_t kBlock = sizeof(s.buffer);
  const uint8_t* p = data.data();
  size_t left = data.size();
  if (s.buffered != 0) {
    size_t take = std::min<size_t>(left, kBlock - s.buffered);
    std::memcpy(s.buffer + s.buffered, p, take);
    s.buffered += take;
    p += take;
    left -= take;
    if (s.buffered < kBlock) return;
    compress(s.state, s.buffer, 1);
    s.buffered = 0;
  }
  if (left >= kBlock) {
    size_t blocks = left / kBlock;
    compress(s.state, p, blocks);
    p += blocks * kBlock;
    left -= blocks * kBlock;
  }
  if (left > 0) std::memcpy(s.buffer, p, left);
  s.buffered = left;
}

}  // namespace

std::expected<void, MessageTooLong> sha256_update(Sha256& s, std::span<const uint8_t> data) {
  constexpr uint64_t kMaxTotal = (uint64_t{1} << 61) - 1;
  uint64_t new_total = 0;
  if (__builtin_add_overflow(s.total, static_cast<uint64_t>(data.size()), &new_total) || new_total > kMaxTotal) {
    return std::unexpected(MessageTooLong{});
  }
  s.total = new_total;
  if (data.empty()) return {};
  absorb(s, data, sha256_compress);
  return {};
}

std::expected<void, MessageTooLong> sha256_update(Sha256& s, std::string_view data) {
  return sha256_update(s, base::as_bytes(data));
}

Sha256Digest sha256_finalize(Sha256 s) {
  s.buffer[s.buffered] = 0x80;
  std::memset(s.buffer + s.buffered + 1, 0, 63 - s.buffered);
  if (s.buffered > 55) {
    sha256_compress(s.state, s.buffer, 1);
    std::memset(s.buffer, 0, 64);
  }
  base::store_be64(s.buffer + 56, s.total * 8);
  sha256_compress(s.state, s.buffer, 1);
  Sha256Digest out;
  for (int i = 0; i < 8; ++i) base::store_be32(out.data() + 4 * i, s.state[i]);
  return out;
}

std::expected<Sha256Digest, MessageTooLong> sha256_digest(std::span<const uint8_t> data) {
  Sha256 s = sha256_new();
  if (auto r = sha256_update(s, data); !r) return std::unexpected(r.error());
  return sha256_finalize(s);
}

std::expected<Sha256Digest, MessageTooLong> sha256_digest(std::string_view data) {
  return sha256_digest(base::as_bytes(data));
}

std::expected<std::string, MessageTooLong> sha256_hex(std::span<const uint8_t> data) {
  auto digest = sha256_digest(data);
  if (!digest) return std::unexpected(digest.error());
  return base::hex_lower(*digest);
}

std::expected<std::string, MessageTooLong> sha256_hex(std::string_view data) { return sha256_hex(base::as_bytes(data)); }

Sha256Digest sha256_of_empty() { return sha256_finalize(sha256_new()); }

// ---- SHA-512 and SHA-384 -------------------------------------------------------------------

Sha512 sha512_new() {
  Sha512 s{};
  std::memcpy(s.state, kSha512Init, sizeof s.state);
  return s;
}

Sha512 sha384_new() {
  Sha512 s{};
  std::memcpy(s.state, kSha384Init, sizeof s.state);
  return s;
}

std::expected<void, MessageTooLong> sha512_update(Sha512& s, std::span<const uint8_t> data) {
  uint64_t low = 0;
  uint64_t high = s.total_high;
  if (__builtin_add_overflow(s.total_low, static_cast<uint64_t>(data.size()), &low)) {
    if (__builtin_add_overflow(high, uint64_t{1}, &high)) return std::unexpected(MessageTooLong{});
  }
  if (high >= (uint64_t{1} << 61)) return std::unexpected(MessageTooLong{});
  s.total_low = low;
  s.total_high = high;
  if (data.empty()) return {};
  absorb(s, data, sha512_compress);
  return {};
}

std::expected<void, MessageTooLong> sha512_update(Sha512& s, std::string_view data) {
  return sha512_update(s, base::as_bytes(data));
}

Sha512Digest sha512_finalize(Sha512 s) {
  s.buffer[s.buffered] = 0x80;
  std::memset(s.buffer + s.buffered + 1, 0, 127 - s.buffered);
  if (s.buffered > 111) {
    sha512_compress(s.state, s.buffer, 1);
    std::memset(s.buffer, 0, 128);
  }
  base::store_be64(s.buffer + 112, (s.total_high << 3) | (s.total_low >> 61));
  base::store_be64(s.buffer + 120, s.total_low << 3);
  sha512_compress(s.state, s.buffer, 1);
  Sha512Digest out;
  for (int i = 0; i < 8; ++i) base::store_be64(out.data() + 8 * i, s.state[i]);
  return out;
}

Sha384Digest sha384_finalize(Sha512 s) {
  Sha512Digest full = sha512_finalize(s);
  Sha384Digest out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

std::expected<Sha512Digest, MessageTooLong> sha512_digest(std::span<const uint8_t> data) {
  Sha512 s = sha512_new();
  if (auto r = sha512_update(s, data); !r) return std::unexpected(r.error());
  return sha512_finalize(s);
}

std::expected<Sha384Digest, MessageTooLong> sha384_digest(std::span<const uint8_t> data) {
  Sha512 s = sha384_new();
  if (auto r = sha512_update(s, data); !r) return std::unexpected(r.error());
  return sha384_finalize(s);
}

std::vector<uint8_t> hash_message_pieces(HashId id, std::span<const std::span<const uint8_t>> pieces) {
  auto fault = [](MessageTooLong e) { sys::internal_fault(base::format("message length: {}", error_name(e))); };
  if (id == kHashSha256) {
    Sha256 s = sha256_new();
    for (auto piece : pieces) {
      if (auto r = sha256_update(s, piece); !r) fault(r.error());
    }
    Sha256Digest d = sha256_finalize(s);
    return {d.begin(), d.end()};
  }
  Sha512 s = id == kHashSha384 ? sha384_new() : sha512_new();
  for (auto piece : pieces) {
    if (auto r = sha512_update(s, piece); !r) fault(r.error());
  }
  Sha512Digest d = sha512_finalize(s);
  return {d.begin(), d.begin() + (id == kHashSha384 ? 48 : 64)};
}

std::vector<uint8_t> hash_message_pieces(HashId id, std::initializer_list<std::span<const uint8_t>> pieces) {
  return hash_message_pieces(id, std::span(pieces.begin(), pieces.size()));
}

// ---- SHA-1 ---------------------------------------------------------------------------------

Sha1Digest sha1(std::span<const uint8_t> data) {
  std::vector<uint8_t> message(data.begin(), data.end());
  message.push_back(0x80);
  while (message.size() % 64 != 56) message.push_back(0);
  uint8_t length[8];
  base::store_be64(length, static_cast<uint64_t>(data.size()) * 8);
  message.insert(message.end(), length, length + 8);
  uint32_t state[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  for (size_t off = 0; off < message.size(); off += 64) sha1_compress(state, message.data() + off);
  Sha1Digest out;
  for (int i = 0; i < 5; ++i) base::store_be32(out.data() + 4 * i, state[i]);
  return out;
}

Sha1Digest sha1(std::string_view data) {
  return sha1(base::as_bytes(data));
}

}  // namespace moltravine::crypto
