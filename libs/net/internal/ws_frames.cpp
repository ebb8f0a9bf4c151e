/*
 * Encodes masked client frames and parses server frames for a WebSocket client. Each outgoing
 * frame takes its four-byte mask from MaskGenerator, which cuts each ChaCha20 keystream block into
 * sixteen masks, and the payload is XORed in place after the header. parse_frames walks
 * state.buffer from the front, validates each header in read_header before the payload is
 * complete, turns control frames into actions, and gathers data fragments in state.in_progress
 * until FIN.
 */
#include "net/internal/ws_frames.hpp"

#include <algorithm>
#include <cstring>

#include "base/bytes.hpp"
#include "base/endian.hpp"
#include "base/utf8.hpp"
#include "crypto/aead.hpp"
#include "crypto/secret.hpp"
#include "net/internal/text.hpp"

namespace moltravine::net {

namespace {

using base::as_text;

// XORs `bytes` with the repeated `mask`, eight bytes at a time where it can: a piece of an upload
// is half a megabyte.
void apply_mask(std::span<uint8_t> bytes, const std::array<uint8_t, 4>& mask) {
  // The mask repeated twice fills one word; as the word loop steps by eight, each word starts at
  // mask phase 0, and the tail keeps the phase with i & 3.
  uint8_t eight[8];
  for (size_t i = 0; i < 8; ++i) eight[i] = mask[i & 3];
  uint64_t word_mask;
  std::memcpy(&word_mask, eight, 8);
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    word ^= word_mask;
    std::memcpy(bytes.data() + i, &word, 8);
  }
  for (; i < bytes.size(); ++i) bytes[i] ^= mask[i & 3];
}

}  // namespace

MaskGenerator::MaskGenerator(std::span<const uint8_t, 32> key) { std::copy(key.begin(), key.end(), key_.begin()); }

MaskGenerator::~MaskGenerator() {
  crypto::wipe_secret(key_.data(), key_.size());
  crypto::wipe_secret(block_.data(), block_.size());
}

std::array<uint8_t, 4> MaskGenerator::next_mask() {
  // position_ starts at 64, so the first call makes block 0; each block yields 16 masks before the
  // counter moves on, and the nonce stays zero.
  if (position_ == 64) {
    static constexpr std::array<uint8_t, 12> kZeroNonce{};
    block_ = crypto::chacha20_block(key_, counter_, kZeroNonce);
    ++counter_;
    position_ = 0;
  }
  std::array<uint8_t, 4> mask;
  std::copy_n(block_.begin() + static_cast<ptrdiff_t>(position_), 4, mask.begin());
  position_ += 4;
  return mask;
}

std::vector<uint8_t> encode_ws_frame(MaskGenerator& masks, uint8_t opcode, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  // Fourteen bytes cover the longest header: two bytes, an eight-byte length and the mask.
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<uint8_t>(0x80 | opcode));
  uint64_t n = payload.size();
  // The second byte carries the mask bit 0x80 with the length or a marker: 300 bytes give 0xFE
  // (126) then 0x01 0x2C; 70000 bytes give 0xFF (127) then eight length bytes.
  if (n <= 125) {
    out.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 65535) {
    out.push_back(0xFE);
    base::append_be16(out, static_cast<uint16_t>(n));
  } else {
    out.push_back(0xFF);
    base::append_be64(out, n);
  }
  auto mask = masks.next_mask();
  out.insert(out.end(), mask.begin(), mask.end());
  out.insert(out.end(), payload.begin(), payload.end());
  // Only the copied payload at the end of out is masked; the caller's bytes stay unchanged.
  apply_mask(std::span(out).subspan(out.size() - payload.size()), mask);
  return out;
}

std::vector<uint8_t> encode_close_frame(MaskGenerator& masks, uint16_t code, std::span<const uint8_t> reason) {
  // A close frame's payload is at most 125 bytes: the code and 123 of the reason.
  const std::string_view kept = base::utf8_prefix_bytes(as_text(reason), 123);
  std::vector<uint8_t> payload;
  base::append_be16(payload, code);
  payload.insert(payload.end(), reason.begin(), reason.begin() + static_cast<ptrdiff_t>(kept.size()));
  return encode_ws_frame(masks, kWsClose, payload);
}

namespace {

bool valid_close_code(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bool is_utf8(std::span<const uint8_t> bytes) { return base::is_utf8(as_text(bytes)); }

constexpr FrameError kReservedBits{"reserved bits set", 1002};
constexpr FrameError kMasked{"masked server frame", 1002};
constexpr FrameError kInvalidLength{"invalid length", 1002};
constexpr FrameError kNonMinimal{"non-minimal length", 1002};
constexpr FrameError kBadControl{"invalid control frame", 1002};
constexpr FrameError kUnknownOpcode{"unknown opcode", 1002};
constexpr FrameError kInterleaved{"message interleaved with a fragment", 1002};
constexpr FrameError kStray{"stray continuation", 1002};
constexpr FrameError kTooBig{"message too big", 1009};
constexpr FrameError kTextNotUtf8{"text is not UTF-8", 1007};
constexpr FrameError kOneByteClose{"one-byte close payload", 1002};
constexpr FrameError kBadCloseCode{"invalid close code", 1002};
constexpr FrameError kReasonNotUtf8{"close reason is not UTF-8", 1007};

struct Header {
  uint8_t opcode;
  bool fin;
  size_t header_bytes;
  uint64_t length;
};

// The header at `pos`, nothing while incomplete, or its error.
std::expected<std::optional<Header>, FrameError> read_header(const ReceiveState& state, size_t pos) {
  const auto& b = state.buffer;
  size_t available = b.size() - pos;
  if (available < 2) return std::nullopt;
  uint8_t b0 = b[pos], b1 = b[pos + 1];
  if (b0 & 0x70) return std::unexpected(kReservedBits);
  if (b1 & 0x80) return std::unexpected(kMasked);
  Header h{static_cast<uint8_t>(b0 & 0x0F), (b0 & 0x80) != 0, 2, static_cast<uint64_t>(b1 & 0x7F)};
  if (h.length == 127) {
    if (available < 10) return std::nullopt;
    const uint64_t n = base::load_be64(&b[pos + 2]);
    // The 64-bit form must not hold what a shorter form could, and its top bit must be clear; 500
    // in this form is refused.
    if (n <= 65535 || (n >> 63)) return std::unexpected(kInvalidLength);
    h.length = n;
    h.header_bytes = 10;
  } else if (h.length == 126) {
    if (available < 4) return std::nullopt;
    const uint64_t n = base::load_be16(&b[pos + 2]);
    if (n < 126) return std::unexpected(kNonMinimal);
    h.length = n;
    h.header_bytes = 4;
  }
  // FIN and size are checked before the opcode itself, so opcode 11 without FIN reports an invalid
  // control frame.
  if (h.opcode >= 8) {
    if (!h.fin || h.length > 125) return std::unexpected(kBadControl);
    if (h.opcode > 10) return std::unexpected(kUnknownOpcode);
  } else if (h.opcode == kWsText || h.opcode == kWsBinary) {
    if (state.in_progress) return std::unexpected(kInterleaved);
  } else if (h.opcode != kWsContinuation) {
    return std::unexpected(kUnknownOpcode);
  } else if (!state.in_progress) {
    return std::unexpected(kStray);
  }
  if (h.opcode < 8) {
    bool binary = h.opcode == kWsContinuation ? state.in_progress->binary : h.opcode == kWsBinary;
    uint64_t gathered = h.opcode == kWsContinuation ? state.in_progress->payload.size() : 0;
    uint64_t limit = binary ? state.max_binary_in : state.max_text_in;
    // The limit follows the message's type, taken from the first fragment for continuations.
    // Checking length first keeps limit - length from wrapping: with limit 100, 60 gathered and 50
    // more, 60 > 50 refuses it.
    if (h.length > limit || gathered > limit - h.length) return std::unexpected(kTooBig);
  }
  return h;
}

std::expected<FrameAction, FrameError> close_action(std::span<const uint8_t> payload) {
  FrameAction action{.kind = FrameAction::Kind::CloseReceived};
  if (payload.empty()) return action;
  if (payload.size() == 1) return std::unexpected(kOneByteClose);
  uint16_t code = base::load_be16(payload.data());
  if (!valid_close_code(code)) return std::unexpected(kBadCloseCode);
  auto reason = payload.subspan(2);
  if (!is_utf8(reason)) return std::unexpected(kReasonNotUtf8);
  action.code = code;
  action.reason.assign(reason.begin(), reason.end());
  return action;
}

}  // namespace

std::expected<std::vector<FrameAction>, FrameError> parse_frames(ReceiveState& state) {
  std::vector<FrameAction> actions;
  size_t pos = 0;
  for (;;) {
    auto header = read_header(state, pos);
    if (!header) return std::unexpected(header.error());
    if (!*header) break;
    const Header& h = **header;
    // An incomplete payload stops the walk, and the header is read again on the next call; the
    // subtraction cannot wrap, since read_header saw the whole header.
    if (state.buffer.size() - pos - h.header_bytes < h.length) break;
    auto payload = std::span<const uint8_t>(state.buffer).subspan(pos + h.header_bytes, static_cast<size_t>(h.length));
    pos += h.header_bytes + static_cast<size_t>(h.length);
    if (h.opcode == kWsClose) {
      auto close = close_action(payload);
      if (!close) return std::unexpected(close.error());
      actions.push_back(std::move(*close));
    } else if (h.opcode == kWsPing) {
      actions.push_back(FrameAction{.kind = FrameAction::Kind::PongReply, .payload = {payload.begin(), payload.end()}});
    } else if (h.opcode == kWsPong) {
      actions.push_back(FrameAction{.kind = FrameAction::Kind::PongSeen});
    } else {
      if (!state.in_progress) state.in_progress = ReceiveState::Message{h.opcode == kWsBinary, {}};
      auto& message = state.in_progress->payload;
      message.insert(message.end(), payload.begin(), payload.end());
      // A non-final fragment only adds to the message; control frames arriving between fragments
      // are handled in order.
      if (!h.fin) continue;
      ReceiveState::Message done = std::move(*state.in_progress);
      state.in_progress.reset();
      // UTF-8 is checked on the whole message, since one character may be split across fragments.
      if (!done.binary && !is_utf8(done.payload)) return std::unexpected(kTextNotUtf8);
      actions.push_back(FrameAction{.kind = FrameAction::Kind::Deliver, .binary = done.binary, .payload = std::move(done.payload)});
    }
  }
  // Consumed frames leave the buffer only here; an error returns earlier and leaves the buffer as
  // it was.
  state.buffer.erase(state.buffer.begin(), state.buffer.begin() + static_cast<ptrdiff_t>(pos));
  return actions;
}

}  // namespace moltravine::net
