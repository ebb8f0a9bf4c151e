// PEM certificate bundles on any text: every block is found, cleaned, decoded and parsed, and
// each certificate kept must be one that parses again on its own to the same fields.
#include "x509/x509.hpp"
#include "fuzz_support.hpp"

using namespace moltravine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const auto& cert : x509::read_pem_certificates(fuzz::text_of(data, size))) {
    auto again = x509::parse_certificate(cert.der);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->subject == cert.subject && again->not_after == cert.not_after);
  }
  return 0;
}
