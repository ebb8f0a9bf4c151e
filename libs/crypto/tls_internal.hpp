#pragma once
// Pieces shared by the TLS record layer and handshake; not for use outside them.

#include <cstdint>
#include <span>
#include <string_view>
#include <expected>
#include <vector>

#include "base/endian.hpp"
#include "crypto/tls.hpp"

namespace moltravine::crypto::tls_detail {

inline constexpr uint8_t kContentChangeCipherSpec = 20;
inline constexpr uint8_t kContentAlert = 21;
inline constexpr uint8_t kContentHandshake = 22;
inline constexpr uint8_t kContentApplicationData = 23;

inline std::unexpected<TlsError> aborted(AlertDescription alert, std::string_view reason) {
  return std::unexpected(TlsError{TlsError::Aborted{alert, reason}});
}

inline void put_u16(std::vector<uint8_t>& out, uint32_t value) { base::append_be16(out, static_cast<uint16_t>(value)); }
inline void put_u24(std::vector<uint8_t>& out, uint32_t value) { base::append_be24(out, value); }

inline void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline uint32_t get_u16(const uint8_t* p) { return base::load_be16(p); }
inline uint32_t get_u24(const uint8_t* p) { return base::load_be24(p); }

}  // namespace moltravine::crypto::tls_detail
