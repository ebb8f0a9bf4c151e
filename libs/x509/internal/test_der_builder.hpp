#pragma once
// DER elements and certificates built field by field, so that a test can change one
// field and see exactly what the parser makes of it. Signatures are filler; nothing here signs.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace moltravine::test {

using Der = std::vector<uint8_t>;

inline Der cat(std::initializer_list<Der> parts) {
  Der out;
  for (const Der& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An element with the shortest length form.
inline Der tlv(uint8_t tag, const Der& contents) {
  Der out{tag};
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Der digits;
    for (size_t v = n; v != 0; v >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

inline Der seq(std::initializer_list<Der> parts) { return tlv(0x30, cat(parts)); }
inline Der text_bytes(std::string_view s) { return Der(s.begin(), s.end()); }

// The contents of an OID from its dotted text.
inline Der oid_contents(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  uint64_t v = 0;
  for (char c : dotted) {
    if (c == '.') {
      arcs.push_back(v);
      v = 0;
    } else {
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  arcs.push_back(v);
  Der out;
  auto put = [&](uint64_t arc) {
    Der groups{static_cast<uint8_t>(arc & 0x7F)};
    for (arc >>= 7; arc != 0; arc >>= 7) groups.insert(groups.begin(), static_cast<uint8_t>(0x80 | (arc & 0x7F)));
    out.insert(out.end(), groups.begin(), groups.end());
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return out;
}
inline Der oid(std::string_view dotted) { return tlv(0x06, oid_contents(dotted)); }

inline Der bit_string(const Der& bytes) { return tlv(0x03, cat({Der{0x00}, bytes})); }
inline Der octets(const Der& bytes) { return tlv(0x04, bytes); }
inline Der integer(const Der& bytes) { return tlv(0x02, bytes); }
inline Der utc_time(std::string_view t) { return tlv(0x17, text_bytes(t)); }
inline Der name(std::string_view common_name) {
  return seq({tlv(0x31, seq({oid("2.5.4.3"), tlv(0x0C, text_bytes(common_name))}))});
}

// An extension; `critical` writes an explicit TRUE.
inline Der extension(std::string_view id, bool critical, const Der& value) {
  return critical ? seq({oid(id), tlv(0x01, {0xFF}), octets(value)}) : seq({oid(id), octets(value)});
}

inline Der ed25519_key_info(uint8_t fill = 7) { return seq({seq({oid("1.3.101.112")}), bit_string(Der(32, fill))}); }

// The fields of a certificate as whole elements; `build` frames them.
struct CertSpec {
  Der version = tlv(0xA0, integer({0x02}));
  Der serial = integer({0x01});
  Der inner_algorithm = seq({oid("1.3.101.112")});
  Der issuer = name("issuer");
  Der validity = seq({utc_time("250101000000Z"), utc_time("350101000000Z")});
  Der subject = name("subject");
  Der key_info = ed25519_key_info();
  Der after_key_info;  // unique identifiers, anything the test puts there
  std::vector<Der> extensions;
  bool extensions_field = false;  // writes [3] even when `extensions` is empty
  Der tbs_tail;                   // bytes after the extensions
  Der outer_algorithm = seq({oid("1.3.101.112")});
  Der signature = bit_string(Der(64, 0x5A));

  Der tbs() const {
    Der fields = cat({version, serial, inner_algorithm, issuer, validity, subject, key_info, after_key_info});
    if (extensions_field || !extensions.empty()) {
      Der list;
      for (const Der& e : extensions) list = cat({list, e});
      fields = cat({fields, tlv(0xA3, tlv(0x30, list))});
    }
    return tlv(0x30, cat({fields, tbs_tail}));
  }
  Der build() const { return seq({tbs(), outer_algorithm, signature}); }
};

}  // namespace moltravine::test
