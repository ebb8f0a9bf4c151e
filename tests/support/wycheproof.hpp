#pragma once
// Reads Wycheproof test-vector files (testdata/wycheproof/testvectors_v1) into flat records.
//
// The files are JSON; Debian's python3 flattens them into one line per test so the test
// executables need no JSON reader of their own.

#include <array>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "support/peer.hpp"

namespace moltravine::test {

struct WycheproofCase {
  int id = 0;
  std::string result;               // "valid", "invalid" or "acceptable"
  std::vector<std::string> flags;
  std::vector<std::string> fields;  // in the order asked for; empty strings stay empty
  bool has_flag(std::string_view flag) const {
    for (const auto& f : flags)
      if (f == flag) return true;
    return false;
  }
};

// Every test of `file` (a name inside testvectors_v1) with the given fields. A field is a key
// of the test ("msg"), or of its group when written "g.key"; "/" walks into objects
// ("g.publicKey/modulus"). Returns an empty list when the file or python3 is missing; callers
// assert that the list is not empty.
inline std::vector<WycheproofCase> load_wycheproof(const std::string& file,
                                                   const std::vector<std::string>& fields) {
  static constexpr std::string_view kScript = R"PY(
import json, sys
d = json.load(open(sys.argv[1]))
fields = sys.argv[2].split(',') if sys.argv[2] else []
for g in d['testGroups']:
    for t in g['tests']:
        out = [str(t['tcId']), t['result'], ','.join(t['flags']) or '-']
        for f in fields:
            v = g if f.startswith('g.') else t
            for part in (f[2:] if f.startswith('g.') else f).split('/'):
                v = v[part]
            v = str(v)
            out.append(v if v else '-')
        print(' '.join(out))
)PY";
  std::string joined;
  for (const auto& f : fields) joined += (joined.empty() ? "" : ",") + f;
  const std::string path = shared_dir() + "/testdata/wycheproof/testvectors_v1/" + file;
  PeerResult r = run_peer(std::string(python()) + " -c " + shell_quote(kScript) + " " +
                          shell_quote(path) + " " + shell_quote(joined));
  std::vector<WycheproofCase> cases;
  if (r.status != 0) return cases;
  std::istringstream lines(r.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    WycheproofCase c;
    std::string flags;
    words >> c.id >> c.result >> flags;
    if (flags != "-") {
      std::istringstream fl(flags);
      std::string f;
      while (std::getline(fl, f, ',')) c.flags.push_back(f);
    }
    std::string v;
    while (words >> v) c.fields.push_back(v == "-" ? std::string() : v);
    cases.push_back(std::move(c));
  }
  return cases;
}

// Test vectors' hexadecimal, either case; a stray character is a fault in the vector file.
inline std::vector<uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) {
    const int value = base::hex_digit_value(static_cast<unsigned char>(c));
    if (value < 0) throw std::invalid_argument("not a hexadecimal digit in a test vector");
    return value;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

template <size_t N>
std::array<uint8_t, N> hex_array(std::string_view hex) {
  std::array<uint8_t, N> out{};
  auto v = from_hex(hex);
  for (size_t i = 0; i < N && i < v.size(); ++i) out[i] = v[i];
  return out;
}

}  // namespace moltravine::test
