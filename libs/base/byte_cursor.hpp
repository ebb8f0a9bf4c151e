#pragma once
// A strict cursor over bytes received from outside: big-endian numbers and slices are taken from
// the front, and a read that would run past the end fails (false) without moving the cursor.
//
// The binary formats of the tree (TLS messages, DER elements) read their fields through it, so
// the bounds checks are written once; each format turns a failed read into its own error.

#include <cstddef>
#include <cstdint>
#include <span>

namespace moltravine::base {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  std::size_t left() const { return rest_.size(); }
  bool empty() const { return rest_.empty(); }
  // The bytes not yet read.
  std::span<const std::uint8_t> rest() const { return rest_; }

  // The next byte without reading it; false when none is left.
  bool peek(std::uint8_t& out) const {
    if (rest_.empty()) return false;
    out = rest_[0];
    return true;
  }

  // An unsigned big-endian number of `width` bytes (1 to 8).
  bool be_number(std::size_t width, std::uint64_t& out) {
    if (width == 0 || width > 8 || rest_.size() < width) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | rest_[i];
    out = value;
    rest_ = rest_.subspan(width);
    return true;
  }
  bool u8(std::uint32_t& out) { return small_number(1, out); }
  bool u16(std::uint32_t& out) { return small_number(2, out); }
  bool u24(std::uint32_t& out) { return small_number(3, out); }

  // The next `n` bytes, as a view into the input.
  bool bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    if (rest_.size() < n) return false;
    out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return true;
  }

 private:
  bool small_number(std::size_t width, std::uint32_t& out) {
    std::uint64_t value = 0;
    if (!be_number(width, value)) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }

  std::span<const std::uint8_t> rest_;
};

}  // namespace moltravine::base
