// The TLS client against independent servers on 127.0.0.1: openssl s_server and gnutls-serv,
// with certificates openssl makes at run time. Each server is started by its test on a port the
// test holds for it, stops by itself after a time limit, and is killed when the test ends.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/tls_peer.hpp"
#include "tls/internal/client_state.hpp"

namespace moltravine::test {
namespace {

constexpr int64_t kDeadlineMs = 20000;

tls::TlsConfig config_for(const std::filesystem::path& dir) {
  tls::TlsConfig config;
  config.server_name = "localhost";
  config.protocols = {};
  config.verifier = verifier_trusting(dir);
  return config;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

struct OpensslCase {
  const char* name;
  const char* key_args;
  const char* server_args;
  uint16_t suite;
  uint16_t group;
  bool certificate_requested = false;
};

const OpensslCase kOpensslCases[] = {
    {"x25519 ecdsa p256", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "", 0x1301, 0x001D},
    {"p256 retry", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-groups P-256", 0x1301, 0x0017},
    {"chacha20", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-ciphersuites TLS_CHACHA20_POLY1305_SHA256", 0x1303,
     0x001D},
    {"rsa-pss", "-newkey rsa:2048", "", 0x1301, 0x001D},
    {"ecdsa p384", "-newkey ec -pkeyopt ec_paramgen_curve:P-384", "", 0x1301, 0x001D},
    {"ed25519", "-newkey ed25519", "", 0x1301, 0x001D},
    {"split records", "-newkey rsa:2048", "-max_send_frag 512", 0x1301, 0x001D},
    {"certificate request", "-newkey ed25519", "-verify 1", 0x1301, 0x001D, true},
};

TEST(TlsInterop, OpensslServerEchoes) {
  for (const auto& c : kOpensslCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(make_server_certificate(dir.path(), c.key_args), 0);
    const ReservedPort reserved;
    const uint16_t port = reserved.port();
    ASSERT_NE(port, 0);
    PeerServer server("exec timeout 60 openssl s_server -tls1_3 -quiet -rev -naccept 1 -accept 127.0.0.1:" +
                          std::to_string(port) + " -cert " + shell_quote((dir / "leaf.pem").string()) + " -key " +
                          shell_quote((dir / "leaf.key").string()) + " -cert_chain " +
                          shell_quote((dir / "ca.pem").string()) + " " + c.server_args,
                      dir / "server.log");
    const int64_t deadline = now_ms() + kDeadlineMs;
    TlsSession session;
    ASSERT_EQ(session.connect(port, config_for(dir.path()), deadline), "");
    ASSERT_EQ(session.handshake(deadline), "") << read_file(dir / "server.log");
    EXPECT_EQ(tls::state_of(session.client()).cipher_suite, c.suite);
    EXPECT_EQ(tls::state_of(session.client()).offered_group, c.group);
    EXPECT_EQ(tls::state_of(session.client()).certificate_requested, c.certificate_requested);
    // The server answers each line reversed; a long line crosses several records both ways.
    std::string line(4000, 'a');
    for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + (i * 7) % 26);
    ASSERT_EQ(session.send(bytes_of(line + "\n")), "");
    std::vector<uint8_t> got;
    ASSERT_EQ(session.read(line.size() + 1, got, deadline), "") << read_file(dir / "server.log");
    std::string reversed(line.rbegin(), line.rend());
    EXPECT_TRUE(std::string(got.begin(), got.end()) == reversed + "\n") << "got " << got.size() << " bytes";
    session.close();
  }
}

TEST(TlsInterop, OpensslServerKeyUpdate) {
  // Without -rev the server sends what it reads on its standard input, and "K" makes it update
  // its keys and ask for ours.
  TempDir dir;
  ASSERT_EQ(make_server_certificate(dir.path(), "-newkey ec -pkeyopt ec_paramgen_curve:P-256"), 0);
  const ReservedPort reserved;
  const uint16_t port = reserved.port();
  PeerServer server("exec timeout 60 openssl s_server -tls1_3 -naccept 1 -accept 127.0.0.1:" + std::to_string(port) +
                        " -cert " + shell_quote((dir / "leaf.pem").string()) + " -key " +
                        shell_quote((dir / "leaf.key").string()),
                    dir / "server.log");
  const int64_t deadline = now_ms() + kDeadlineMs;
  TlsSession session;
  ASSERT_EQ(session.connect(port, config_for(dir.path()), deadline), "");
  ASSERT_EQ(session.handshake(deadline), "");
  ASSERT_EQ(session.send(bytes_of("before update\n")), "");
  const uint32_t changes = tls::state_of(session.client()).key_changes;
  const auto write_secret = tls::state_of(session.client()).write_keys->secret;
  server.write_stdin("K\n");
  // The next line is written only once the update arrived, so that the server reads the command
  // alone (a line holding more is sent as data).
  while (tls::state_of(session.client()).key_changes == changes && now_ms() < deadline) ASSERT_EQ(session.pump(), "");
  server.write_stdin("from the server\n");
  std::vector<uint8_t> got;
  ASSERT_EQ(session.read(16, got, deadline), "") << read_file(dir / "server.log");
  EXPECT_EQ(std::string(got.begin(), got.end()), "from the server\n");
  EXPECT_GT(tls::state_of(session.client()).key_changes, changes);
  // Our answer moved our write keys on, and the server reads what they seal.
  EXPECT_NE(tls::state_of(session.client()).write_keys->secret, write_secret);
  ASSERT_EQ(session.send(bytes_of("after update\n")), "");
  std::string log;
  while (now_ms() < deadline) {
    (void)session.pump();
    log = read_file(dir / "server.log");
    if (log.find("after update") != std::string::npos) break;
  }
  EXPECT_NE(log.find("before update"), std::string::npos) << log;
  EXPECT_NE(log.find("after update"), std::string::npos) << log;
  session.close();
}

TEST(TlsInterop, GnutlsServerEchoes) {
  for (const char* key_args : {"-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-newkey rsa:2048", "-newkey ed25519"}) {
    SCOPED_TRACE(key_args);
    TempDir dir;
    ASSERT_EQ(make_server_certificate(dir.path(), key_args), 0);
    const ReservedPort reserved;
    const uint16_t port = reserved.port();
    PeerServer server("exec timeout 60 gnutls-serv --echo --port " + std::to_string(port) +
                          " --priority NORMAL:-VERS-ALL:+VERS-TLS1.3 --x509certfile " +
                          shell_quote((dir / "leaf.pem").string()) + " --x509keyfile " +
                          shell_quote((dir / "leaf.key").string()),
                      dir / "server.log");
    const int64_t deadline = now_ms() + kDeadlineMs;
    TlsSession session;
    ASSERT_EQ(session.connect(port, config_for(dir.path()), deadline), "");
    ASSERT_EQ(session.handshake(deadline), "") << read_file(dir / "server.log");
    std::string text(20000, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('0' + i % 10);
    text.back() = '\n';
    ASSERT_EQ(session.send(bytes_of(text)), "");
    std::vector<uint8_t> got;
    ASSERT_EQ(session.read(text.size(), got, deadline), "") << read_file(dir / "server.log");
    EXPECT_TRUE(std::string(got.begin(), got.end()) == text) << "got " << got.size() << " bytes";
    session.close();
  }
}

}  // namespace
}  // namespace moltravine::test
