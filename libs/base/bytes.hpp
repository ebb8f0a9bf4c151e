#pragma once
// Bytes seen as text and text seen as bytes, and byte buffers shared between a caller and a
// resumable encoder or decoder.
//
// A resumable encoder or decoder keeps a reference to its input for as long as it runs, so the
// caller may drop its own handle at any time; the bytes are never changed.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace moltravine::base {

// The same bytes as text: a view, not a copy, valid as long as `bytes` are.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The same text as bytes: a view, not a copy, valid as long as `text` is.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Copies `bytes` into a new shared buffer.
inline SharedBytes make_shared_bytes(std::span<const std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

// Takes over `bytes` without copying.
inline SharedBytes make_shared_bytes(std::vector<std::uint8_t>&& bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace moltravine::base
