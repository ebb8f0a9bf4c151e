// The tail kept of a tool child's output, on any bytes the child may write, repeated up to 256
// times so that the byte bound is reached. Fed in pieces of any size, the tail is the same as fed
// whole and holds at most twice what its last 80 lines and the unfinished one take up (or the
// bound, when less), or its floor when more. Its text is the end of the whole output decoded in
// one piece: the last 80 lines and the unfinished one when they fit the bound, and otherwise the
// last bound's worth (less a split character), with the count of the bytes before. Joined with
// another pipe's text into a room too small for both, it is cut to fit.
#include <algorithm>
#include <deque>
#include <string>

#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "sys/child_process.hpp"

using namespace moltravine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::InputSplitter in(data, size);
  const size_t piece = 1 + (size_t{in.byte()} << 8 | in.byte());
  const size_t repeats = 1 + in.byte();
  const std::string_view unit = in.rest_text();
  std::string output;
  for (size_t i = 0; i < repeats; ++i) output.append(unit);

  constexpr size_t kBound = 65536;
  sys::PipeTail pieces(kBound), whole(kBound);
  std::deque<size_t> starts{0};  // of the last 81 lines so far
  for (size_t at = 0; at < output.size(); at += piece) {
    const std::string_view part = std::string_view(output).substr(at, piece);
    pieces.append(part);
    for (size_t i = 0; i < part.size(); ++i) {
      if (part[i] != '\n') continue;
      starts.push_back(at + i + 1);
      if (starts.size() > sys::kOutputTailLines + 1) starts.pop_front();
    }
    const size_t needed = std::min(at + part.size() - starts.front(), kBound);
    FUZZ_CHECK(pieces.held_bytes() <= std::max(sys::PipeTail::kHeldFloor, 2 * needed));
  }
  whole.append(output);
  const sys::PipeText text = pieces.text();
  const sys::PipeText text_whole = whole.text();
  FUZZ_CHECK(text.before == text_whole.before && text.text == text_whole.text);
  FUZZ_CHECK(base::is_utf8(text.text));

  // The kept lines start after the 81st line feed from the end.
  size_t from = 0;
  for (size_t at = output.size(), seen = 0; at > 0; --at) {
    if (output[at - 1] == '\n' && ++seen == sys::kOutputTailLines + 1) {
      from = at;
      break;
    }
  }
  if (output.size() - from > kBound) {
    FUZZ_CHECK(text.before >= output.size() - kBound && text.before <= output.size() - kBound + 3);
  } else {
    FUZZ_CHECK(text.before == from);
  }
  FUZZ_CHECK(text.text == base::lossy_utf8(std::string_view(output).substr(text.before)));
  FUZZ_CHECK(base::lossy_utf8(output).ends_with(text.text));

  // Joined with itself as standard error in a room for about half of it (and for any mark): what
  // comes back fits, whole characters only.
  sys::OutputRoom room;
  room.weight.fill(1);
  room.weight['\n'] = 2;
  room.weight['"'] = 2;
  room.bytes = 32 + text.text.size() / 2;
  const std::string joined = sys::output_tail(text, text_whole, room);
  uint64_t taken = 0;
  for (char c : joined) taken += room.weight[static_cast<unsigned char>(c)];
  FUZZ_CHECK(taken <= room.bytes);
  FUZZ_CHECK(base::is_utf8(joined));
  return 0;
}
