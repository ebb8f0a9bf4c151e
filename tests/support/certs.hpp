#pragma once
// Certificates made at test time by the openssl command line (through tests/support/make_certs.py),
// so that chains come from a peer rather than from the code under test.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/peer.hpp"

namespace moltravine::test {

// One certificate of a plan; see make_certs.py for the meaning of each field.
struct CertPlan {
  std::string id;
  std::string common_name;
  std::string key = "ec256";
  std::string issuer = "-";  // "-": self-signed
  int days = 365;
  std::string digest = "sha256";
  std::vector<std::string> extensions;
};

// Runs the plan into `dir`; true when every certificate was made.
inline bool make_certs(const std::filesystem::path& dir, const std::vector<CertPlan>& plan) {
  std::string lines;
  for (const auto& c : plan) {
    lines += c.id + "\t" + c.common_name + "\t" + c.key + "\t" + c.issuer + "\t" + std::to_string(c.days) + "\t" +
             c.digest;
    for (const auto& e : c.extensions) lines += "\t" + e;
    lines += "\n";
  }
  const std::string script = std::string(MOLTRAVINE_SOURCE_DIR) + "/tests/support/make_certs.py";
  return run_peer(std::string(python()) + " " + shell_quote(script) + " " + shell_quote(dir.string()), lines).status == 0;
}

inline std::vector<uint8_t> read_der(const std::filesystem::path& dir, const std::string& id) {
  const std::string bytes = read_file(dir / (id + ".der"));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace moltravine::test
