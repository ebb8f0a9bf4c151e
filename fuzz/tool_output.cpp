// The tail kept of a tool child's output, on any bytes the child may write, repeated up to 256
// times so that the byte bound is reached. Fed in pieces of any size, the tail is the same as fed
// whole and holds at most twice the bound plus a piece. Its text is the end of the whole output
// decoded in one piece: the last 80 lines and the unfinished one when they fit the bound, and
// otherwise a cut mark naming the bytes before the last bound's worth (less a split character).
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

  sys::PipeTail pieces, whole;
  for (size_t at = 0; at < output.size(); at += piece) {
    pieces.append(std::string_view(output).substr(at, piece));
    FUZZ_CHECK(pieces.held_bytes() <= 2 * sys::kOutputTailBytes + piece);
  }
  whole.append(output);
  const std::string text = pieces.text();
  FUZZ_CHECK(text == whole.text());
  FUZZ_CHECK(base::is_utf8(text));

  // The kept lines start after the 81st line feed from the end.
  size_t from = 0;
  for (size_t at = output.size(), seen = 0; at > 0; --at) {
    if (output[at - 1] == '\n' && ++seen == sys::kOutputTailLines + 1) {
      from = at;
      break;
    }
  }
  std::string_view body = text;
  if (output.size() - from > sys::kOutputTailBytes) {
    const size_t space = body.find(' ');
    const size_t close = body.find(']');
    FUZZ_CHECK(body.starts_with('[') && space < close && close != std::string_view::npos);
    const uint64_t before = std::stoull(std::string(body.substr(1, space - 1)));
    FUZZ_CHECK(before >= output.size() - sys::kOutputTailBytes && before <= output.size() - sys::kOutputTailBytes + 3);
    FUZZ_CHECK(body.substr(space, close + 1 - space) == (before == 1 ? " byte cut]" : " bytes cut]"));
    body.remove_prefix(close + 1);
    FUZZ_CHECK(body == base::lossy_utf8(std::string_view(output).substr(before)));
  } else {
    FUZZ_CHECK(body == base::lossy_utf8(std::string_view(output).substr(from)));
  }
  FUZZ_CHECK(base::lossy_utf8(output).ends_with(body));
  return 0;
}
