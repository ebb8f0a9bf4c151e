/*
 * Tests the WebSocket frame codec in both directions. Client frames are encoded with masks drawn
 * from a ChaCha20 keystream, then checked by unmasking them here. Server frames are built by hand
 * and fed to `parse_frames` in pieces of several sizes. The results are compared as compact action
 * strings, or as the first protocol error with its close code.
 */
#include "net/internal/ws_frames.hpp"

#include <gtest/gtest.h>

#include "crypto/aead.hpp"

namespace moltravine::net {
namespace {

std::array<uint8_t, 32> test_key() {
  std::array<uint8_t, 32> key;
  // A fixed key, so the mask test can recompute the expected masks from `crypto::chacha20_block`
  // with the same key.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  return key;
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The payload of a client frame, unmasked, with the header length it used.
std::pair<std::string, size_t> unmask(const std::vector<uint8_t>& frame) {
  // The header length comes from the 7-bit length field: 127 adds 8 length bytes (10 in all), 126
  // adds 2 (4 in all), anything smaller is the length itself (2). The 4 mask bytes follow the
  // header.
  size_t header = (frame[1] & 0x7F) == 127 ? 10 : (frame[1] & 0x7F) == 126 ? 4 : 2;
  std::string out;
  // Payload byte k XORs with mask byte k % 4. For example, the sixth payload byte (k = 5) uses
  // mask byte 1.
  for (size_t i = header + 4; i < frame.size(); ++i) out.push_back(static_cast<char>(frame[i] ^ frame[header + (i - header - 4) % 4]));
  return {out, header};
}

TEST(WsFrames, ClientFramesUseTheShortestLengthForm) {
  auto key = test_key();
  MaskGenerator masks(key);
  // Lengths around the header forms, and short tails past whole eight-byte words of the mask.
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{13}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
    std::string payload(n, 'p');
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>('a' + i % 23);
    // Lengths 7 and 13 leave tails of 7 and 5 bytes past whole eight-byte words, so partial-word
    // masking is exercised as well as the three header forms.
    auto frame = encode_ws_frame(masks, kWsBinary, bytes(payload));
    auto [plain, header] = unmask(frame);
    // 0x82 is the final-fragment bit with the binary opcode.
    EXPECT_EQ(frame[0], 0x82);
    // 125 is the largest 7-bit length; 126 through 65535 need the 16-bit form; 65536 needs the
    // 64-bit form.
    EXPECT_EQ(header, n <= 125 ? 2u : n <= 65535 ? 4u : 10u) << n;
    EXPECT_TRUE(frame[1] & 0x80);
    EXPECT_EQ(plain, payload) << n;
  }
}

TEST(WsFrames, MasksComeFromTheKeystreamSixteenFramesPerBlock) {
  auto key = test_key();
  MaskGenerator masks(key);
  static constexpr std::array<uint8_t, 12> kZero{};
  auto block0 = crypto::chacha20_block(key, 0, kZero);
  auto block1 = crypto::chacha20_block(key, 1, kZero);
  // One 64-byte keystream block gives sixteen 4-byte masks. Frames 0 to 15 take bytes 4i to 4i+3
  // of block 0, and frame 16 starts block 1.
  for (int i = 0; i < 17; ++i) {
    auto frame = encode_ws_frame(masks, kWsText, {});
    const uint8_t* want = i < 16 ? block0.data() + 4 * i : block1.data();
    // With an empty payload and the 2-byte header, bytes 2 to 5 are exactly the mask.
    EXPECT_TRUE(std::equal(frame.begin() + 2, frame.begin() + 6, want)) << i;
  }
}

TEST(WsFrames, CloseReasonCutOnACharacterBoundary) {
  auto key = test_key();
  MaskGenerator masks(key);
  // A control frame's payload is capped at 125 bytes, so 2 code bytes leave room for 123 reason
  // bytes out of 200.
  auto frame = encode_close_frame(masks, 1000, bytes(std::string(200, 'r')));
  auto [plain, header] = unmask(frame);
  EXPECT_EQ(frame[0], 0x88);
  // 1000 is 0x03E8, written big-endian before the reason.
  EXPECT_EQ(plain, std::string("\x03\xe8", 2) + std::string(123, 'r'));
  std::string split = std::string(122, 'r') + "\xc3\xa9" + "tail";  // é over bytes 123 and 124
  // The two-byte character would straddle the 123-byte cut, so it is dropped whole and 122 bytes
  // remain. 1001 is 0x03E9.
  EXPECT_EQ(unmask(encode_close_frame(masks, 1001, bytes(split))).first, std::string("\x03\xe9", 2) + std::string(122, 'r'));
}

// A server frame (never masked).
std::string frame(uint8_t first, std::string_view payload) {
  // The first byte carries the final-fragment bit and the opcode, as passed in, so tests can build
  // fragments and set reserved bits. The length always uses the shortest form.
  std::string out(1, static_cast<char>(first));
  if (payload.size() <= 125) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 65535) {
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size()));
  } else {
    out.push_back(127);
    // Eight length bytes, most significant first.
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(static_cast<uint64_t>(payload.size()) >> s));
  }
  return out + std::string(payload);
}

ReceiveState state_with(std::string_view input, uint64_t max_in = 1000) {
  ReceiveState state;
  state.buffer.assign(input.begin(), input.end());
  // Text and binary messages share one limit here.
  state.max_text_in = state.max_binary_in = max_in;
  return state;
}

// Flattens actions into a string such as "text:one;pong:p!;close:1001:going away;", so a whole run
// compares in one check.
std::string describe(const std::vector<FrameAction>& actions) {
  std::string out;
  for (const auto& a : actions) {
    switch (a.kind) {
      case FrameAction::Kind::Deliver:
        out += (a.binary ? "bin:" : "text:") + std::string(a.payload.begin(), a.payload.end()) + ";";
        break;
      case FrameAction::Kind::PongReply: out += "pong:" + std::string(a.payload.begin(), a.payload.end()) + ";"; break;
      case FrameAction::Kind::PongSeen: out += "pongseen;"; break;
      case FrameAction::Kind::CloseReceived:
        out += "close:" + (a.code ? std::to_string(*a.code) : std::string("none")) + ":" + a.reason + ";";
        break;
    }
  }
  return out;
}

struct ParseCase {
  std::string name, input, want;  // want: the actions, or "error:TEXT:CODE"
  uint64_t max_in = 1000;
};

// Appends `step` bytes at a time to the buffer and parses after each piece. On the first error it
// returns only the error, dropping the actions already described; the "bad frame discards earlier"
// case relies on this.
std::string parse_all(std::string_view input, uint64_t max_in, size_t step) {
  ReceiveState state = state_with("", max_in);
  std::string out;
  for (size_t pos = 0; pos < input.size(); pos += step) {
    auto piece = input.substr(pos, step);
    state.buffer.insert(state.buffer.end(), piece.begin(), piece.end());
    auto actions = parse_frames(state);
    // The parser's error text and close code, e.g. "error:message too big:1009".
    if (!actions) return "error:" + std::string(actions.error().text) + ":" + std::to_string(actions.error().close_code);
    out += describe(*actions);
  }
  return out;
}

// A binary frame header in the 64-bit length form with no payload. Length checks must therefore
// fail on the header alone, as for 1 << 40.
std::string len64(uint64_t n) {
  std::string out = "\x82\x7f";
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(n >> s));
  return out;
}

// The limit applies to a whole message: two fragments of 600 and 401 bytes total 1001 and fail
// like one 1001-byte frame. 1002 marks protocol errors, 1007 invalid text and 1009 oversize
// messages.
const ParseCase kParses[] = {
    {"two messages", frame(0x81, "one") + frame(0x82, "two"), "text:one;bin:two;"},
    {"fragments around a ping", frame(0x01, "fr") + frame(0x89, "p!") + frame(0x00, "ag") + frame(0x80, "ment"),
     "pong:p!;text:fragment;"},
    {"split character", frame(0x01, "caf\xc3") + frame(0x80, "\xa9"), "text:caf\xc3\xa9;"},
    {"pong", frame(0x8A, "x"), "pongseen;"},
    {"empty close", frame(0x88, ""), "close:none:;"},
    {"close with reason", frame(0x88, "\x03\xe9going away"), "close:1001:going away;"},
    {"binary at the limit", frame(0x82, std::string(1000, 'b')), "bin:" + std::string(1000, 'b') + ";"},
    {"binary over the limit", frame(0x82, std::string(1001, 'b')), "error:message too big:1009"},
    {"continuations over the limit", frame(0x02, std::string(600, 'b')) + frame(0x80, std::string(401, 'b')),
     "error:message too big:1009"},
    {"announced oversize", len64(1ull << 40), "error:message too big:1009"},
    {"bad frame discards earlier", frame(0x81, "one") + frame(0x82, "two") + frame(0xC1, "x"), "error:reserved bits set:1002"},
    {"masked", "\x81\x81\x00\x00\x00\x00x", "error:masked server frame:1002"},
    {"64-bit form of 200", len64(200), "error:invalid length:1002"},
    {"64-bit top bit", len64(1ull << 63), "error:invalid length:1002"},
    {"16-bit form of 100", std::string("\x82\x7e\x00\x64", 4), "error:non-minimal length:1002"},
    {"126-byte ping", frame(0x89, std::string(126, 'p')), "error:invalid control frame:1002"},
    {"fragmented ping", frame(0x09, "p"), "error:invalid control frame:1002"},
    {"opcode 11", frame(0x8B, ""), "error:unknown opcode:1002"},
    {"opcode 3", frame(0x83, ""), "error:unknown opcode:1002"},
    {"interleaved", frame(0x01, "a") + frame(0x81, "b"), "error:message interleaved with a fragment:1002"},
    {"stray continuation", frame(0x80, "a"), "error:stray continuation:1002"},
    {"bad text", frame(0x81, "\xff"), "error:text is not UTF-8:1007"},
    {"one-byte close", frame(0x88, "\x03"), "error:one-byte close payload:1002"},
    {"close 1005", frame(0x88, "\x03\xed"), "error:invalid close code:1002"},
    {"close 1004", frame(0x88, "\x03\xec"), "error:invalid close code:1002"},
    {"close 1006", frame(0x88, "\x03\xee"), "error:invalid close code:1002"},
    {"close 1015", frame(0x88, "\x03\xf7"), "error:invalid close code:1002"},
    {"close 2999", frame(0x88, "\x0b\xb7"), "error:invalid close code:1002"},
    {"close 5000", frame(0x88, "\x13\x88"), "error:invalid close code:1002"},
    {"close 4999", frame(0x88, "\x13\x87"), "close:4999:;"},
    {"close reason not utf-8", frame(0x88, "\x03\xe8\xc3"), "error:close reason is not UTF-8:1007"},
};

// Steps of 1 and 5 split frames at every header and payload boundary, and 1 << 20 passes each
// input whole. Every case must give the same result at all three.
TEST(WsFrames, ServerFramesAtEveryStepSize) {
  for (const auto& c : kParses)
    for (size_t step : {size_t{1}, size_t{5}, size_t{1 << 20}})
      EXPECT_EQ(parse_all(c.input, c.max_in, step), c.want) << c.name << " step " << step;
}

TEST(WsFrames, IncompleteFramesWaitInTheBuffer) {
  std::string two = frame(0x81, "done") + frame(0x82, "half");
  // The second frame (2 header bytes + "half") is cut 2 bytes short, so it cannot complete.
  ReceiveState state = state_with(std::string_view(two).substr(0, two.size() - 2));
  auto actions = parse_frames(state);
  ASSERT_TRUE(actions);
  EXPECT_EQ(describe(*actions), "text:done;");
  // The 4 bytes of the incomplete frame stay in the buffer for the next read, while the complete
  // first frame is consumed.
  EXPECT_EQ(state.buffer.size(), 4u);
}

}  // namespace
}  // namespace moltravine::net
