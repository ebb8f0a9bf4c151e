// The ECDSA signature reader on any DER bytes: two integers or nothing. Strict DER has one
// encoding per value, so the integers it accepts, written back in DER, give the same bytes.
#include "crypto/signature.hpp"
#include "fuzz_support.hpp"

using namespace moltravine;

namespace {

void put_length(std::vector<uint8_t>& out, size_t length) {
  if (length < 128) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  std::vector<uint8_t> digits;
  for (size_t n = length; n > 0; n >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
  out.insert(out.end(), digits.begin(), digits.end());
}

// A non-negative INTEGER of the big-endian magnitude (empty for zero).
std::vector<uint8_t> der_integer(std::span<const uint8_t> magnitude) {
  std::vector<uint8_t> content;
  if (magnitude.empty() || magnitude[0] & 0x80) content.push_back(0);
  content.insert(content.end(), magnitude.begin(), magnitude.end());
  std::vector<uint8_t> out{0x02};
  put_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto der = fuzz::bytes_of(data, size);
  auto value = crypto::parse_ecdsa_signature(der);
  if (!value) return 0;
  for (auto part : {value->r, value->s}) {
    FUZZ_CHECK(part.empty() || (part.data() >= data && part.data() + part.size() <= data + size));
    FUZZ_CHECK(part.empty() || part[0] != 0);
  }
  std::vector<uint8_t> content = der_integer(value->r);
  const auto s = der_integer(value->s);
  content.insert(content.end(), s.begin(), s.end());
  std::vector<uint8_t> written{0x30};
  put_length(written, content.size());
  written.insert(written.end(), content.begin(), content.end());
  FUZZ_CHECK(written.size() == size && std::equal(written.begin(), written.end(), data));
  return 0;
}
