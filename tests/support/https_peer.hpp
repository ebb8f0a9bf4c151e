#pragma once
// The Node HTTPS peer (https_peer.js) with a CA and a leaf for localhost and 127.0.0.1 made by
// openssl at run time, for the HTTPS client's tests and benchmark.

#include <filesystem>
#include <string>

#include "support/http_server.hpp"
#include "support/tls_peer.hpp"

namespace moltravine::test {

inline std::string checkout_dir() {
  const char* env = std::getenv("MOLTRAVINE_SOURCE_DIR");
  return env ? env : MOLTRAVINE_SOURCE_DIR;
}

class HttpsPeer {
 public:
  // Serves files under /engine/ from `files`; `keep_alive_seconds` is the server's keep-alive
  // timeout; `suite`, when not empty, the only TLS 1.3 suite the server accepts.
  explicit HttpsPeer(const std::filesystem::path& files = {}, int keep_alive_seconds = 5, int lifetime_seconds = 120,
                     const std::string& suite = {})
      : certificate_status_(make_server_certificate(certs_.path(), "-newkey ec -pkeyopt ec_paramgen_curve:P-256")),
        server_({"node", checkout_dir() + "/tests/support/https_peer.js", certs_.path().string(),
                 files.empty() ? certs_.path().string() : files.string(), std::to_string(lifetime_seconds),
                 std::to_string(keep_alive_seconds), suite}) {}

  bool ready() const { return certificate_status_ == 0 && server_.port() != 0; }
  int port() const { return server_.port(); }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
  std::filesystem::path ca_file() const { return certs_.path() / "ca.pem"; }
  std::string ca_pem() const { return read_file(ca_file()); }
  // The server's process (for its processor time), or -1.
  pid_t pid() const { return server_.pid(); }

 private:
  TempDir certs_;
  int certificate_status_;
  ScriptServer server_;
};

}  // namespace moltravine::test
