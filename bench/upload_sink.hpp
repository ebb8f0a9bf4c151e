#pragma once
// An upload server that costs as little as a server can, for the upload benchmark: OpenSSL with
// one TLS 1.3 suite forced, a thread per connection, one request per connection. It takes the
// bundle upload of the HTTP way (a POST with content-length; an "expect: 100-continue" is
// answered) and of the upload socket (the WebSocket upgrade, "ready", an "ack" every 4 MiB, a
// "result" for "complete", the closing handshake), reading the body in large pieces and dropping
// it unread: it neither hashes nor unmasks, so what limits an upload to it is the client.
//
// `run_upload_sink` prints the port on its first line and serves until its standard input closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace moltravine::bench {

namespace upload_sink_detail {

constexpr uint64_t kAckBytes = 4u << 20;
constexpr std::string_view kAnswer =
    R"({"game":{"id":"game-1","displayName":"game-1"},"created":false,"mode":"replace","clientPublished":true,"serverImageLoaded":false})";

// Bytes read from the connection and not yet consumed.
class Reader {
 public:
  explicit Reader(SSL* ssl) : ssl_(ssl), buffer_(1u << 18) {}
  size_t available() const { return end_ - pos_; }
  const uint8_t* data() const { return buffer_.data() + pos_; }
  void consume(size_t n) { pos_ += n; }
  // Reads more; false at the end of the connection.
  bool fill() {
    if (pos_ == end_) pos_ = end_ = 0;
    if (end_ == buffer_.size()) {
      std::copy(buffer_.begin() + static_cast<ptrdiff_t>(pos_), buffer_.begin() + static_cast<ptrdiff_t>(end_),
                buffer_.begin());
      end_ -= pos_;
      pos_ = 0;
    }
    const int n = SSL_read(ssl_, buffer_.data() + end_, static_cast<int>(buffer_.size() - end_));
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }
  bool need(size_t n) {
    while (available() < n)
      if (!fill()) return false;
    return true;
  }
  // Drops `n` bytes, reading them as they come.
  bool skip(uint64_t n) {
    while (n > 0) {
      if (available() == 0 && !fill()) return false;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, available()));
      consume(take);
      n -= take;
    }
    return true;
  }

 private:
  SSL* ssl_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0, end_ = 0;
};

inline bool write_text(SSL* ssl, std::string_view text) {
  return text.empty() || SSL_write(ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

// A server frame: final, unmasked, short.
inline bool write_frame(SSL* ssl, uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(payload.size()));
  } else {
    frame.push_back(126);
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  }
  frame.append(payload);
  return write_text(ssl, frame);
}

// The value of header `name` (lower-case) in `head`, or "".
inline std::string header_value(std::string_view head, std::string_view name) {
  size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    const size_t colon = head.find(':', at), end = head.find("\r\n", at);
    if (colon == std::string_view::npos || colon > end) continue;
    std::string key(head.substr(at, colon - at));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (key != name) continue;
    std::string_view value = head.substr(colon + 1, end - colon - 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return {};
}

inline std::string accept_key(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

inline void serve_http_upload(SSL* ssl, Reader& reader, std::string_view head) {
  if (header_value(head, "expect") == "100-continue" && !write_text(ssl, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  if (!reader.skip(std::strtoull(header_value(head, "content-length").c_str(), nullptr, 10))) return;
  write_text(ssl, "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nconnection: close\r\ncontent-length: " +
                      std::to_string(kAnswer.size()) + "\r\n\r\n" + std::string(kAnswer));
}

inline void serve_upload_socket(SSL* ssl, Reader& reader, std::string_view head) {
  if (!write_text(ssl, "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: Upgrade\r\n"
                       "sec-websocket-accept: " + accept_key(header_value(head, "sec-websocket-key")) + "\r\n\r\n") ||
      !write_frame(ssl, 1, R"({"type":"ready"})"))
    return;
  uint64_t received = 0, acked = 0;
  for (;;) {
    if (!reader.need(2)) return;
    const uint8_t opcode = reader.data()[0] & 0x0F, short_length = reader.data()[1] & 0x7F;
    const size_t header = 2 + (short_length == 126 ? 2 : short_length == 127 ? 8 : 0) + 4;
    if (!reader.need(header)) return;
    uint64_t length = short_length;
    if (short_length >= 126) {
      length = 0;
      for (size_t i = 2; i < header - 4; ++i) length = length << 8 | reader.data()[i];
    }
    uint8_t mask[4];
    std::copy(reader.data() + header - 4, reader.data() + header, mask);
    reader.consume(header);
    if (opcode == 2 || opcode == 0) {
      if (!reader.skip(length)) return;
      received += length;
      if (received - acked >= kAckBytes) {
        acked = received;
        if (!write_frame(ssl, 1, R"({"type":"ack","bytesReceived":)" + std::to_string(received) + "}")) return;
      }
      continue;
    }
    if (!reader.need(static_cast<size_t>(length))) return;
    std::string payload(reinterpret_cast<const char*>(reader.data()), static_cast<size_t>(length));
    reader.consume(static_cast<size_t>(length));
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    if (opcode == 8) {
      write_frame(ssl, 8, payload.substr(0, 2));
      return;
    }
    if (opcode == 1 && payload.find("\"complete\"") != std::string::npos &&
        !write_frame(ssl, 1, R"({"type":"result",)" + std::string(kAnswer.substr(1))))
      return;
  }
}

inline void serve_connection(SSL_CTX* context, int fd) {
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    Reader reader(ssl);
    std::string head;
    for (;;) {
      if (!reader.fill()) break;
      head.append(reinterpret_cast<const char*>(reader.data()), reader.available());
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) {
        reader.consume(reader.available());
        continue;
      }
      // What followed the head stays in the reader.
      reader.consume(reader.available() - (head.size() - end - 4));
      head.resize(end + 2);
      if (head.starts_with("GET /ws/")) {
        serve_upload_socket(ssl, reader, head);
      } else {
        serve_http_upload(ssl, reader, head);
      }
      break;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
}

}  // namespace upload_sink_detail

inline int run_upload_sink(const std::string& cert_dir, const std::string& suite) {
  using namespace upload_sink_detail;
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
  if (SSL_CTX_set_ciphersuites(context, suite.c_str()) != 1 ||
      SSL_CTX_use_certificate_chain_file(context, (cert_dir + "/leaf.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, (cert_dir + "/leaf.key").c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return 1;
  }
  SSL_CTX_set_num_tickets(context, 0);
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 1;
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  std::thread([] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    // Answers go out at once, as a server that cares for latency sends them.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve_connection, context, fd).detach();
  }
}

}  // namespace moltravine::bench
