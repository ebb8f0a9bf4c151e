#pragma once
// Little- and big-endian loads and stores of 16-, 32- and 64-bit words at unaligned byte addresses.
//
// Each is one copy of the bytes and, where the machine's own order differs, one byte swap, so the
// compiler turns it into a single load or store (with `movbe` or `bswap` where needed). The caller
// guarantees that `p` has the word's bytes; nothing here checks a length.

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace moltravine::base {

namespace detail {

template <typename Word, std::endian Order>
inline Word load_word(const std::uint8_t* p) {
  Word v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native != Order) v = std::byteswap(v);
  return v;
}

template <std::endian Order, typename Word>
inline void store_word(std::uint8_t* p, Word v) {
  if constexpr (std::endian::native != Order) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace detail

inline std::uint16_t load_le16(const std::uint8_t* p) { return detail::load_word<std::uint16_t, std::endian::little>(p); }
inline std::uint32_t load_le32(const std::uint8_t* p) { return detail::load_word<std::uint32_t, std::endian::little>(p); }
inline std::uint64_t load_le64(const std::uint8_t* p) { return detail::load_word<std::uint64_t, std::endian::little>(p); }
inline std::uint16_t load_be16(const std::uint8_t* p) { return detail::load_word<std::uint16_t, std::endian::big>(p); }
inline std::uint32_t load_be32(const std::uint8_t* p) { return detail::load_word<std::uint32_t, std::endian::big>(p); }
inline std::uint64_t load_be64(const std::uint8_t* p) { return detail::load_word<std::uint64_t, std::endian::big>(p); }

// The three low bytes of a little-endian word, as some container formats store sizes.
inline std::uint32_t load_le24(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

// The three low bytes of a big-endian word, as TLS stores handshake lengths.
inline std::uint32_t load_be24(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]};
}

inline void store_le16(std::uint8_t* p, std::uint16_t v) { detail::store_word<std::endian::little>(p, v); }
inline void store_le32(std::uint8_t* p, std::uint32_t v) { detail::store_word<std::endian::little>(p, v); }
inline void store_le64(std::uint8_t* p, std::uint64_t v) { detail::store_word<std::endian::little>(p, v); }
inline void store_be16(std::uint8_t* p, std::uint16_t v) { detail::store_word<std::endian::big>(p, v); }
inline void store_be32(std::uint8_t* p, std::uint32_t v) { detail::store_word<std::endian::big>(p, v); }
inline void store_be64(std::uint8_t* p, std::uint64_t v) { detail::store_word<std::endian::big>(p, v); }

namespace detail {

// The word is stored into a local array, the vector grown, and the bytes copied in: g++ 12 at -O3
// takes `insert` of a short range at the end for an overflow (it follows the branch that fits in
// the old capacity with sizes that cannot reach it). `skip` leaves out that many leading bytes of
// the stored word.
template <std::endian Order, typename Word>
inline void append_word(std::vector<std::uint8_t>& out, Word v, std::size_t skip = 0) {
  std::uint8_t bytes[sizeof(Word)];
  store_word<Order>(bytes, v);
  std::size_t at = out.size();
  out.resize(at + sizeof bytes - skip);
  std::memcpy(out.data() + at, bytes + skip, sizeof bytes - skip);
}

}  // namespace detail

// Appends the little-endian bytes of `v` to `out`.
template <typename Word>
inline void append_le(std::vector<std::uint8_t>& out, Word v) { detail::append_word<std::endian::little>(out, v); }
inline void append_le16(std::vector<std::uint8_t>& out, std::uint16_t v) { append_le(out, v); }
inline void append_le32(std::vector<std::uint8_t>& out, std::uint32_t v) { append_le(out, v); }
inline void append_le64(std::vector<std::uint8_t>& out, std::uint64_t v) { append_le(out, v); }

// Appends the big-endian bytes of `v` to `out`, as network protocols order them.
inline void append_be16(std::vector<std::uint8_t>& out, std::uint16_t v) { detail::append_word<std::endian::big>(out, v); }
inline void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) { detail::append_word<std::endian::big>(out, v); }
inline void append_be64(std::vector<std::uint8_t>& out, std::uint64_t v) { detail::append_word<std::endian::big>(out, v); }
// The three low bytes of `v`, big-endian.
inline void append_be24(std::vector<std::uint8_t>& out, std::uint32_t v) { detail::append_word<std::endian::big>(out, v, 1); }

}  // namespace moltravine::base
