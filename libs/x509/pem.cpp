#include <array>
#include <string>

#include "crypto/base64.hpp"
#include "x509/x509.hpp"

namespace moltravine::x509 {

namespace {

constexpr std::string_view kBeginMarker = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndMarker = "-----END CERTIFICATE-----";

// The UTF-8 forms of the Unicode White_Space characters above ASCII.
constexpr std::array<std::string_view, 19> kWideWhiteSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Length of the White_Space character at the start of `text`, or 0.
size_t white_space_at(std::string_view text) {
  const char c = text[0];
  if ((c >= '\t' && c <= '\r') || c == ' ') return 1;
  for (std::string_view wide : kWideWhiteSpace)
    if (text.starts_with(wide)) return wide.size();
  return 0;
}

std::string without_white_space(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  while (!body.empty()) {
    const size_t skip = white_space_at(body);
    if (skip == 0) {
      out.push_back(body[0]);
      body.remove_prefix(1);
    } else {
      body.remove_prefix(skip);
    }
  }
  return out;
}

}  // namespace

std::vector<Certificate> read_pem_certificates(std::string_view text) {
  std::vector<Certificate> certificates;
  size_t position = 0;
  while (true) {
    const size_t begin = text.find(kBeginMarker, position);
    if (begin == std::string_view::npos) break;
    const size_t body_start = begin + kBeginMarker.size();
    const size_t end = text.find(kEndMarker, body_start);
    if (end == std::string_view::npos) break;
    position = end + kEndMarker.size();
    auto der = crypto::base64_decode(without_white_space(text.substr(body_start, end - body_start)));
    if (!der) continue;
    auto certificate = parse_certificate(*der);
    if (certificate) certificates.push_back(std::move(*certificate));
  }
  return certificates;
}

}  // namespace moltravine::x509
