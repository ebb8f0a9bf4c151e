// Records real sessions of the TLS client against openssl s_server as seed inputs of the
// fuzz/tls_session target: each server handshake message, opened with the keys the client holds
// when it arrives, becomes one step of the target's input, so that the target can replay the
// session and seal any changed message under the keys of its own run.
//
//   record_tls_sessions OUTPUT_DIR
//
// The client's 96 random bytes are the fixed ones of the target, so the ClientHello is the same in
// the recording and in every replay, and the server's CertificateVerify still holds when replayed.
// The server's Finished is stored as a step the target computes, because the target's transcript
// is what a changed message makes it. Not a test: run by hand when the seeds need renewing.

#include <cstdio>
#include <string>
#include <vector>

#include "tls/tls.hpp"
#include "tls/internal/test_peer.hpp"
#include "support/tls_peer.hpp"

namespace moltravine::test {
namespace {

// Step kinds of the fuzz target's input.
enum Step : uint8_t {
  kPlainHandshake = 0,
  kSealedHandshake = 1,
  kServerFinished = 2,
  kApplicationData = 3,
  kAlert = 4,
  kRaw = 5,
  kClientSends = 6,
  kClientCloses = 7,
};

void put_step(std::vector<uint8_t>& out, uint8_t kind, std::span<const uint8_t> payload) {
  out.push_back(kind);
  out.push_back(0);  // the whole payload in records of the largest size
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

struct Case {
  const char* file;
  const char* key_args;
  const char* server_args;
  uint8_t config;  // the target's configuration: 0 localhost, 1 localhost with ALPN, 2 127.0.0.1
};

const Case kCases[] = {
    {"openssl-ed25519", "-newkey ed25519", "", 0},
    {"openssl-p256-alpn", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-alpn http/1.1", 1},
    {"openssl-rsa", "-newkey rsa:2048", "", 0},
    {"openssl-p256-retry", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "-groups P-256", 0},
    {"openssl-chacha20", "-newkey ed25519", "-ciphersuites TLS_CHACHA20_POLY1305_SHA256", 0},
    {"openssl-certificate-request", "-newkey rsa:2048", "-verify 1", 0},
    {"openssl-p384-ip", "-newkey ec -pkeyopt ec_paramgen_curve:P-384", "", 2},
};

class Recorder {
 public:
  explicit Recorder(tls::TlsClient& client) : client_(client) {}

  // Splits what arrived into records, notes each as steps, and hands it to the client.
  std::string feed(std::span<const uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    while (pending_.size() >= 5) {
      const size_t n = size_t{pending_[3]} << 8 | pending_[4];
      if (pending_.size() < 5 + n) break;
      const std::vector<uint8_t> record(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(5 + n));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(5 + n));
      note(record);
      auto r = tls::tls_receive(client_, record);
      if (!r) return tls::tls_error_message(r.error());
    }
    return {};
  }

  std::vector<uint8_t> steps;

 private:
  void note(const std::vector<uint8_t>& record) {
    const uint8_t type = record[0];
    if (!tls::state_of(client_).read_keys) {
      if (type == 22) {
        messages(std::span(record).subspan(5), false);
      } else {
        put_step(steps, kRaw, record);
      }
      return;
    }
    if (type != 23) {
      put_step(steps, kRaw, record);
      return;
    }
    const auto& state = tls::state_of(client_);
    tls::testing::ScriptedServer opener;
    opener.read = tls::internal::derive_traffic_keys(state.cipher_suite,
                                                     std::span<const uint8_t, 32>(state.read_keys->secret));
    opener.read->sequence = state.read_keys->sequence;
    auto inner = opener.open(std::span(record).first(5), std::vector<uint8_t>(record.begin() + 5, record.end()));
    if (inner.empty()) {
      put_step(steps, kRaw, record);
      return;
    }
    const uint8_t inner_type = inner.back();
    inner.pop_back();
    if (inner_type == 22) {
      messages(inner, true);
    } else {
      put_step(steps, inner_type == 21 ? kAlert : kApplicationData, inner);
    }
  }

  void messages(std::span<const uint8_t> content, bool sealed) {
    handshake_.insert(handshake_.end(), content.begin(), content.end());
    while (handshake_.size() >= 4) {
      const size_t n = size_t{handshake_[1]} << 16 | size_t{handshake_[2]} << 8 | handshake_[3];
      if (handshake_.size() < 4 + n) break;
      const std::vector<uint8_t> message(handshake_.begin(), handshake_.begin() + static_cast<std::ptrdiff_t>(4 + n));
      handshake_.erase(handshake_.begin(), handshake_.begin() + static_cast<std::ptrdiff_t>(4 + n));
      if (!sealed) {
        put_step(steps, kPlainHandshake, message);
      } else if (message[0] == 20) {
        put_step(steps, kServerFinished, {});
      } else {
        put_step(steps, kSealedHandshake, message);
      }
    }
  }

  tls::TlsClient& client_;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> handshake_;
};

std::string record_case(const Case& c, const std::filesystem::path& out_dir) {
  TempDir dir;
  if (make_server_certificate(dir.path(), c.key_args) != 0) return "openssl could not make the certificates";
  if (run_peer("openssl x509 -in " + shell_quote((dir / "ca.pem").string()) + " -outform DER -out " +
               shell_quote((dir / "ca.der").string()))
          .status != 0) {
    return "openssl could not convert the root";
  }
  const std::string anchor = read_file(dir / "ca.der");
  const ReservedPort reserved;
  const uint16_t port = reserved.port();
  PeerServer server("exec timeout 60 openssl s_server -tls1_3 -quiet -rev -naccept 1 -accept 127.0.0.1:" +
                        std::to_string(port) + " -cert " + shell_quote((dir / "leaf.pem").string()) + " -key " +
                        shell_quote((dir / "leaf.key").string()) + " -cert_chain " +
                        shell_quote((dir / "ca.pem").string()) + " " + c.server_args,
                    dir / "server.log");
  const int64_t deadline = now_ms() + 20000;

  tls::TlsConfig config;
  config.server_name = c.config == 2 ? "127.0.0.1" : "localhost";
  if (c.config == 1) config.protocols = {"h2", "http/1.1"};
  config.verifier = verifier_trusting(dir.path());
  const auto random = tls::testing::test_random();
  TlsSession session;
  if (auto e = session.connect(port, std::move(config), deadline, &random); !e.empty()) return e;

  Recorder recorder(session.client());
  session.deliver = [&](std::span<const uint8_t> bytes) { return recorder.feed(bytes); };
  if (auto e = session.handshake(deadline); !e.empty()) return e + "\n" + read_file(dir / "server.log");
  // The server answers the line reversed; the session then closes from the client's side.
  const std::string line = "fuzz seed line\n";
  const std::vector<uint8_t> line_bytes(line.begin(), line.end());
  put_step(recorder.steps, kClientSends, line_bytes);
  if (auto e = session.send(line_bytes); !e.empty()) return e;
  std::vector<uint8_t> got;
  if (auto e = session.read(line.size(), got, deadline); !e.empty()) return e;
  put_step(recorder.steps, kClientCloses, {});
  tls::send_close_notify(session.client());
  (void)session.flush();
  bool eof = false;
  while (!eof && !tls::peer_closed(session.client()) && now_ms() < deadline) (void)session.pump(&eof);

  std::vector<uint8_t> input{c.config};
  const uint64_t now = sys::unix_time_now();
  for (int i = 7; i >= 0; --i) input.push_back(static_cast<uint8_t>(now >> (8 * i)));
  input.push_back(static_cast<uint8_t>(anchor.size() >> 8));
  input.push_back(static_cast<uint8_t>(anchor.size()));
  input.insert(input.end(), anchor.begin(), anchor.end());
  input.insert(input.end(), recorder.steps.begin(), recorder.steps.end());
  write_file(out_dir / c.file, std::string(input.begin(), input.end()));
  return {};
}

}  // namespace
}  // namespace moltravine::test

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: record_tls_sessions OUTPUT_DIR\n");
    return 2;
  }
  int status = 0;
  for (const auto& c : moltravine::test::kCases) {
    const auto e = moltravine::test::record_case(c, argv[1]);
    std::printf("%s: %s\n", c.file, e.empty() ? "recorded" : e.c_str());
    if (!e.empty()) status = 1;
  }
  return status;
}
