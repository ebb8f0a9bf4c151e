// The WebSocket server-frame parser on any bytes, under small incoming limits picked by the
// first input byte. Fed whole or in pieces, it must reach the same first error, and without an
// error the same messages; no message passes its limit, and every text message is UTF-8.
#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "json/json.hpp"
#include "net/internal/ws_frames.hpp"

using namespace moltravine;

namespace {

struct Run {
  std::string actions;
  std::string error;
};

Run parse_in_pieces(std::span<const uint8_t> bytes, size_t step, uint64_t limit) {
  net::ReceiveState state;
  state.max_text_in = state.max_binary_in = limit;
  Run run;
  for (size_t pos = 0; pos < bytes.size(); pos += step) {
    auto piece = bytes.subspan(pos, std::min(step, bytes.size() - pos));
    state.buffer.insert(state.buffer.end(), piece.begin(), piece.end());
    auto actions = net::parse_frames(state);
    if (!actions) {
      run.error = std::string(actions.error().text) + std::to_string(actions.error().close_code);
      return run;
    }
    for (const auto& a : *actions) {
      if (a.kind == net::FrameAction::Kind::Deliver) {
        FUZZ_CHECK(a.payload.size() <= limit);
        std::string_view text(reinterpret_cast<const char*>(a.payload.data()), a.payload.size());
        FUZZ_CHECK(a.binary || base::valid_utf8_prefix(text) == text.size());
      }
      run.actions += std::to_string(static_cast<int>(a.kind)) + ":" + std::string(a.payload.begin(), a.payload.end()) + ":" +
                     (a.code ? std::to_string(*a.code) : "-") + ":" + a.reason + ";";
    }
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const uint64_t limit = uint64_t{in.byte()} * 8;
  const size_t step = static_cast<size_t>(in.byte() % 16) + 1;
  auto bytes = in.rest();
  Run whole = parse_in_pieces(bytes, bytes.size() + 1, limit);
  Run pieces = parse_in_pieces(bytes, step, limit);
  FUZZ_CHECK(whole.error == pieces.error);
  if (whole.error.empty()) FUZZ_CHECK(whole.actions == pieces.actions);
  return 0;
}
