#pragma once
// The strict DER reader of the certificate parser: element framing as crypto/der.hpp reads it,
// with its refusals as `CertificateError`s of kind `Der`.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "base/byte_cursor.hpp"
#include "crypto/der.hpp"
#include "x509/x509.hpp"

namespace moltravine::x509 {

inline CertificateError der_error(std::string_view reason) { return {CertificateErrorKind::Der, reason}; }

// A cursor over the bytes not yet read. Tags are single bytes compared whole (class, constructed
// bit and number together). Reading an element runs the framing tests of
// `crypto::read_der_element` in their order, the first failing one giving its reason as a `Der`
// error ("truncated tag", "multi-byte tags are unsupported", "truncated length", "unsupported
// length", "non-minimal length", "length overflow", "truncated contents"). Only then, with the
// reader already past the element, is the tag compared ("unexpected tag").
class DerReader {
 public:
  explicit DerReader(std::span<const uint8_t> bytes) : cursor_(bytes) {}

  bool empty() const { return cursor_.empty(); }
  std::span<const uint8_t> remaining() const { return cursor_.rest(); }

  std::expected<crypto::DerElement, CertificateError> read_any();
  // The contents of the next element, which must carry `tag`.
  std::expected<std::span<const uint8_t>, CertificateError> read_expected(uint8_t tag);
  std::expected<std::span<const uint8_t>, CertificateError> read_sequence() { return read_expected(0x30); }
  // Nothing, without any further test, when no bytes are left or the next tag byte is not
  // `tag`; otherwise the element's contents, read with every framing test.
  std::expected<std::optional<std::span<const uint8_t>>, CertificateError> read_optional(uint8_t tag);

 private:
  base::ByteCursor cursor_;
};

// An INTEGER (tag 0x02) as its non-negative big-endian magnitude, one leading zero byte dropped
// (so zero is empty). Refuses with `Der`: "unexpected tag", "empty integer", "negative integer",
// "non-minimal integer".
std::expected<std::span<const uint8_t>, CertificateError> read_unsigned_integer(DerReader& reader);

}  // namespace moltravine::x509
