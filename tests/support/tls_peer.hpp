#pragma once
// Helpers for tests and benchmarks that run the TLS client against peer servers (openssl
// s_server, gnutls-serv) on 127.0.0.1: certificates made by openssl at run time, a peer process
// that is killed when the object goes away (and stops by itself after a time limit), and the
// client driven over a TCP socket.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x509/chain_verify.hpp"
#include "tls/tls.hpp"
#include "x509/x509.hpp"
#include "support/peer.hpp"
#include "support/reserved_port.hpp"
#include "sys/random.hpp"
#include "sys/socket.hpp"
#include "sys/time.hpp"

namespace moltravine::test {

// A CA and a leaf for "localhost" signed by it, in `dir`: ca.pem, leaf.pem, leaf.key.
// `key_args` are the openssl options of the leaf key, e.g. "-newkey ed25519" or
// "-newkey ec -pkeyopt ec_paramgen_curve:P-384". Returns openssl's exit status.
inline int make_server_certificate(const std::filesystem::path& dir, const std::string& key_args) {
  std::filesystem::create_directories(dir);
  write_file(dir / "leaf.ext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n"
             "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  const std::string d = shell_quote(dir.string());
  const std::string script =
      "cd " + d + " && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj '/CN=Test Root' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
      "2>/dev/null && "
      "openssl req -new " + key_args + " -nodes -keyout leaf.key -out leaf.csr -subj /CN=localhost 2>/dev/null && "
      "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile leaf.ext "
      "-out leaf.pem 2>/dev/null";
  return run_peer(script).status;
}

// The chain verifier trusting the CA that `make_server_certificate` made in `dir`.
inline x509::RootList roots_of(const std::filesystem::path& dir) {
  return std::make_shared<const std::vector<x509::Certificate>>(
      x509::read_pem_certificates(read_file(dir / "ca.pem")));
}
inline std::unique_ptr<x509::CertificateVerifier> verifier_trusting(const std::filesystem::path& dir) {
  return std::make_unique<x509::ChainVerifier>(roots_of(dir), std::make_unique<x509::SystemValidityClock>());
}

// A peer program run through /bin/sh in its own process group, stdin from a pipe, stdout and
// stderr to `log`. Killed (the whole group) when the object goes away. The pipe is closed on exec,
// so no other child of the test holds it.
class PeerServer {
 public:
  PeerServer(const std::string& command, const std::filesystem::path& log) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(fds[0], 0);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
      _exit(127);
    }
    // Both sides set the group, so that it exists before either goes on: a kill of the group that
    // came before the child's own call would find no group and leave the peer running.
    if (pid_ > 0) setpgid(pid_, pid_);
    close(fds[0]);
    stdin_ = fds[1];
  }
  ~PeerServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  void write_stdin(std::string_view text) {
    if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

inline int64_t now_ms() { return sys::monotonic_ns() / 1000000; }

// The TLS client over one TCP connection.
class TlsSession {
 public:
  // Connects to 127.0.0.1:`port`, retrying while the server starts, until `deadline_ms`. The
  // client's 96 random bytes come from the system unless `random` is given.
  std::string connect(uint16_t port, tls::TlsConfig config, int64_t deadline_ms,
                      const std::array<uint8_t, 96>* random = nullptr) {
    auto address = sys::SocketAddress::from_ip_literal("127.0.0.1", port);
    while (true) {
      auto socket = sys::Socket::connect(*address, 1000);
      if (socket) {
        socket_ = std::move(*socket);
        break;
      }
      if (now_ms() > deadline_ms) return "connect: " + socket.error().message();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::array<uint8_t, 96> bytes;
    if (random) {
      bytes = *random;
    } else if (!sys::fill_random(bytes)) {
      return "random: the system generator failed";
    }
    auto client = tls::start_handshake(std::move(config), bytes);
    if (!client) return tls::tls_error_message(client.error());
    client_.emplace(std::move(*client));
    return {};
  }

  // Writes everything the client queued.
  std::string flush() {
    if (!client_) return {};
    auto bytes = tls::take_outgoing(*client_);
    std::span<const uint8_t> rest(bytes);
    while (!rest.empty()) {
      auto sent = socket_.send(rest);
      if (sent) {
        rest = rest.subspan(*sent);
      } else if (sent.error().would_block) {
        (void)socket_.wait_writable(100);
      } else {
        return "send: " + sent.error().message();
      }
    }
    return {};
  }

  // One read (waiting at most 100 ms) handed to the client. Sets `eof` at the end of stream.
  std::string pump(bool* eof = nullptr) {
    if (auto e = flush(); !e.empty()) return e;
    auto ready = socket_.wait_readable(100);
    if (!ready || !*ready) return {};
    uint8_t buffer[16384];
    auto n = socket_.receive(buffer);
    if (!n) return n.error().would_block ? std::string() : "receive: " + n.error().message();
    if (*n == 0) {
      if (eof) *eof = true;
      return {};
    }
    if (recording) recording->insert(recording->end(), buffer, buffer + *n);
    if (deliver) {
      auto e = deliver(std::span<const uint8_t>(buffer, *n));
      auto written = flush();
      return e.empty() ? written : e;
    }
    auto r = tls::tls_receive(*client_, std::span(buffer, *n));
    auto written = flush();
    if (!r) return tls::tls_error_message(r.error());
    return written;
  }

  std::string handshake(int64_t deadline_ms) {
    while (tls::is_handshaking(*client_)) {
      bool eof = false;
      if (auto e = pump(&eof); !e.empty()) return e;
      if (eof) return "connection closed during the handshake";
      if (now_ms() > deadline_ms) return "handshake timed out";
    }
    return flush();
  }

  std::string send(std::span<const uint8_t> data) {
    auto r = tls::send_application_data(*client_, data);
    if (!r) return tls::tls_error_message(r.error());
    return flush();
  }

  // Reads until `want` bytes of plaintext arrived, the peer closed, or the deadline.
  std::string read(size_t want, std::vector<uint8_t>& out, int64_t deadline_ms) {
    while (out.size() < want) {
      bool eof = false;
      if (auto e = pump(&eof); !e.empty()) return e;
      auto got = tls::take_plaintext(*client_);
      out.insert(out.end(), got.begin(), got.end());
      if (eof || tls::peer_closed(*client_)) break;
      if (now_ms() > deadline_ms) return "read timed out";
    }
    return {};
  }

  void close() {
    if (client_) tls::send_close_notify(*client_);
    (void)flush();
    socket_.close();
  }

  tls::TlsClient& client() { return *client_; }

  // When set, every byte received is also appended here (to replay a server's answers).
  std::vector<uint8_t>* recording = nullptr;
  // When set, received bytes go here instead of straight to the client, so that each record can
  // be looked at before the client reads it; returns an error text or nothing.
  std::function<std::string(std::span<const uint8_t>)> deliver;

 private:
  sys::Socket socket_;
  std::optional<tls::TlsClient> client_;  // set by `connect`
};

}  // namespace moltravine::test
