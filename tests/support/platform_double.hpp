#pragma once
// The platform double (tests/platform/platform_double.js) run for one test: a CA and a leaf for
// 127.0.0.1 and localhost made by openssl, a scenario file, and the request log it writes. The
// double reads its standard input from a pipe this object holds, so it ends when the object goes
// away (or the test process dies), and by itself after its lifetime.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "support/https_peer.hpp"
#include "support/tls_peer.hpp"

namespace moltravine::test {

class PlatformDouble {
 public:
  // `suite`, when not empty, is the only TLS 1.3 suite the double accepts.
  explicit PlatformDouble(const std::string& scenario_json, int lifetime_seconds = 120, const std::string& suite = {}) {
    if (!certificates().ready) return;
    write_file(dir_ / "scenario.json", scenario_json);
    write_file(dir_ / "requests.log", "");
    server_ = std::make_unique<ScriptServer>(std::vector<std::string>{
        "env", "NODE_PATH=" + checkout_dir() + "/tests/node/node_modules", "node",
        checkout_dir() + "/tests/platform/platform_double.js", certificates().dir.path().string(),
        (dir_ / "scenario.json").string(), (dir_ / "requests.log").string(), std::to_string(lifetime_seconds), suite});
  }
  PlatformDouble(const PlatformDouble&) = delete;
  PlatformDouble& operator=(const PlatformDouble&) = delete;

  bool ready() const { return server_ && server_->port() != 0; }
  // Replaces the scenario and empties the log; the double starts afresh from it at its next request.
  void set_scenario(const std::string& scenario_json) const {
    write_file(dir_ / "scenario.json", scenario_json);
    write_file(dir_ / "requests.log", "");
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0); }
  std::filesystem::path ca_file() const { return certificates().dir / "ca.pem"; }
  // The double's process (for its processor time), or -1.
  pid_t pid() const { return server_ ? server_->pid() : -1; }

  // Every line the double logged so far, parsed.
  std::vector<json::JsonValue> log() const {
    std::vector<json::JsonValue> out;
    std::istringstream lines(read_file(dir_ / "requests.log"));
    std::string line;
    while (std::getline(lines, line)) {
      auto v = json::parse_json(line, {64 << 20, 64, 1000000, 64 << 20});
      if (v) out.push_back(std::move(*v));
    }
    return out;
  }
  // The logged lines of one kind ("http", "socket", "signature", "object").
  std::vector<json::JsonValue> log_of(std::string_view kind) const {
    std::vector<json::JsonValue> out;
    for (auto& v : log())
      if (auto* k = v.get("kind"); k && k->is_string() && k->as_string() == kind) out.push_back(std::move(v));
    return out;
  }

 private:
  // One CA and leaf per test process: making them takes longer than starting the double.
  struct Certificates {
    TempDir dir;
    bool ready = make_server_certificate(dir.path(), "-newkey ec -pkeyopt ec_paramgen_curve:P-256") == 0;
  };
  static const Certificates& certificates() {
    static const Certificates made;
    return made;
  }

  TempDir dir_;
  std::unique_ptr<ScriptServer> server_;
};

// A string member of a logged line, or "".
inline std::string member_text(const json::JsonValue& v, std::string_view key) {
  auto* m = v.get(key);
  if (m && m->is_string()) return m->as_string();
  if (m && m->is_number()) return m->number_text();
  return {};
}

}  // namespace moltravine::test
