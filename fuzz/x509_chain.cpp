// libFuzzer target: chain verification over whole chains whose certificates the input changes,
// each certificate signed again afterwards so that every check past the signature still runs.
//
// Input: a flags byte (bits 0-1: how many of the last certificates are the trusted roots, 1 to 3;
// bit 7: keep every signature as it is), the verification time (8 bytes, big-endian Unix
// seconds), the server name (16-bit length), then certificates (16-bit length each): the leaf,
// what the server sends after it, and the roots.
//
// Signing again: every certificate whose to-be-signed part frames as one gets an Ed25519 key
// derived from its subject Name, and is signed with the key derived from its issuer Name. So a
// certificate verifies under exactly the certificates named as its issuer, whatever the input
// made of the names: renamed issuers, loops, several candidates under one name, a root that is
// also sent as an intermediate. The seeds are real server chains (x509-limbo) and chains made with
// the Python cryptography package with name constraints, path lengths, key usages and loops
// (fuzz/seeds/x509_chain.py).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "x509/chain_verify.hpp"
#include "x509/internal/der_reader.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/der.hpp"
#include "crypto/hash.hpp"
#include "x509/x509.hpp"
#include "x509/internal/test_der_builder.hpp"
#include "fuzz_support.hpp"

using namespace moltravine;
using moltravine::test::Der;
using moltravine::test::tlv;

namespace {

const Der kEd25519Algorithm{0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70};

const crypto::Ed25519SigningKey& key_of_name(std::span<const uint8_t> name) {
  static std::map<Der, crypto::Ed25519SigningKey> keys;
  Der n(name.begin(), name.end());
  if (auto it = keys.find(n); it != keys.end()) return it->second;
  if (keys.size() > 4096) keys.clear();
  auto state = crypto::sha256_new();
  (void)crypto::sha256_update(state, name);
  const auto seed = crypto::sha256_finalize(state);
  return keys.emplace(std::move(n), crypto::ed25519_signing_key_from_seed(seed)).first->second;
}

// The certificate with its key and signature made again, or the bytes as they are when its
// outer framing does not hold the fields in their places.
Der sign_again(std::span<const uint8_t> der) {
  x509::DerReader outer(der);
  auto certificate = outer.read_sequence();
  if (!certificate) return Der(der.begin(), der.end());
  x509::DerReader parts(*certificate);
  auto tbs = parts.read_sequence();
  if (!tbs) return Der(der.begin(), der.end());
  x509::DerReader fields(*tbs);
  std::vector<crypto::DerElement> elements;
  while (!fields.empty()) {
    auto e = fields.read_any();
    if (!e) return Der(der.begin(), der.end());
    elements.push_back(*e);
  }
  const size_t first = !elements.empty() && elements[0].tag == 0xA0 ? 1 : 0;
  // serial, signature algorithm, issuer, validity, subject, key
  if (elements.size() < first + 6) return Der(der.begin(), der.end());
  const auto issuer = elements[first + 2].whole;
  const auto subject = elements[first + 4].whole;
  const auto& subject_key = key_of_name(subject);
  Der key_bits{0x00};
  key_bits.insert(key_bits.end(), subject_key.public_key.begin(), subject_key.public_key.end());
  Der spki = kEd25519Algorithm;
  const Der bits = tlv(0x03, key_bits);
  spki.insert(spki.end(), bits.begin(), bits.end());
  spki = tlv(0x30, spki);

  Der body;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i == first + 1) {
      body.insert(body.end(), kEd25519Algorithm.begin(), kEd25519Algorithm.end());
    } else if (i == first + 5) {
      body.insert(body.end(), spki.begin(), spki.end());
    } else {
      body.insert(body.end(), elements[i].whole.begin(), elements[i].whole.end());
    }
  }
  const Der signed_part = tlv(0x30, body);
  // Most certificates of an input are unchanged from the last one, so signatures are kept.
  static std::map<std::pair<Der, Der>, crypto::Ed25519Signature> signatures;
  if (signatures.size() > 4096) signatures.clear();
  std::pair<Der, Der> signing{Der(issuer.begin(), issuer.end()), signed_part};
  auto found = signatures.find(signing);
  if (found == signatures.end()) {
    const auto made = crypto::ed25519_sign(key_of_name(issuer), signed_part);
    found = signatures.emplace(std::move(signing), made).first;
  }
  const auto& signature = found->second;
  Der signature_bits{0x00};
  signature_bits.insert(signature_bits.end(), signature.begin(), signature.end());
  Der all = signed_part;
  all.insert(all.end(), kEd25519Algorithm.begin(), kEd25519Algorithm.end());
  const Der sig = tlv(0x03, signature_bits);
  all.insert(all.end(), sig.begin(), sig.end());
  return tlv(0x30, all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint8_t flags = in.byte();
  uint64_t now = 0;
  for (int i = 0; i < 8; ++i) now = now << 8 | in.byte();
  const std::string name(in.text_chunk());
  std::vector<Der> certificates;
  while (certificates.size() < 24) {
    const auto der = in.chunk();
    if (der.empty()) break;
    certificates.push_back(flags & 0x80 ? Der(der.begin(), der.end()) : sign_again(der));
  }
  if (certificates.empty()) return 0;
  const size_t root_count = std::min<size_t>(1 + (flags & 3) % 3, certificates.size() - 1);
  const std::vector<Der> chain(certificates.begin(), certificates.end() - static_cast<std::ptrdiff_t>(root_count));
  auto roots = std::make_shared<std::vector<x509::Certificate>>();
  for (size_t i = chain.size(); i < certificates.size(); ++i) {
    if (auto root = x509::parse_certificate(certificates[i])) roots->push_back(std::move(*root));
  }

  x509::ChainVerifier verifier(roots, std::make_unique<x509::FixedValidityClock>(now));
  auto key = verifier.verify_server_certificate(chain, name);
  if (key) {
    // An accepted chain names its leaf's own key, and the leaf holds the name.
    auto leaf = x509::parse_certificate(chain.front());
    FUZZ_CHECK(leaf && leaf->public_key && leaf->public_key->index() == key->index());
    if (auto* ed = std::get_if<crypto::Ed25519Key>(&*key)) {
      FUZZ_CHECK(std::get<crypto::Ed25519Key>(*leaf->public_key).key == ed->key);
    }
    FUZZ_CHECK(now >= leaf->not_before && now <= leaf->not_after);
    FUZZ_CHECK(!roots->empty());
  } else {
    FUZZ_CHECK(!x509::to_display_text(key.error()).empty());
  }
  return 0;
}
