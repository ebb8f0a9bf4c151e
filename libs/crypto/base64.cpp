#include "crypto/base64.hpp"

#include "base/bytes.hpp"

namespace moltravine::crypto {
namespace {

// Base64 carries secrets (key seeds, signed state), so characters are mapped arithmetically
// rather than through a table indexed by secret values. `in_range(x, lo, hi)` is all ones when
// lo <= x <= hi and zero otherwise, for 0 <= x < 256, without a branch.
inline int in_range(int x, int lo, int hi) { return ((lo - 1 - x) & (x - hi - 1)) >> 8; }

// 0 to 63 for an alphabet character, -1 for everything else ("=" included).
inline int decode_char(unsigned char c) {
  const int x = c;
  int value = -1;
  value += in_range(x, 'A', 'Z') & (x - 'A' + 1);
  value += in_range(x, 'a', 'z') & (x - 'a' + 26 + 1);
  value += in_range(x, '0', '9') & (x - '0' + 52 + 1);
  value += in_range(x, '+', '+') & (62 + 1);
  value += in_range(x, '/', '/') & (63 + 1);
  return value;
}

// The alphabet character for a 6-bit value.
inline char encode_value(uint32_t v) {
  const int x = static_cast<int>(v & 63);
  int c = 'A' + x;
  c += in_range(x, 26, 63) & ('a' - 'A' - 26);
  c -= in_range(x, 52, 63) & ('a' + 26 - '0');
  c -= in_range(x, 62, 63) & ('0' + 10 - '+');
  c += in_range(x, 63, 63) & ('/' - '+' - 1);
  return static_cast<char>(c);
}

}  // namespace

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t q = 0; q < text.size(); q += 4) {
    const char* c = text.data() + q;
    size_t pad = 0;
    while (pad < 4 && c[3 - pad] == '=') ++pad;
    if (pad > 2) return std::nullopt;
    if (pad != 0 && q + 4 != text.size()) return std::nullopt;
    uint32_t joined = 0;
    for (size_t i = 0; i < 4; ++i) {
      uint32_t value = 0;
      if (i < 4 - pad) {
        int v = decode_char(static_cast<unsigned char>(c[i]));
        if (v < 0) return std::nullopt;
        value = static_cast<uint32_t>(v);
      }
      joined = (joined << 6) | value;
    }
    out.push_back(static_cast<uint8_t>(joined >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(joined >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(joined));
  }
  return out;
}

std::string to_base64(std::span<const uint8_t> bytes) {
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(encode_value(v >> 18));
    out.push_back(encode_value(v >> 12));
    out.push_back(encode_value(v >> 6));
    out.push_back(encode_value(v));
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    out.push_back(encode_value(v >> 18));
    out.push_back(encode_value(v >> 12));
    out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out.push_back(encode_value(v >> 18));
    out.push_back(encode_value(v >> 12));
    out.push_back(encode_value(v >> 6));
    out.push_back('=');
  }
  return out;
}

std::string to_base64(std::string_view bytes) {
  return to_base64(base::as_bytes(bytes));
}

}  // namespace moltravine::crypto
