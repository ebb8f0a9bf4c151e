/*
 * Tests the WebSocket client end to end against real peers: one Node script run as two local
 * servers (an echoing "ws" peer and a "raw" peer that plays scripted handshakes and frames), a
 * peer the test plays itself over a loopback socket, and a Node HTTPS peer for the TLS path. Most
 * tests open a connection through the plain testing connect, poll `receive` through the `events`
 * helper, and compare events rendered by `describe` as short strings. Between them they cover
 * message flow, limits, protocol errors, upgrade refusals, backpressure, the timers, the closing
 * handshake, and whether the worker thread and its descriptors are gone afterwards.
 */
#include "net/internal/websocket_plain.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "net/internal/test_streams.hpp"
#include "support/census.hpp"
#include "support/http_server.hpp"
#include "support/https_peer.hpp"

namespace moltravine::net {
namespace {

using namespace moltravine::test;
using std::chrono::milliseconds;

// Checks the accept value against a fixed key and answer pair, so the handshake check rests on a
// known result rather than on the code under test.
TEST(WebSocket, AcceptKeyOfTheSampleHandshake) {
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One MiB in each field, in the struct's order: text out, binary out, text in, binary in. That is
// large enough that only LimitsBothWays ever meets a limit.
constexpr WebSocketLimits kLimits{1 << 20, 1 << 20, 1 << 20, 1 << 20};

class WebSocketPeers : public ::testing::Test {
 protected:
  // Both servers start once for the whole suite and run the same script in its two modes, with
  // NODE_PATH pointing at the checkout's node_modules. The raw server's behaviour is chosen by the
  // request path, for example /ws/frames/<hex>, /ws/refuse or /ws/mute.
  static void SetUpTestSuite() {
    std::string modules = "NODE_PATH=" + checkout_dir() + "/tests/node/node_modules";
    std::string script = checkout_dir() + "/tests/support/ws_peer.js";
    ws_ = new ScriptServer({"env", modules, "node", script, "ws"});
    raw_ = new ScriptServer({"env", modules, "node", script, "raw"});
  }
  static void TearDownTestSuite() {
    delete ws_;
    delete raw_;
  }

  // Connects without TLS to the server's loopback port with a 5 s connect limit, and blocks on the
  // connect until it yields either a client or the opening error.
  static std::expected<std::unique_ptr<WebSocketClient>, SocketError> open(const ScriptServer& server, std::string path,
                                                                           WebSocketLimits limits = kLimits) {
    auto address = *sys::SocketAddress::from_ip_literal("127.0.0.1", static_cast<uint16_t>(server.port()));
    auto connect = connect_websocket_plain_for_testing("127.0.0.1:" + std::to_string(server.port()), address,
                                                       SocketRequest{.path = std::move(path), .limits = limits},
                                                       std::chrono::seconds(5));
    return core::block_on(connect);
  }

  // Events until `count` arrived or an end, within 5 s.
  static std::vector<SocketEvent> events(WebSocketClient& client, size_t count) {
    // Each pass asks only for the events still missing, so a call never returns more than `count`.
    // It stops early on `Ended` because nothing follows it, and it returns fewer events if the 5 s
    // run out.
    std::vector<SocketEvent> out;
    auto until = Clock::now() + std::chrono::seconds(5);
    while (out.size() < count && Clock::now() < until) {
      for (auto& e : client.receive(count - out.size())) out.push_back(std::move(e));
      if (!out.empty() && out.back().kind == SocketEvent::Kind::Ended) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return out;
  }

  static std::string describe(const SocketEvent& e) {
    // A message renders as "text:<data>" or "bin:<data>". An end renders as
    // "ended:<reason>:<code>", with "none" when it carries no code, so one string comparison
    // checks kind, payload, reason and code together.
    if (e.kind == SocketEvent::Kind::Message) return (e.binary ? "bin:" : "text:") + test::text_of(e.data);
    return "ended:" + e.reason + ":" + (e.code ? std::to_string(*e.code) : "none");
  }

  static std::string next(WebSocketClient& client) {
    auto got = events(client, 1);
    // Turning a timeout into "nothing" keeps a failed expectation readable and avoids indexing an
    // empty vector.
    return got.empty() ? "nothing" : describe(got[0]);
  }

  static ScriptServer* ws_;
  static ScriptServer* raw_;
};

ScriptServer* WebSocketPeers::ws_ = nullptr;
ScriptServer* WebSocketPeers::raw_ = nullptr;

TEST_F(WebSocketPeers, MessagesBothWaysAndTheAgent) {
  auto client = open(*ws_, "/ws/echo?x=1");
  ASSERT_TRUE(client) << to_display_text(client.error());
  // Each send is queued and echoed in turn. The third message is a request the echo peer answers
  // with the client's agent header, which shows that the upgrade request carried it.
  ASSERT_TRUE((*client)->send(SocketMessage{SocketMessage::Kind::Text, bytes("hello")}));
  EXPECT_EQ(next(**client), "text:hello");
  std::vector<uint8_t> blob(70000);
  // The 70000-byte pattern is longer than 65535, so the payload needs the long length form. The
  // pattern also makes any reordered or lost byte show up in the comparison.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 31);
  ASSERT_TRUE((*client)->send(SocketMessage{SocketMessage::Kind::Binary, blob}));
  auto echoed = events(**client, 1);
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_TRUE(echoed[0].binary);
  EXPECT_EQ(echoed[0].data, blob);
  ASSERT_TRUE((*client)->send(SocketMessage{SocketMessage::Kind::Text, bytes("agent?")}));
  EXPECT_EQ(next(**client), "text:agent:moltravine-engine/1.58.0 (linux)");
}

TEST_F(WebSocketPeers, UnsentBytesAndProgressFollowTheWorker) {
  auto client = open(*ws_, "/ws/echo");
  ASSERT_TRUE(client) << to_display_text(client.error());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE((*client)->send(SocketMessage{SocketMessage::Kind::Binary, std::vector<uint8_t>(100000, 3)}));
  // This is at most, not equal: by now the worker may already have written some of the 3 × 100000
  // queued bytes.
  EXPECT_LE((*client)->unsent_bytes(), 300000u);
  std::vector<SocketEvent> echoed;
  const auto start = Clock::now();
  while (echoed.size() < 3 && Clock::now() - start < std::chrono::seconds(20)) {
    for (auto& e : (*client)->receive(64)) echoed.push_back(std::move(e));
    // The loop waits only while echoes are missing. Each `wait_for_progress` should return on the
    // worker's next write or event, long before its 10 s limit.
    if (echoed.size() < 3) (*client)->wait_for_progress(std::chrono::seconds(10));
  }
  ASSERT_EQ(echoed.size(), 3u);
  // Every wait ended with the worker's progress, long before its limit.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // Once all three echoes are back, every queued byte must have been written, so the count falls
  // back to zero.
  EXPECT_EQ((*client)->unsent_bytes(), 0u);
}

TEST_F(WebSocketPeers, FragmentsAndPingsWithPayloads) {
  auto client = open(*ws_, "/ws/echo");
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->send(SocketMessage{SocketMessage::Kind::Text, bytes("fragments?")}));
  auto got = events(**client, 2);
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> seen = {describe(got[0]), describe(got[1])};
  // Sorting makes the check independent of the order in which the pong report and the fragmented
  // message arrive.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"text:fragmented", "text:pong:between"}));
  ASSERT_TRUE((*client)->send(SocketMessage{SocketMessage::Kind::Text, bytes("ping?")}));
  EXPECT_EQ(next(**client), "text:pong:ping-payload");
}

TEST_F(WebSocketPeers, ServerCloseIsAnsweredAndEndsTheSocket) {
  auto client = open(*ws_, "/ws/echo");
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->send(SocketMessage{SocketMessage::Kind::Text, bytes("close?")}));
  EXPECT_EQ(next(**client), "ended:server going:1001");
  // After `Ended`, `send` must refuse at once with the closed error instead of queuing.
  auto refused = (*client)->send(SocketMessage{SocketMessage::Kind::Text, bytes("late")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_display_text(refused.error()), "transport failed: socket is closed");
}

TEST_F(WebSocketPeers, ClientCloseHandshake) {
  auto client = open(*ws_, "/ws/echo");
  ASSERT_TRUE(client);
  (*client)->close(1000, bytes("done"));
  EXPECT_EQ(next(**client), "ended:done:1000");  // the server echoes the close frame
}

TEST_F(WebSocketPeers, LimitsBothWays) {
  // The limits are text out 10, binary out 2000, text in 100 and binary in 1000. "eleven char" is
  // 11 bytes, over 10, so the send is refused. 1000 binary bytes go out and their echo of 1000
  // fits the incoming 1000. 1001 bytes go out (still at most 2000), but their echo exceeds 1000
  // and ends the connection with 1009.
  auto client = open(*ws_, "/ws/echo", WebSocketLimits{10, 2000, 100, 1000});
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->send(SocketMessage{SocketMessage::Kind::Text, bytes("eleven char")}).error(), TransportError::too_large());
  ASSERT_TRUE((*client)->send(SocketMessage{SocketMessage::Kind::Binary, std::vector<uint8_t>(1000, 7)}));
  auto at_limit = events(**client, 1);
  ASSERT_EQ(at_limit.size(), 1u);
  EXPECT_EQ(at_limit[0].data.size(), 1000u);
  ASSERT_TRUE((*client)->send(SocketMessage{SocketMessage::Kind::Binary, std::vector<uint8_t>(1001, 7)}));
  EXPECT_EQ(next(**client), "ended:message too big:1009");
}

TEST_F(WebSocketPeers, ReceiveHandsOutAtMostTheAskedCount) {
  auto client = open(*ws_, "/ws/echo");
  ASSERT_TRUE(client);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE((*client)->send(SocketMessage{SocketMessage::Kind::Text, bytes(std::to_string(i))}));
  // The pause gives the 100 echoes time to arrive, so the two calls show the cap of 64 rather than
  // how far the peer had got. 64 + 36 = 100, and "99" last shows that order is kept.
  std::this_thread::sleep_for(milliseconds(500));
  auto first = (*client)->receive(64);
  auto rest = (*client)->receive(100);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(rest.size(), 36u);
  EXPECT_EQ(test::text_of(rest.back().data), "99");
}

TEST_F(WebSocketPeers, BadServerFramesEndWithTheirErrors) {
  struct Case {
    std::string frames, want;
  };
  // The raw peer sends these bytes, hex-encoded in the path, right after the upgrade. The last
  // case shows that a message before a valid close is still delivered, and that the close carries
  // the server's code and reason.
  const Case cases[] = {
      // A message that came in the same read as a bad frame is not delivered.
      {std::string("\x81\x02hi\xc1\x00", 6), "ended:reserved bits set:1002"},
      {std::string("\x81\x81\x00\x00\x00\x00x", 7), "ended:masked server frame:1002"},
      {std::string("\x82\x7e\x00\x10", 4) + std::string(16, 'x'), "ended:non-minimal length:1002"},
      {std::string("\x09\x00", 2), "ended:invalid control frame:1002"},
      {std::string("\x83\x00", 2), "ended:unknown opcode:1002"},
      {std::string("\x80\x01x", 3), "ended:stray continuation:1002"},
      {std::string("\x81\x01\xff", 3), "ended:text is not UTF-8:1007"},
      {std::string("\x88\x02\x03\xed", 4), "ended:invalid close code:1002"},
      {std::string("\x81\x02ok\x88\x05\x0f\xa0""bye", 11), "text:ok|ended:bye:4000"},
  };
  for (const auto& c : cases) {
    auto client = open(*raw_, "/ws/frames/" + moltravine::test::to_hex(c.frames));
    ASSERT_TRUE(client) << to_display_text(client.error());
    std::string seen;
    // Asking for three events leaves room for more than expected, so an extra event would show up
    // in the string.
    for (const auto& e : events(**client, 3)) seen += (seen.empty() ? "" : "|") + describe(e);
    EXPECT_EQ(seen, c.want) << moltravine::test::to_hex(c.frames);
  }
}

TEST_F(WebSocketPeers, UpgradeRefusals) {
  struct Case {
    std::string path, want;
  };
  // Only the first case is `UpgradeRefused`. The last two fail on the request path itself.
  const Case cases[] = {
      {"/ws/refuse", "socket upgrade refused with HTTP 403"},
      {"/ws/http10", "transport failed: malformed upgrade response"},
      {"/ws/protocol", "transport failed: invalid WebSocket upgrade response"},
      {"/ws/wrong-accept", "transport failed: invalid WebSocket upgrade response"},
      {"/ws/huge-head", "transport failed: oversized upgrade response"},
      {"/ws/hang-up", "transport failed: connection closed during the upgrade"},
      {"/wss/x", "transport failed: socket paths start with /ws/"},
      {"/ws/a b", "transport failed: invalid request path"},
  };
  for (const auto& c : cases) {
    auto client = open(*raw_, c.path);
    ASSERT_FALSE(client) << c.path;
    EXPECT_EQ(to_display_text(client.error()), c.want) << c.path;
    // Only a refusal by status carries a body, and the raw peer sends "no way" with its 403.
    if (auto* refused = std::get_if<SocketError::UpgradeRefused>(&client.error().value)) {
      EXPECT_EQ(test::text_of(refused->body), "no way");
    }
  }
}

TEST_F(WebSocketPeers, CloseWithoutReplyEndsAfterTwoSeconds) {
  // The mute peer never answers a close frame, so the end must come from the 2 s close wait, with
  // no code.
  auto client = open(*raw_, "/ws/mute");
  ASSERT_TRUE(client);
  auto start = Clock::now();
  (*client)->close(1000, bytes("done"));
  auto got = events(**client, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(describe(got[0]), "ended:no close reply:none");
  // The end must not come before the 2 s wait has run out.
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(2));
}

TEST_F(WebSocketPeers, AFloodWaitsInTheSocketNotInMemory) {
  // The peer writes as fast as TCP takes; the caller takes nothing for a while. What waits for it
  // reached a bound (the flood arrived) and passed it by the messages of one read at most.
  constexpr size_t kOneRead = 16384;
  for (std::string path : {"/ws/flood-text", "/ws/flood-binary"}) {
    {
      auto client = open(*raw_, path);
      ASSERT_TRUE(client) << path;
      // Longer pauses until one reaches a bound, however slowly a loaded machine reads.
      bool reached = false;
      // The pauses run 500 ms, 1 s, 2 s, 4 s, 8 s and 16 s, six tries and at most 31.5 s in all.
      // Each try takes everything waiting at once.
      for (auto pause = milliseconds(500); !reached && pause <= std::chrono::seconds(16); pause *= 2) {
        std::this_thread::sleep_for(pause);
        // SIZE_MAX takes every event the handle holds, so the count and bytes measured are all
        // that waited.
        auto waiting = (*client)->receive(SIZE_MAX);
        uint64_t bytes = 0;
        for (const auto& e : waiting) {
          ASSERT_EQ(e.kind, SocketEvent::Kind::Message) << describe(e);
          bytes += e.data.size();
        }
        reached = waiting.size() > kMaxWaitingMessages || bytes > kMaxWaitingBytes;
        // With 12-byte frames, one read of 16384 bytes holds at most 16384 / 12 = 1365 frames, so
        // the check allows 1024 + 1365 + 1 = 2390 messages.
        ASSERT_LE(waiting.size(), kMaxWaitingMessages + kOneRead / 12 + 1) << path;  // 12-byte frames
        ASSERT_LE(bytes, kMaxWaitingBytes + 524288) << path;
      }
      EXPECT_TRUE(reached) << path;
      // Taking the messages lets the worker read on.
      auto more = events(**client, 1);
      ASSERT_EQ(more.size(), 1u) << path;
      EXPECT_EQ(more[0].kind, SocketEvent::Kind::Message) << path;
    }
    // The scope above has dropped the client, which makes its worker close. The raw peer never
    // replies, so the thread ends only after the 2 s close wait.
    wait_for_threads_to_end("mlt-wss");  // the peer never answers the close: 2 s
  }
}

TEST(WebSocketStall, APeerThatStopsReadingEndsTheWorker) {
  // The peer answers the upgrade, then neither reads nor sends. The client's writes fill the
  // socket buffers and block; the silence rule still ends the connection, and a close asked
  // meanwhile is not lost in a write that never returns. This peer outlives the silence.
  ScriptServer peer({"env", "NODE_PATH=" + checkout_dir() + "/tests/node/node_modules", "node",
                     checkout_dir() + "/tests/support/ws_peer.js", "raw", "150"});
  // A port of 0 would mean the script server did not start.
  ASSERT_NE(peer.port(), 0);
  auto address = *sys::SocketAddress::from_ip_literal("127.0.0.1", static_cast<uint16_t>(peer.port()));
  auto connect = connect_websocket_plain_for_testing("127.0.0.1:" + std::to_string(peer.port()), address,
                                                     SocketRequest{.path = "/ws/stall", .limits = kLimits},
                                                     std::chrono::seconds(5));
  auto client = core::block_on(connect);
  ASSERT_TRUE(client) << to_display_text(client.error());
  const auto start = Clock::now();
  // Each of the 64 sends queues 1 MiB, so the writes stall well before the queue drains.
  for (int i = 0; i < 64; ++i)  // 64 MiB: far more than the socket buffers hold
    ASSERT_TRUE((*client)->send(SocketMessage{SocketMessage::Kind::Binary, std::vector<uint8_t>(1 << 20, 1)}));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  (*client)->close(1000, bytes("done"));
  std::optional<SocketEvent> ended;
  // Ending at about 60 s of silence, the 100 s loop and the 75 s check leave a margin for a slow
  // machine.
  while (!ended && Clock::now() - start < std::chrono::seconds(100)) {
    for (auto& e : (*client)->receive(64))
      if (e.kind == SocketEvent::Kind::Ended) ended = std::move(e);
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(ended) << "no end after 100 s";
  EXPECT_EQ(ended->reason, "connection silent");
  EXPECT_FALSE(ended->code);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(75));
}

// The peer of the next test, played by the test itself over a socket of its own.
namespace wind_down {

// Reads from `conn` until `got` holds `size` bytes, or to the end; `ending` becomes "end" for an
// orderly end and the system's error for a reset.
void read_from(const sys::Socket& conn, std::string& got, size_t size, std::string& ending) {
  // `size` is a lower bound, not an exact count: each receive appends up to 16384 bytes whole, so
  // `got` may exceed it.
  uint8_t buffer[16384];
  // Five seconds without readable data ends the loop quietly, with `ending` left empty, which the
  // caller's checks then catch.
  while (got.size() < size && ending.empty() && conn.wait_readable(5000).value_or(false)) {
    auto n = conn.receive(buffer);
    // A readable wait can still end in would-block, so the loop retries instead of recording an
    // error.
    if (!n && n.error().would_block) continue;
    if (!n) ending = n.error().text;
    else if (*n == 0) ending = "end";
    else got.append(buffer, buffer + *n);
  }
}

// Loops over partial sends. It gives up without a word on an error or after 5 s of not being
// writable, and the later comparison of what the client received catches that.
void send_all(const sys::Socket& conn, const std::string& bytes) {
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  while (!rest.empty() && conn.wait_writable(5000).value_or(false)) {
    auto n = conn.send(rest);
    if (!n && n.error().would_block) continue;
    if (!n) return;
    rest = rest.subspan(*n);
  }
}

// "close {code} {reason}" for one masked close frame of under 126 bytes from the client.
std::string client_close(const std::string& frame) {
  // Eight bytes is the least a frame with a code can hold: two header bytes, four mask bytes and a
  // two-byte code.
  if (frame.size() < 8 || static_cast<uint8_t>(frame[0]) != 0x88) return "not a close frame: " + moltravine::test::to_hex(frame);
  const size_t length = static_cast<uint8_t>(frame[1]) & 0x7f;
  // Below 126 the length sits in the second byte's low seven bits, so the frame is exactly 6 +
  // length. Any extra bytes would mean a second frame.
  if (frame.size() != 6 + length) return "not one frame: " + moltravine::test::to_hex(frame);
  std::string payload;
  // Unmasks as RFC 6455 does: payload byte i is XORed with mask byte i % 4, the mask sitting in
  // bytes 2 to 5.
  for (size_t i = 0; i < length; ++i) payload += static_cast<char>(frame[6 + i] ^ frame[2 + i % 4]);
  // The first two payload bytes are the code, high byte first, and the rest is the reason.
  return "close " + std::to_string(static_cast<uint8_t>(payload[0]) * 256 + static_cast<uint8_t>(payload[1])) + " " +
         payload.substr(2);
}

}  // namespace wind_down

TEST_F(WebSocketPeers, AfterTheCloseTheConnectionEndsWithoutAReset) {
  // The peer's last bytes (here a frame of 64 KiB behind the one that ends the connection) are
  // still unread when the client is done; closing the socket then would answer them with a reset,
  // which costs a peer what it has not read yet, the client's close frame among it.
  struct Case {
    std::string name;
    bool client_closes;  // else the peer's bad frame makes the client close
    std::string peer_sends, want_event, want_close;
  };
  // A whole binary frame of 64 KiB, which the client never reads: it comes behind the end.
  const std::string junk = std::string("\x82\x7e\xff\xff", 4) + std::string(65535, 'j');
  // In the first case the peer answers the client's close and then sends junk. In the second, a
  // bad frame followed by junk makes the client close with 1002.
  const Case cases[] = {
      {"the close answered", true, std::string("\x88\x06\x03\xe8""done", 8) + junk, "ended:done:1000", "close 1000 done"},
      {"a bad frame", false, std::string("\xc1\x00", 2) + junk, "ended:reserved bits set:1002",
       "close 1002 reserved bits set"},
  };
  for (const auto& c : cases) {
    auto listener = sys::listen_loopback_for_testing();
    ASSERT_TRUE(listener);
    std::string close_frame, ending;
    std::thread peer([&] {
      auto conn = sys::accept_for_testing(listener->socket, 5000);
      ASSERT_TRUE(conn);
      std::string head;
      // Asking for one byte more than held makes each call read whatever arrived, until the head's
      // blank line is in.
      while (head.find("\r\n\r\n") == std::string::npos && ending.empty())
        wind_down::read_from(*conn, head, head.size() + 1, ending);
      // 19 is the length of "sec-websocket-key: ". The search relies on the client writing the
      // header name in lower case.
      const size_t key_at = head.find("sec-websocket-key: ") + 19;
      const std::string key = head.substr(key_at, head.find("\r\n", key_at) - key_at);
      wind_down::send_all(*conn, "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                                 "sec-websocket-accept: " + websocket_accept_key(key) + "\r\n\r\n");
      // The client's close frame with "done" is 2 + 4 + 2 + 4 = 12 bytes. It must arrive before
      // the peer answers it.
      if (c.client_closes) wind_down::read_from(*conn, close_frame, 12, ending);
      wind_down::send_all(*conn, c.peer_sends);
      // With SIZE_MAX only an end, an error or a 5 s silence stops this read. It collects the
      // client's close in the bad-frame case and then records how the connection ended.
      wind_down::read_from(*conn, close_frame, SIZE_MAX, ending);
    });
    auto address = *sys::SocketAddress::from_ip_literal("127.0.0.1", listener->port);
    // The host string here has no port, unlike the one in `open`.
    auto connect = connect_websocket_plain_for_testing("127.0.0.1", address, SocketRequest{.path = "/ws/x", .limits = kLimits},
                                                       std::chrono::seconds(5));
    auto client = core::block_on(connect);
    ASSERT_TRUE(client) << to_display_text(client.error());
    if (c.client_closes) (*client)->close(1000, bytes("done"));
    EXPECT_EQ(next(**client), c.want_event) << c.name;
    peer.join();
    // After the join, the peer has seen one well-formed close frame with the expected code and
    // reason.
    EXPECT_EQ(wind_down::client_close(close_frame), c.want_close) << c.name;
    // "end" means an orderly end of stream. A reset would leave the system's error text here
    // instead.
    EXPECT_EQ(ending, "end") << c.name;
  }
}

TEST_F(WebSocketPeers, NamedWorkerAndNothingLeaks) {
  // The descriptor count taken before the connection lets the test see anything the worker leaves
  // open.
  size_t fds = open_descriptors();
  {
    auto client = open(*ws_, "/ws/echo");
    ASSERT_TRUE(client);
    // Exactly one worker thread runs while the connection is open.
    EXPECT_EQ(settled_thread_count("mlt-wss", 1), 1u);
    ASSERT_TRUE((*client)->send(SocketMessage{SocketMessage::Kind::Text, bytes("bye")}));
    EXPECT_EQ(next(**client), "text:bye");
  }  // dropping the handle makes the worker close with 1000
  wait_for_threads_to_end("mlt-wss");
  EXPECT_EQ(threads_named("mlt-wss"), 0u);
  EXPECT_EQ(open_descriptors(), fds);
}

TEST(WebSocketTls, UpgradeOverTlsReachesTheServer) {
  // The Node HTTPS peer answers an upgrade with 404: the TLS connection and the upgrade request
  // worked, and the refusal carries the status.
  HttpsPeer peer;
  ASSERT_TRUE(peer.ready());
  // The client trusts the peer's own CA so that the TLS handshake can succeed. Unlike the other
  // tests, this one uses the real TLS connect.
  auto client = parse_https_origin(peer.origin(), *add_pem_roots(peer.ca_pem()));
  ASSERT_TRUE(client);
  auto connect = connect_websocket(*client, SocketRequest{.path = "/ws/upload", .limits = kLimits});
  auto r = core::block_on(connect);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_display_text(r.error()), "socket upgrade refused with HTTP 404");
}

}  // namespace
}  // namespace moltravine::net
