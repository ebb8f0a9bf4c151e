#include "x509/internal/der_reader.hpp"

namespace moltravine::x509 {

std::expected<crypto::DerElement, CertificateError> DerReader::read_any() {
  auto element = crypto::read_der_element(cursor_);
  if (!element) return std::unexpected(der_error(element.error()));
  return *element;
}

std::expected<std::span<const uint8_t>, CertificateError> DerReader::read_expected(uint8_t tag) {
  auto element = read_any();
  if (!element) return std::unexpected(element.error());
  if (element->tag != tag) return std::unexpected(der_error("unexpected tag"));
  return element->contents;
}

std::expected<std::optional<std::span<const uint8_t>>, CertificateError> DerReader::read_optional(uint8_t tag) {
  uint8_t next = 0;
  if (!cursor_.peek(next) || next != tag) return std::optional<std::span<const uint8_t>>{};
  auto contents = read_expected(tag);
  if (!contents) return std::unexpected(contents.error());
  return std::optional<std::span<const uint8_t>>{*contents};
}

std::expected<std::span<const uint8_t>, CertificateError> read_unsigned_integer(DerReader& reader) {
  auto contents = reader.read_expected(0x02);
  if (!contents) return contents;
  const std::span<const uint8_t> digits = *contents;
  if (digits.empty()) return std::unexpected(der_error("empty integer"));
  if (digits[0] >= 0x80) return std::unexpected(der_error("negative integer"));
  if (digits[0] == 0 && digits.size() > 1 && digits[1] < 0x80) return std::unexpected(der_error("non-minimal integer"));
  return digits[0] == 0 ? digits.subspan(1) : digits;
}

}  // namespace moltravine::x509
