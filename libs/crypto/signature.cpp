#include "crypto/signature.hpp"

#include <array>
#include <vector>

#include "base/byte_cursor.hpp"
#include "base/endian.hpp"
#include "crypto/ct_mask.hpp"
#include "crypto/der.hpp"
#include "crypto/ec.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/rsa.hpp"

namespace moltravine::crypto {

namespace {

// The DER DigestInfo prefixes of RFC 8017 section 9.2, note 1, with the NULL parameter.
constexpr std::array<std::array<uint8_t, 19>, 3> kDigestInfoPrefix{{
    {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
     0x05, 0x00, 0x04, 0x20},
    {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
     0x05, 0x00, 0x04, 0x30},
    {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
     0x05, 0x00, 0x04, 0x40},
}};

std::size_t prefix_index(HashId hash) { return hash == kHashSha256 ? 0 : hash == kHashSha384 ? 1 : 2; }

bool verify_pkcs1v15(const Rsa& key, HashId hash, std::span<const uint8_t> message,
                     std::span<const uint8_t> signature) {
  const std::vector<uint8_t> digest = hash_message_pieces(hash, {message});
  const std::size_t h_len = digest.size();
  const auto em = rsa_verify_raw(key, signature);
  if (!em) return false;
  const std::size_t k = em->size();
  if (k < h_len + 30) return false;
  std::vector<uint8_t> expected(k, 0xff);
  expected[0] = 0x00;
  expected[1] = 0x01;
  const auto& prefix = kDigestInfoPrefix[prefix_index(hash)];
  const std::size_t t_start = k - h_len - prefix.size();
  expected[t_start - 1] = 0x00;
  std::copy(prefix.begin(), prefix.end(), expected.begin() + static_cast<std::ptrdiff_t>(t_start));
  std::copy(digest.begin(), digest.end(), expected.end() - static_cast<std::ptrdiff_t>(h_len));
  return constant_time_equal(*em, expected);
}

bool verify_pss(const Rsa& key, HashId hash, std::span<const uint8_t> message,
                std::span<const uint8_t> signature) {
  const std::vector<uint8_t> m_hash = hash_message_pieces(hash, {message});
  const std::size_t h_len = m_hash.size();
  const auto em_full = rsa_verify_raw(key, signature);
  if (!em_full) return false;
  const std::size_t em_bits = key.modulus_bits - 1;
  const std::size_t em_len = (em_bits + 7) / 8;
  std::span<const uint8_t> em(*em_full);
  if (em.size() > em_len) {
    if (em[0] != 0) return false;
    em = em.subspan(1);
  }
  if (em_len < 2 * h_len + 2) return false;
  if (em.back() != 0xbc) return false;
  const unsigned unused_bits = static_cast<unsigned>(8 * em_len - em_bits);
  const uint8_t top_mask = static_cast<uint8_t>(0xff00 >> unused_bits);  // the unused top bits
  if (em[0] & top_mask) return false;

  const std::size_t db_len = em_len - h_len - 1;
  const auto masked_db = em.first(db_len);
  const auto h = em.subspan(db_len, h_len);
  std::vector<uint8_t> db;
  db.reserve(db_len + h_len);
  for (uint32_t counter = 0; db.size() < db_len; ++counter) {
    std::array<uint8_t, 4> c;
    base::store_be32(c.data(), counter);
    const std::vector<uint8_t> block = hash_message_pieces(hash, {h, c});
    db.insert(db.end(), block.begin(), block.end());
  }
  db.resize(db_len);
  for (std::size_t i = 0; i < db_len; ++i) db[i] ^= masked_db[i];
  db[0] &= static_cast<uint8_t>(~top_mask);

  const std::size_t zeros = em_len - 2 * h_len - 2;
  for (std::size_t i = 0; i < zeros; ++i)
    if (db[i] != 0) return false;
  if (db[zeros] != 0x01) return false;
  const auto salt = std::span(db).last(h_len);
  const std::array<uint8_t, 8> padding{};
  const std::vector<uint8_t> h2 = hash_message_pieces(hash, {padding, m_hash, salt});
  return constant_time_equal(h2, h);
}

// The magnitude of a non-negative, minimally encoded INTEGER's contents.
std::optional<std::span<const uint8_t>> integer_magnitude(std::span<const uint8_t> contents) {
  if (contents[0] >= 0x80) return std::nullopt;  // negative
  if (contents[0] == 0x00) {
    if (contents.size() == 1) return contents.subspan(1);  // zero
    if (contents[1] < 0x80) return std::nullopt;           // needless leading zero
    return contents.subspan(1);
  }
  return contents;
}

bool verify_ecdsa(const Ec& key, HashId hash, std::span<const uint8_t> message,
                  std::span<const uint8_t> signature) {
  const auto sig = parse_ecdsa_signature(signature);
  if (!sig) return false;
  const std::vector<uint8_t> digest = hash_message_pieces(hash, {message});
  if (key.curve == EcCurve::P384) return ecdsa_verify_p384(key.point, sig->r, sig->s, digest);
  return ecdsa_verify_p256(key.point, sig->r, sig->s, digest);
}

}  // namespace

std::optional<EcdsaSignatureValue> parse_ecdsa_signature(std::span<const uint8_t> der) {
  base::ByteCursor input(der);
  const auto seq = read_der_element(input);
  if (!seq || seq->tag != 0x30 || seq->contents.empty() || !input.empty()) return std::nullopt;
  base::ByteCursor fields(seq->contents);
  const auto r = read_der_element(fields);
  if (!r || r->tag != 0x02 || r->contents.empty() || fields.empty()) return std::nullopt;
  const auto s = read_der_element(fields);
  if (!s || s->tag != 0x02 || s->contents.empty() || !fields.empty()) return std::nullopt;
  const auto r_mag = integer_magnitude(r->contents);
  const auto s_mag = integer_magnitude(s->contents);
  if (!r_mag || !s_mag) return std::nullopt;
  return EcdsaSignatureValue{*r_mag, *s_mag};
}

bool verify_signature(const PublicKey& key, SignatureKind kind, HashId hash,
                      std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  if (const Rsa* rsa = std::get_if<Rsa>(&key)) {
    if (kind == SignatureKind::Pkcs1v15) return verify_pkcs1v15(*rsa, hash, message, signature);
    if (kind == SignatureKind::Pss) return verify_pss(*rsa, hash, message, signature);
    return false;
  }
  if (const Ec* ec = std::get_if<Ec>(&key)) {
    if (kind != SignatureKind::Ecdsa || signature.empty()) return false;
    return verify_ecdsa(*ec, hash, message, signature);
  }
  const Ed25519Key& ed = std::get<Ed25519Key>(key);
  if (kind != SignatureKind::Ed25519Signature || signature.size() != 64) return false;
  return ed25519_verify(ed.key, message, signature);
}

}  // namespace moltravine::crypto
