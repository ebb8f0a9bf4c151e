// The DER reader and the certificate parser on any bytes; whatever parses is also verified as
// its own root and as a leaf under itself, once, for its first DNS name, so signature
// verification, name matching and the constraint checks all see hostile fields.
#include <memory>
#include <string>
#include <vector>

#include "x509/chain_verify.hpp"
#include "x509/internal/der_reader.hpp"
#include "x509/x509.hpp"
#include "fuzz_support.hpp"

using namespace moltravine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto input = fuzz::bytes_of(data, size);

  x509::DerReader reader(input);
  size_t consumed = 0;
  while (!reader.empty()) {
    auto element = reader.read_any();
    if (!element) break;
    FUZZ_CHECK(element->contents.size() < element->whole.size());
    consumed += element->whole.size();
    FUZZ_CHECK(consumed + reader.remaining().size() == size);
  }

  auto cert = x509::parse_certificate(input);
  if (!cert) {
    FUZZ_CHECK(!cert.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(cert->der.size() == size && cert->tbs_end <= size && cert->tbs_start < cert->tbs_end);
  auto roots = std::make_shared<std::vector<x509::Certificate>>(1, *cert);
  x509::ChainVerifier verifier(roots, std::make_unique<x509::FixedValidityClock>(cert->not_before));
  const std::vector<std::vector<uint8_t>> chain{cert->der, cert->der};
  const std::string name = cert->dns_names.empty() ? "a.example.com" : cert->dns_names.front();
  auto key = verifier.verify_server_certificate(chain, name);
  if (key) FUZZ_CHECK(cert->public_key.has_value());
  for (const auto& dns_name : cert->dns_names) (void)x509::parse_ip_literal(dns_name);
  return 0;
}
