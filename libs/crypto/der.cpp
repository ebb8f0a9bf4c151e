#include "crypto/der.hpp"

#include <limits>

namespace moltravine::crypto {

std::expected<DerElement, std::string_view> read_der_element(base::ByteCursor& cursor) {
  const std::span<const uint8_t> start = cursor.rest();
  base::ByteCursor reader = cursor;
  uint32_t tag = 0;
  if (!reader.u8(tag)) return std::unexpected("truncated tag");
  if ((tag & 0x1F) == 0x1F) return std::unexpected("multi-byte tags are unsupported");
  uint32_t first = 0;
  if (!reader.u8(first)) return std::unexpected("truncated length");
  uint64_t length = first;
  if (first >= 0x80) {
    const size_t count = first & 0x7F;
    if (count < 1 || count > 4) return std::unexpected("unsupported length");
    uint8_t leading = 0;
    if (reader.left() < count || !reader.peek(leading)) return std::unexpected("truncated length");
    if (leading == 0) return std::unexpected("non-minimal length");
    reader.be_number(count, length);
    if (length < 0x80) return std::unexpected("non-minimal length");
  }
  const uint64_t header = start.size() - reader.left();
  if (length > std::numeric_limits<uint64_t>::max() - header) return std::unexpected("length overflow");
  std::span<const uint8_t> contents;
  if (!reader.bytes(length, contents)) return std::unexpected("truncated contents");
  cursor = reader;
  return DerElement{static_cast<uint8_t>(tag), contents, start.first(header + length)};
}

}  // namespace moltravine::crypto
