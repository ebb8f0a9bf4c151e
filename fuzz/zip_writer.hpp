#pragma once
// A minimal ZIP writer for the fuzz targets that need well-formed archives around fuzzed names and
// contents: stored entries, no data descriptors, MS-DOS attributes (so nothing is a link).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "compress/checksum.hpp"

namespace moltravine::fuzz {

struct ZipMember {
  std::string name;  // a directory ends with '/'
  std::vector<uint8_t> data;
};

inline void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

inline std::vector<uint8_t> stored_zip(const std::vector<ZipMember>& members) {
  std::vector<uint8_t> out, directory;
  for (const ZipMember& m : members) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = compress::crc32(m.data);
    const bool is_dir = !m.name.empty() && m.name.back() == '/';
    auto common = [&](std::vector<uint8_t>& o) {
      put16(o, 20);      // version needed
      put16(o, 0x800);   // UTF-8 names
      put16(o, 0);       // stored
      put16(o, 0);       // time
      put16(o, 0x21);    // 1980-01-01
      put32(o, crc);
      put32(o, static_cast<uint32_t>(m.data.size()));
      put32(o, static_cast<uint32_t>(m.data.size()));
      put16(o, static_cast<uint32_t>(m.name.size()));
      put16(o, 0);  // extra
    };
    put32(out, 0x04034b50);
    common(out);
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.insert(out.end(), m.data.begin(), m.data.end());
    put32(directory, 0x02014b50);
    put16(directory, 20);  // made by MS-DOS
    common(directory);
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, is_dir ? 0x10 : 0);
    put32(directory, offset);
    directory.insert(directory.end(), m.name.begin(), m.name.end());
  }
  const uint32_t directory_offset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), directory.begin(), directory.end());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(members.size()));
  put16(out, static_cast<uint32_t>(members.size()));
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace moltravine::fuzz
