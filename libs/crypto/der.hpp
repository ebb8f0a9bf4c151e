#pragma once
// DER framing (X.690): one element's tag, length and contents, read strictly.
//
// Only the framing is judged here; what the contents mean is the reader's business (certificate
// fields, the integers of an ECDSA signature).

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/byte_cursor.hpp"

namespace moltravine::crypto {

// One element: its single tag byte, its contents, and the whole element (tag, length, contents).
struct DerElement {
  uint8_t tag = 0;
  std::span<const uint8_t> contents;
  std::span<const uint8_t> whole;
};

// Reads the element at `cursor` and moves past it. Tags are single bytes (class, constructed bit
// and number together). Refuses, leaving the cursor where it was, with the reason of the first
// failing test in this order: no byte left ("truncated tag"); a high-tag-number tag byte
// ("multi-byte tags are unsupported"); no length byte ("truncated length"); a long-form length of
// other than 1 to 4 bytes, the indefinite form included ("unsupported length"); fewer length bytes
// than announced ("truncated length"); a long form with a leading zero byte or a value below 128
// ("non-minimal length"); a size overflowing 64 bits ("length overflow"); contents past the end
// ("truncated contents"). Element lengths are thus at most 2^32 - 1.
std::expected<DerElement, std::string_view> read_der_element(base::ByteCursor& cursor);

}  // namespace moltravine::crypto
