#include "release_fetcher.hpp"

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/https_peer.hpp"
#include "support/reserved_port.hpp"

namespace moltravine::tools {
namespace {

using test::ScriptServer;
using test::TempDir;

// Files of a directory, and under /status/CODE[/located]/… an empty answer with that status
// (and a location header written in capitals when "located" follows).
const char* kStatusServer =
    "import functools, http.server, sys, threading, os\n"
    "class H(http.server.SimpleHTTPRequestHandler):\n"
    "    def log_message(self, *a): pass\n"
    "    def do_GET(self):\n"
    "        parts = self.path.split('/')\n"
    "        if len(parts) > 2 and parts[1] == 'status':\n"
    "            self.send_response(int(parts[2]))\n"
    "            if parts[3] == 'located': self.send_header('LOCATION', 'https://elsewhere.example/engine')\n"
    "            self.send_header('Content-Length', '0')\n"
    "            self.end_headers()\n"
    "            return\n"
    "        super().do_GET()\n"
    "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(H, directory=sys.argv[1]))\n"
    "server.handle_error = lambda *a: None  # a client that stopped reading over its budget\n"
    "print(server.server_address[1], flush=True)\n"
    "threading.Timer(60, lambda: os._exit(0)).start()\n"
    "server.serve_forever()\n";

std::string outcome(const std::expected<std::optional<std::vector<uint8_t>>, std::string>& r) {
  if (!r) return r.error();
  if (!*r) return "not found";
  return std::to_string((*r)->size()) + " bytes";
}

TEST(ReleaseFetcher, AnswersOfALoopbackServer) {
  TempDir dir;
  test::write_file(dir / "engine/versions.json", "{}");
  test::write_file(dir / "engine/exact.bin", std::string(4 * 1024 * 1024, 'x'));
  test::write_file(dir / "engine/over.bin", std::string(4 * 1024 * 1024 + 1, 'x'));
  ScriptServer server(kStatusServer, {dir.path().string()});
  ASSERT_NE(server.port(), 0);
  const std::string origin = server.origin();
  struct Case {
    std::string path, relative, want;
  };
  const Case cases[] = {
      {"/engine", "versions.json", "2 bytes"},
      {"/engine", "exact.bin", "4194304 bytes"},
      {"/engine", "over.bin", origin + "/engine/over.bin: response exceeded its byte budget"},
      {"/engine", "1.2.3/manifest.json", "not found"},
      {"/status/302/located", "versions.json",
       origin + "/status/302/located/versions.json redirects to https://elsewhere.example/engine, but releases are read where "
                "games load them"},
      {"/status/308/bare", "versions.json",
       origin + "/status/308/bare/versions.json redirects to another address, but releases are read where games load them"},
      {"/status/204/bare", "versions.json", origin + "/status/204/bare/versions.json answered HTTP 204"},
      {"/status/206/bare", "versions.json", origin + "/status/206/bare/versions.json answered HTTP 206"},
      {"/status/500/bare", "versions.json", origin + "/status/500/bare/versions.json answered HTTP 500"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(fetch_release_file(package::EngineBase{origin, c.path}, c.relative)), c.want) << c.path;
}

TEST(ReleaseFetcher, RefusedOrigins) {
  struct Case {
    std::string origin, want;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1:21", "transport unavailable: dev HTTP origin \"ftp://127.0.0.1:21\": only http:// is supported"},
      {"http://", "transport unavailable: dev HTTP origin \"http://\": expected scheme://host:port"},
      {"http://127.0.0.1:80/x", "transport unavailable: dev HTTP origin \"http://127.0.0.1:80/x\": expected scheme://host:port"},
      {"http://u@127.0.0.1:80", "transport unavailable: dev HTTP origin \"http://u@127.0.0.1:80\": expected scheme://host:port"},
      {"http://127.0.0.1:8?", "transport unavailable: dev HTTP origin \"http://127.0.0.1:8?\": expected scheme://host:port"},
      {"http://10.1.2.3:80", "transport unavailable: dev HTTP origin \"http://10.1.2.3:80\": only loopback servers are allowed"},
      {"http://[2001:db8::1]:80",
       "transport unavailable: dev HTTP origin \"http://[2001:db8::1]:80\": only loopback servers are allowed"},
      {"http://127.0.0.1", "transport unavailable: dev HTTP origin \"http://127.0.0.1\": invalid socket address"},
      {"http://127.0.0.1:99999", "transport unavailable: dev HTTP origin \"http://127.0.0.1:99999\": invalid socket address"},
      {"http://::1:80", "transport unavailable: dev HTTP origin \"http://::1:80\": invalid socket address"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(fetch_release_file(package::EngineBase{c.origin, "/engine"}, "versions.json")), c.want) << c.origin;
}

TEST(ReleaseFetcher, ClosedPortIsATransportFailureAfterTheUrl) {
  const test::ReservedPort closed;  // held, never listening: nothing else can take it meanwhile
  ASSERT_NE(closed.port(), 0);
  const std::string origin = "http://[::ffff:127.0.0.1]:" + std::to_string(closed.port());
  EXPECT_EQ(outcome(fetch_release_file(package::EngineBase{origin, ""}, "versions.json")),
            origin + "/versions.json: transport failed: connect [::ffff:127.0.0.1]:" + std::to_string(closed.port()) +
                ": Connection refused (os error 111)");
}

// The CA file replaces the system's roots for the length of a test.
class CaFile {
 public:
  explicit CaFile(const std::string& path) { setenv("MOLTRAVINE_CA_FILE", path.c_str(), 1); }
  ~CaFile() { unsetenv("MOLTRAVINE_CA_FILE"); }
};

TEST(ReleaseFetcher, ReleaseOverHttpsWithTheTestRoots) {
  TempDir dir;
  test::write_file(dir / "files/versions.json", "{\"format\": 2}");
  test::write_file(dir / "files/1.2.3/manifest.json", std::string(4 * 1024 * 1024, 'm'));
  test::write_file(dir / "files/1.2.4/manifest.json", std::string(4 * 1024 * 1024 + 1, 'm'));
  test::HttpsPeer peer(dir / "files");
  ASSERT_TRUE(peer.ready());
  const std::string origin = peer.origin();
  const package::EngineBase base{origin, "/engine"};
  {
    CaFile roots(peer.ca_file().string());
    EXPECT_EQ(outcome(fetch_release_file(base, "versions.json")), "13 bytes");
    EXPECT_EQ(outcome(fetch_release_file(base, "1.2.3/manifest.json")), "4194304 bytes");
    EXPECT_EQ(outcome(fetch_release_file(base, "1.2.4/manifest.json")),
              origin + "/engine/1.2.4/manifest.json: response exceeded its byte budget");
    EXPECT_EQ(outcome(fetch_release_file(base, "9.9.9/manifest.json")), "not found");
    EXPECT_EQ(outcome(fetch_release_file(package::EngineBase{origin, "/redirect"}, "versions.json")),
              origin + "/redirect/versions.json redirects to https://elsewhere.example/, but releases are read where games load them");
    EXPECT_EQ(outcome(fetch_release_file(package::EngineBase{"https://127.0.0.1:0", ""}, "versions.json")),
              "transport unavailable: HTTPS origin https://127.0.0.1:0: invalid port");
  }
  {
    CaFile roots((dir / "files/versions.json").string());
    EXPECT_EQ(outcome(fetch_release_file(base, "versions.json")), "transport unavailable: trust store has no certificates");
  }
  {
    // The roots may follow any amount of other text.
    std::string padded(65u << 20, '#');
    padded += "\n" + peer.ca_pem();
    test::write_file(dir / "padded.pem", padded);
    CaFile roots((dir / "padded.pem").string());
    EXPECT_EQ(outcome(fetch_release_file(base, "versions.json")), "13 bytes");
  }
  {
    CaFile roots((dir / "missing.pem").string());
    EXPECT_EQ(outcome(fetch_release_file(base, "versions.json")), "No such file or directory");
  }
  // The system's roots do not know the test CA.
  EXPECT_TRUE(outcome(fetch_release_file(base, "versions.json"))
                  .starts_with(origin + "/engine/versions.json: transport failed: TLS certificate rejected"));
}

}  // namespace
}  // namespace moltravine::tools
