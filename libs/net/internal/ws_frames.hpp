#pragma once
// WebSocket framing (RFC 6455), client side: masked frames out, server frames in.
//
// Every client frame is final and masked; masks come from a ChaCha20 keystream keyed once per
// connection (one 64-byte block serves 16 frames). Server frames are parsed into an ordered list
// of actions under the connection's incoming size limits, or refused with the first error, which
// names the close code to send:
//
//   "reserved bits set" 1002           "masked server frame" 1002
//   "invalid length" 1002 (64-bit form holding 65535 or less, or its top bit set)
//   "non-minimal length" 1002 (16-bit form holding less than 126)
//   "invalid control frame" 1002 (opcode 8-15 without FIN or over 125 bytes)
//   "unknown opcode" 1002              "message interleaved with a fragment" 1002
//   "stray continuation" 1002          "message too big" 1009 (checked from the header, before
//                                                              the payload is buffered)
//   "text is not UTF-8" 1007 (the whole message)
//   "one-byte close payload" 1002      "invalid close code" 1002 (outside 1000-1003, 1007-1014,
//                                                                 3000-4999)
//   "close reason is not UTF-8" 1007
//
// On an error, the actions gathered in the same call are discarded.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace moltravine::net {

inline constexpr uint8_t kWsContinuation = 0, kWsText = 1, kWsBinary = 2, kWsClose = 8, kWsPing = 9, kWsPong = 10;

class MaskGenerator {
 public:
  explicit MaskGenerator(std::span<const uint8_t, 32> key);
  MaskGenerator(const MaskGenerator&) = delete;
  MaskGenerator& operator=(const MaskGenerator&) = delete;
  ~MaskGenerator();
  // The next four keystream bytes.
  std::array<uint8_t, 4> next_mask();

 private:
  std::array<uint8_t, 64> block_{};
  std::array<uint8_t, 32> key_{};
  size_t position_ = 64;
  uint32_t counter_ = 0;
};

// One final, masked frame of `opcode` carrying `payload`, in the shortest length form.
std::vector<uint8_t> encode_ws_frame(MaskGenerator& masks, uint8_t opcode, std::span<const uint8_t> payload);
// A close frame: the code, then the reason cut to at most 123 bytes on a character boundary.
std::vector<uint8_t> encode_close_frame(MaskGenerator& masks, uint16_t code, std::span<const uint8_t> reason);

struct FrameAction {
  enum class Kind : uint8_t { Deliver, PongReply, PongSeen, CloseReceived };
  Kind kind = Kind::Deliver;
  bool binary = false;            // Deliver
  std::vector<uint8_t> payload{};  // Deliver: the message; PongReply: the ping's payload
  std::optional<uint16_t> code{};  // CloseReceived
  std::string reason{};            // CloseReceived
};

struct FrameError {
  std::string_view text;
  uint16_t close_code = 1002;
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

struct ReceiveState {
  std::vector<uint8_t> buffer;  // bytes received and not yet parsed
  struct Message {
    bool binary = false;
    std::vector<uint8_t> payload;
  };
  std::optional<Message> in_progress;
  uint64_t max_text_in = 0;
  uint64_t max_binary_in = 0;
};

// Consumes every complete frame at the front of `state.buffer`.
std::expected<std::vector<FrameAction>, FrameError> parse_frames(ReceiveState& state);

}  // namespace moltravine::net
