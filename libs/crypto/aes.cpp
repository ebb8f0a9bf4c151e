// AES key expansion and the portable bitsliced cipher.
//
// Four blocks (64 bytes) are processed at once as eight 64-bit planes: plane k holds bit k of
// byte j at bit position j. Inside a block the bytes are in FIPS 197 state order (byte 4c + r
// is row r of column c), so every four bits of a plane are one column and every sixteen bits
// one block. SubBytes is a Boolean circuit, ShiftRows and MixColumns are shifts and masks
// inside each plane: nothing depends on the key or the data but the values themselves.

#include <bit>
#include <cstring>

#include "base/endian.hpp"
#include "crypto/aead.hpp"
#include "crypto/internal/aead.hpp"
#include "crypto/internal/aes_hw.hpp"
#include "crypto/internal/processor.hpp"
#include "crypto/secret.hpp"
#include "sys/process.hpp"

namespace moltravine::crypto {
namespace {

using Planes = std::array<uint64_t, 8>;

// Transposes the 8 × 8 bit matrix held in `x`: bit 8r + c moves to bit 8c + r.
inline uint64_t transpose_bits(uint64_t x) {
  uint64_t t = (x ^ (x >> 7)) & 0x00aa00aa00aa00aaULL;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000cccc0000ccccULL;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000f0f0f0f0ULL;
  x ^= t ^ (t << 28);
  return x;
}

// Transposes the 8 × 8 byte matrix held in `w`: byte k of word i moves to byte i of word k.
inline void transpose_bytes(Planes& w) {
  for (int i = 0; i < 4; ++i) {
    uint64_t t = ((w[i] >> 32) ^ w[i + 4]) & 0x00000000ffffffffULL;
    w[i] ^= t << 32;
    w[i + 4] ^= t;
  }
  for (int i : {0, 1, 4, 5}) {
    uint64_t t = ((w[i] >> 16) ^ w[i + 2]) & 0x0000ffff0000ffffULL;
    w[i] ^= t << 16;
    w[i + 2] ^= t;
  }
  for (int i : {0, 2, 4, 6}) {
    uint64_t t = ((w[i] >> 8) ^ w[i + 1]) & 0x00ff00ff00ff00ffULL;
    w[i] ^= t << 8;
    w[i + 1] ^= t;
  }
}

Planes to_planes(const uint8_t* bytes) {
  Planes p;
  for (int i = 0; i < 8; ++i) p[i] = transpose_bits(base::load_le64(bytes + 8 * i));
  transpose_bytes(p);
  return p;
}

void from_planes(Planes p, uint8_t* bytes) {
  transpose_bytes(p);
  for (int i = 0; i < 8; ++i) base::store_le64(bytes + 8 * i, transpose_bits(p[i]));
}

// The AES S-box on all 64 bytes at once: the low-depth circuit of Boyar and Peralta (a linear
// layer, a shared inversion in GF(2^4) towers, a linear layer). u0 is the most significant bit.
void sub_bytes(Planes& p) {
  const uint64_t u0 = p[7], u1 = p[6], u2 = p[5], u3 = p[4], u4 = p[3], u5 = p[2], u6 = p[1], u7 = p[0];
  const uint64_t t1 = u0 ^ u3, t2 = u0 ^ u5, t3 = u0 ^ u6, t4 = u3 ^ u5, t5 = u4 ^ u6;
  const uint64_t t6 = t1 ^ t5, t7 = u1 ^ u2, t8 = u7 ^ t6, t9 = u7 ^ t7, t10 = t6 ^ t7;
  const uint64_t t11 = u1 ^ u5, t12 = u2 ^ u5, t13 = t3 ^ t4, t14 = t6 ^ t11, t15 = t5 ^ t11;
  const uint64_t t16 = t5 ^ t12, t17 = t9 ^ t16, t18 = u3 ^ u7, t19 = t7 ^ t18, t20 = t1 ^ t19;
  const uint64_t t21 = u6 ^ u7, t22 = t7 ^ t21, t23 = t2 ^ t22, t24 = t2 ^ t10, t25 = t20 ^ t17;
  const uint64_t t26 = t3 ^ t16, t27 = t1 ^ t12;

  const uint64_t m1 = t13 & t6, m2 = t23 & t8, m3 = t14 ^ m1, m4 = t19 & u7, m5 = m4 ^ m1;
  const uint64_t m6 = t3 & t16, m7 = t22 & t9, m8 = t26 ^ m6, m9 = t20 & t17, m10 = m9 ^ m6;
  const uint64_t m11 = t1 & t15, m12 = t4 & t27, m13 = m12 ^ m11, m14 = t2 & t10, m15 = m14 ^ m11;
  const uint64_t m16 = m3 ^ m2, m17 = m5 ^ t24, m18 = m8 ^ m7, m19 = m10 ^ m15, m20 = m16 ^ m13;
  const uint64_t m21 = m17 ^ m15, m22 = m18 ^ m13, m23 = m19 ^ t25, m24 = m22 ^ m23, m25 = m22 & m20;
  const uint64_t m26 = m21 ^ m25, m27 = m20 ^ m21, m28 = m23 ^ m25, m29 = m28 & m27, m30 = m26 & m24;
  const uint64_t m31 = m20 & m23, m32 = m27 & m31, m33 = m27 ^ m25, m34 = m21 & m22, m35 = m24 & m34;
  const uint64_t m36 = m24 ^ m25, m37 = m21 ^ m29, m38 = m32 ^ m33, m39 = m23 ^ m30, m40 = m35 ^ m36;
  const uint64_t m41 = m38 ^ m40, m42 = m37 ^ m39, m43 = m37 ^ m38, m44 = m39 ^ m40, m45 = m42 ^ m41;
  const uint64_t m46 = m44 & t6, m47 = m40 & t8, m48 = m39 & u7, m49 = m43 & t16, m50 = m38 & t9;
  const uint64_t m51 = m37 & t17, m52 = m42 & t15, m53 = m45 & t27, m54 = m41 & t10, m55 = m44 & t13;
  const uint64_t m56 = m40 & t23, m57 = m39 & t19, m58 = m43 & t3, m59 = m38 & t22, m60 = m37 & t20;
  const uint64_t m61 = m42 & t1, m62 = m45 & t4, m63 = m41 & t2;

  const uint64_t l0 = m61 ^ m62, l1 = m50 ^ m56, l2 = m46 ^ m48, l3 = m47 ^ m55, l4 = m54 ^ m58;
  const uint64_t l5 = m49 ^ m61, l6 = m62 ^ l5, l7 = m46 ^ l3, l8 = m51 ^ m59, l9 = m52 ^ m53;
  const uint64_t l10 = m53 ^ l4, l11 = m60 ^ l2, l12 = m48 ^ m51, l13 = m50 ^ l0, l14 = m52 ^ m61;
  const uint64_t l15 = m55 ^ l1, l16 = m56 ^ l0, l17 = m57 ^ l1, l18 = m58 ^ l8, l19 = m63 ^ l4;
  const uint64_t l20 = l0 ^ l1, l21 = l1 ^ l7, l22 = l3 ^ l12, l23 = l18 ^ l2, l24 = l15 ^ l9;
  const uint64_t l25 = l6 ^ l10, l26 = l7 ^ l9, l27 = l8 ^ l10, l28 = l11 ^ l14, l29 = l11 ^ l17;

  // The complemented outputs (bits 6, 5, 1 and 0) are the affine constant 0x63.
  p[7] = l6 ^ l24;
  p[6] = ~(l16 ^ l26);
  p[5] = ~(l19 ^ l28);
  p[4] = l6 ^ l21;
  p[3] = l20 ^ l22;
  p[2] = l25 ^ l29;
  p[1] = ~(l13 ^ l27);
  p[0] = ~(l6 ^ l23);
}

// Row r of every block rotated left by r columns.
inline uint64_t shift_rows_plane(uint64_t x) {
  return (x & 0x1111111111111111ULL) | ((x >> 4) & 0x0222022202220222ULL) | ((x << 12) & 0x2000200020002000ULL) |
         ((x >> 8) & 0x0044004400440044ULL) | ((x << 8) & 0x4400440044004400ULL) |
         ((x >> 12) & 0x0008000800080008ULL) | ((x << 4) & 0x8880888088808880ULL);
}

// Row rotations inside every four-bit column: row r takes the value of row r + n.
inline uint64_t rot1(uint64_t x) { return ((x >> 1) & 0x7777777777777777ULL) | ((x << 3) & 0x8888888888888888ULL); }
inline uint64_t rot2(uint64_t x) { return ((x >> 2) & 0x3333333333333333ULL) | ((x << 2) & 0xccccccccccccccccULL); }
inline uint64_t rot3(uint64_t x) { return ((x >> 3) & 0x1111111111111111ULL) | ((x << 1) & 0xeeeeeeeeeeeeeeeeULL); }

// b_r = 2·(a_r ^ a_r+1) ^ a_r+1 ^ a_r+2 ^ a_r+3 on every column; the doubling (multiplication
// by x modulo x^8 + x^4 + x^3 + x + 1) moves planes up by one and folds plane 7 into 0, 1, 3, 4.
void mix_columns(Planes& a) {
  Planes t;
  for (int k = 0; k < 8; ++k) t[k] = a[k] ^ rot1(a[k]);
  const uint64_t x[8] = {t[7], t[0] ^ t[7], t[1], t[2] ^ t[7], t[3] ^ t[7], t[4], t[5], t[6]};
  for (int k = 0; k < 8; ++k) a[k] = x[k] ^ rot1(a[k]) ^ rot2(a[k]) ^ rot3(a[k]);
}

void bitsliced_encrypt4(const std::vector<Planes>& round_keys, uint8_t* bytes) {
  Planes p = to_planes(bytes);
  const size_t last = round_keys.size() - 1;
  for (int k = 0; k < 8; ++k) p[k] ^= round_keys[0][k];
  for (size_t round = 1; round <= last; ++round) {
    sub_bytes(p);
    for (int k = 0; k < 8; ++k) p[k] = shift_rows_plane(p[k]);
    if (round != last) mix_columns(p);
    for (int k = 0; k < 8; ++k) p[k] ^= round_keys[round][k];
  }
  from_planes(p, bytes);
  wipe_secret(p.data(), sizeof p);
}

}  // namespace

void AesKey::wipe() {
  if (!planes.empty()) wipe_secret(planes.data(), planes.size() * sizeof planes[0]);
  if (hardware_round_keys && !hardware_round_keys->empty()) {
    wipe_secret(hardware_round_keys->data(), hardware_round_keys->size() * sizeof(AesBlock));
  }
}

// An assignment replaces the round keys' storage, and the vectors would free the old keys as
// they are: they are wiped first.
AesKey& AesKey::operator=(const AesKey& other) {
  if (this != &other) *this = AesKey(other);
  return *this;
}

AesKey& AesKey::operator=(AesKey&& other) noexcept {
  if (this != &other) {
    wipe();
    planes = std::move(other.planes);
    hardware_round_keys = std::move(other.hardware_round_keys);
  }
  return *this;
}

AesKey::~AesKey() { wipe(); }

std::string_view error_name(InvalidKeyLength) { return "InvalidKeyLength"; }

uint32_t aes_sub_word(uint32_t word) {
  uint8_t bytes[64] = {};
  std::memcpy(bytes, &word, 4);
  Planes p = to_planes(bytes);
  sub_bytes(p);
  from_planes(p, bytes);
  uint32_t out;
  std::memcpy(&out, bytes, 4);
  wipe_secret(bytes, sizeof bytes);
  wipe_secret(p.data(), sizeof p);
  return out;
}

std::expected<AesKey, InvalidKeyLength> detail::aes_key_expand(std::span<const uint8_t> key,
                                                               bool hardware_round_keys) {
  if (key.size() != 16 && key.size() != 32) return std::unexpected(InvalidKeyLength{});
  const size_t nk = key.size() / 4;
  const size_t total_words = 4 * nk + 28;
  // Words are kept big-endian in value (the first key byte in the top bits), as FIPS 197 writes them.
  uint32_t words[60];
  for (size_t i = 0; i < nk; ++i) {
    words[i] = uint32_t{key[4 * i]} << 24 | uint32_t{key[4 * i + 1]} << 16 | uint32_t{key[4 * i + 2]} << 8 |
               key[4 * i + 3];
  }
  uint32_t rcon = 1;
  for (size_t i = nk; i < total_words; ++i) {
    uint32_t temp = words[i - 1];
    if (i % nk == 0) {
      temp = aes_sub_word(std::rotl(temp, 8)) ^ (rcon << 24);
      rcon = ((rcon << 1) ^ (0x1b & (0u - (rcon >> 7)))) & 0xff;
    } else if (nk == 8 && i % 8 == 4) {
      temp = aes_sub_word(temp);
    }
    words[i] = words[i - nk] ^ temp;
  }
  AesKey out;
  const size_t rounds = total_words / 4;
  out.planes.resize(rounds);
  std::vector<AesBlock> bytes(rounds);
  for (size_t r = 0; r < rounds; ++r) {
    for (size_t w = 0; w < 4; ++w) {
      uint32_t v = words[4 * r + w];
      bytes[r][4 * w] = static_cast<uint8_t>(v >> 24);
      bytes[r][4 * w + 1] = static_cast<uint8_t>(v >> 16);
      bytes[r][4 * w + 2] = static_cast<uint8_t>(v >> 8);
      bytes[r][4 * w + 3] = static_cast<uint8_t>(v);
    }
    uint8_t repeated[64];
    for (int copy = 0; copy < 4; ++copy) std::memcpy(repeated + 16 * copy, bytes[r].data(), 16);
    out.planes[r] = to_planes(repeated);
    wipe_secret(repeated, sizeof repeated);
  }
  wipe_secret(words, sizeof words);
  if (hardware_round_keys) {
    out.hardware_round_keys = std::move(bytes);
  } else {
    wipe_secret(bytes.data(), bytes.size() * sizeof(AesBlock));
  }
  return out;
}

std::expected<AesKey, InvalidKeyLength> aes_key_new(std::span<const uint8_t> key) {
  return detail::aes_key_expand(key, detail::hw_aes_capable());
}

void aes_encrypt4(const AesKey& key, std::span<uint8_t, 64> blocks) {
  if (key.hardware_round_keys) {
    aesni_encrypt_blocks(*key.hardware_round_keys, blocks);
  } else {
    bitsliced_encrypt4(key.planes, blocks.data());
  }
}

void aesni_encrypt_blocks(std::span<const AesBlock> round_keys, std::span<uint8_t> blocks) {
  if (round_keys.size() < 2) sys::internal_fault("AES-NI needs at least two round keys");
  if (!detail::hw_aes_capable()) sys::internal_fault("AES-NI used on a processor without it");
  detail::aesni_encrypt(round_keys.data(), round_keys.size() - 1, blocks.data(), blocks.size() / 16);
}

AesBlock reverse_block(const AesBlock& block) {
  AesBlock out;
  for (int i = 0; i < 16; ++i) out[i] = block[15 - i];
  return out;
}

}  // namespace moltravine::crypto
