// libFuzzer target: the WebSocket client as it runs, from the upgrade answer on, against a server
// on 127.0.0.1 that the input plays, with the client's replies checked.
//
// Input: the upgrade answer (16-bit length; "{accept}" in it stands for the right accept value),
// then steps until the end, each a kind byte and 16-bit-length bytes:
//   0  raw bytes from the server
//   1  one frame from the server: the first byte of the bytes is its first header byte (FIN,
//      RSV, opcode), the rest its payload, sent unmasked with the shortest length form
//   2  the client sends the bytes as a text message, 3 as a binary message
//   4  the client closes with code 1000 and the bytes as the reason
//   5  the server closes the TCP connection
// After each step the target reads what the client wrote and takes its events.
//
// Checked: every client frame is final, without RSV bits and masked; while the server's frames
// are all well formed, each ping gets a pong of its payload, a close gets a close of its code
// (1000 when none) with an empty reason unless the client closed first or was asked to, and each message sent is
// one frame of its kind and bytes; a connection that ends gives exactly one Ended event.
//
// Nothing is judged missing after a short window: a check that something arrives waits for it,
// until it comes or the connection ends, bounded only by kHangLimit, which a loaded machine does
// not reach and a client that hangs does.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/utf8.hpp"
#include "core/task.hpp"
#include "fuzz_support.hpp"
#include "net/internal/websocket_plain.hpp"
#include "sys/socket.hpp"

using namespace moltravine;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHangLimit = std::chrono::seconds(10);

struct ClientFrame {
  uint8_t first = 0;
  std::vector<uint8_t> payload;
};

// Reads the client's frames out of `buffer`; leaves an incomplete one. Every frame must be masked.
std::vector<ClientFrame> take_frames(std::vector<uint8_t>& buffer) {
  std::vector<ClientFrame> frames;
  size_t pos = 0;
  while (buffer.size() - pos >= 2) {
    const uint8_t b0 = buffer[pos], b1 = buffer[pos + 1];
    FUZZ_CHECK(b1 & 0x80);  // masked
    size_t header = 2;
    uint64_t length = b1 & 0x7F;
    if (length == 126) {
      if (buffer.size() - pos < 4) break;
      length = uint64_t{buffer[pos + 2]} << 8 | buffer[pos + 3];
      header = 4;
    } else if (length == 127) {
      if (buffer.size() - pos < 10) break;
      length = 0;
      for (int i = 0; i < 8; ++i) length = length << 8 | buffer[pos + 2 + static_cast<size_t>(i)];
      header = 10;
    }
    if (buffer.size() - pos < header + 4 + length) break;
    const uint8_t* mask = &buffer[pos + header];
    ClientFrame frame{b0, {}};
    for (uint64_t i = 0; i < length; ++i) frame.payload.push_back(buffer[pos + header + 4 + i] ^ mask[i % 4]);
    frames.push_back(std::move(frame));
    pos += header + 4 + length;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
  return frames;
}

std::vector<uint8_t> server_frame(uint8_t first, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out{first};
  if (payload.size() < 126) {
    out.push_back(static_cast<uint8_t>(payload.size()));
  } else if (payload.size() < 65536) {
    out.push_back(126);
    out.push_back(static_cast<uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<uint8_t>(payload.size()));
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(uint64_t{payload.size()} >> (8 * i)));
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool send_all(const sys::Socket& socket, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto sent = socket.send(bytes);
    if (sent) {
      bytes = bytes.subspan(*sent);
    } else if (sent.error().would_block) {
      if (!socket.wait_writable(200).value_or(false)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads what is there within `ms`, and then whatever follows quickly.
bool read_some(const sys::Socket& socket, std::vector<uint8_t>& into, int64_t ms) {
  bool open = true;
  while (socket.wait_readable(ms).value_or(false)) {
    uint8_t buffer[65536];
    auto n = socket.receive(buffer);
    if (!n) {
      if (n.error().would_block) continue;
      return false;
    }
    if (*n == 0) return false;
    into.insert(into.end(), buffer, buffer + *n);
    ms = 2;
  }
  return open;
}

bool valid_utf8(std::span<const uint8_t> s) {
  return base::is_utf8(base::as_text(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto listener = sys::listen_loopback_for_testing();
  if (!listener) std::abort();
  fuzz::InputSplitter in(data, size);
  const std::string answer_template(in.text_chunk());

  net::SocketRequest request;
  request.path = "/ws/v1/fuzz";
  request.limits = {4096, 4096, 4096, 4096};
  auto address = sys::SocketAddress::from_ip_literal("127.0.0.1", listener->port);
  auto connect = net::connect_websocket_plain_for_testing("127.0.0.1:" + std::to_string(listener->port), *address,
                                                          std::move(request), std::chrono::milliseconds(300));
  auto server = sys::accept_for_testing(listener->socket, std::chrono::milliseconds(kHangLimit).count());
  FUZZ_CHECK(server.has_value());

  // The upgrade request, up to its blank line.
  std::vector<uint8_t> got;
  while (std::string_view(reinterpret_cast<const char*>(got.data()), got.size()).find("\r\n\r\n") == std::string_view::npos) {
    if (!read_some(*server, got, std::chrono::milliseconds(kHangLimit).count())) break;
  }
  const std::string head(got.begin(), got.end());
  std::string key;
  if (auto at = head.find("sec-websocket-key: "); at != std::string::npos) {
    key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
  }
  std::string answer = answer_template;
  if (auto at = answer.find("{accept}"); at != std::string::npos) answer.replace(at, 8, net::websocket_accept_key(key));
  (void)send_all(*server, fuzz::bytes_of(answer));
  auto ready = core::block_on(connect);
  if (!ready) return 0;
  net::WebSocketClient& client = **ready;

  bool model = true;           // every server frame so far was well formed
  bool client_closed = false;  // the client sent its close frame
  bool close_requested = false;  // the caller asked the client to close
  bool server_close_seen = false;
  std::vector<std::vector<uint8_t>> pings;  // payloads awaiting their pong
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> messages;  // sent, awaiting their frame
  std::optional<uint16_t> close_expected;
  std::vector<uint8_t> pending;
  int ended = 0;
  bool connection_open = true;

  auto take_events = [&] {
    for (auto& event : client.receive(64)) {
      if (event.kind == net::SocketEvent::Kind::Ended) ++ended;
    }
    FUZZ_CHECK(ended <= 1);
  };
  // Waits for the client's Ended event, which must come.
  auto await_end = [&] {
    const auto until = Clock::now() + kHangLimit;
    for (take_events(); ended == 0 && Clock::now() < until; take_events()) {
      client.wait_for_progress(std::chrono::milliseconds(50));
    }
  };

  auto drain = [&](int64_t ms) {
    if (connection_open) connection_open = read_some(*server, pending, ms);
    for (auto& frame : take_frames(pending)) {
      FUZZ_CHECK((frame.first & 0xF0) == 0x80);  // final, no RSV bits
      const uint8_t opcode = frame.first & 0x0F;
      FUZZ_CHECK(opcode == 1 || opcode == 2 || opcode == 8 || opcode == 9 || opcode == 10);
      if (!model) continue;
      if (opcode == 10) {
        if (close_requested) continue;
        FUZZ_CHECK(!pings.empty() && pings.front() == frame.payload);
        pings.erase(pings.begin());
      } else if (opcode == 1 || opcode == 2) {
        FUZZ_CHECK(!messages.empty() && messages.front().first == opcode && messages.front().second == frame.payload);
        messages.erase(messages.begin());
      } else if (opcode == 8) {
        // A close the caller asked for may cross the server's on the way: either reply is right.
        if (close_expected && !client_closed && !close_requested) {
          FUZZ_CHECK(frame.payload.size() == 2 && (frame.payload[0] << 8 | frame.payload[1]) == *close_expected);
        }
        client_closed = true;
        pings.clear();
      }
    }
    take_events();
  };

  for (int steps = 0; steps < 32 && connection_open; ++steps) {
    const uint8_t kind = in.byte() % 6;
    const auto bytes = in.chunk();
    if (kind == 0 && bytes.empty()) break;
    switch (kind) {
      case 0:
        model = false;
        connection_open = send_all(*server, bytes);
        break;
      case 1: {
        if (bytes.empty()) break;
        const uint8_t first = bytes[0];
        const auto payload = bytes.subspan(1);
        const uint8_t opcode = first & 0x0F;
        const bool control = opcode >= 8;
        if ((first & 0x70) != 0 || !(first & 0x80) || (opcode != 1 && opcode != 2 && opcode != 8 && opcode != 9 && opcode != 10) ||
            (control && payload.size() > 125) || (opcode == 1 && !valid_utf8(payload)) || payload.size() > 4096 ||
            (opcode == 8 && (payload.size() == 1 || (payload.size() >= 2 && !valid_utf8(payload.subspan(2)))))) {
          model = false;
        }
        if (model && opcode == 9 && !close_requested && !client_closed && !server_close_seen) pings.push_back({payload.begin(), payload.end()});
        if (model && opcode == 8 && !server_close_seen) {
          server_close_seen = true;
          const uint16_t code = payload.size() >= 2 ? static_cast<uint16_t>(payload[0] << 8 | payload[1]) : 1000;
          // Codes the protocol forbids on the wire end the connection as a protocol error.
          if (payload.size() >= 2 && (code < 1000 || code == 1004 || code == 1005 || code == 1006 ||
                                      (code > 1011 && code < 3000) || code > 4999)) {
            model = false;
          }
          close_expected = code;
        }
        connection_open = send_all(*server, server_frame(first, payload));
        break;
      }
      case 2:
      case 3: {
        const bool text = kind == 2;
        const auto sent = client.send(net::SocketMessage{text ? net::SocketMessage::Kind::Text : net::SocketMessage::Kind::Binary,
                                                         {bytes.begin(), bytes.end()}});
        if (sent && !close_requested && !client_closed && !server_close_seen && ended == 0) messages.push_back({static_cast<uint8_t>(text ? 1 : 2), {bytes.begin(), bytes.end()}});
        // A send refused for a closed socket: the connection ended, and its event is on the way.
        if (!sent && bytes.size() <= 4096) {
          await_end();
          FUZZ_CHECK(ended > 0);
        }
        break;
      }
      case 4:
        client.close(1000, bytes);
        close_requested = true;
        pings.clear();
        break;
      case 5:
        server->close();
        connection_open = false;
        break;
    }
    drain(12);
  }
  // The client's queue is written out before its close frame; a message queued after the close
  // is dropped, so only the order up to the close is checked.
  if (connection_open && model && ended == 0) {
    // Every pong and message still owed, until the connection or the session ends.
    const auto until = Clock::now() + kHangLimit;
    do {
      drain(50);
    } while ((!pings.empty() || !messages.empty()) && connection_open && !client_closed && !server_close_seen &&
             Clock::now() < until);
    if (!client_closed && !server_close_seen) {
      FUZZ_CHECK(pings.empty());
      FUZZ_CHECK(messages.empty());
    }
  }
  if (server->is_open()) server->close();
  // Once the server went away, the client ends exactly once.
  await_end();
  FUZZ_CHECK(ended == 1);
  return 0;
}
