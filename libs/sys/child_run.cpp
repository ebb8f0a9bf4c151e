// Running a child to its end: the pipes drained on threads of their own into bounded tails, the
// child polled, its group ended on cancellation.

#include <algorithm>
#include <cstdint>
#include <thread>

#include "base/utf8.hpp"
#include "sys/child_process.hpp"

namespace moltravine::sys {

namespace {

using Clock = std::chrono::steady_clock;

// Reads one pipe until its end, or until `stop_at` (set once the child has ended) has passed.
class PipeDrain {
 public:
  PipeDrain(PipeReader pipe, const std::atomic<int64_t>& stop_at, size_t max_bytes)
      : pipe_(std::move(pipe)), stop_at_(stop_at), tail_(max_bytes), thread_([this] { run(); }) {}
  ~PipeDrain() {
    if (thread_.joinable()) thread_.join();
  }
  PipeText text() {
    if (thread_.joinable()) thread_.join();
    return tail_.text();
  }

 private:
  void run() {
    std::string piece;
    for (;;) {
      const int64_t stop = stop_at_.load();
      if (stop != 0 && Clock::now().time_since_epoch().count() >= stop) break;
      piece.clear();
      if (!pipe_.read_some(piece, std::chrono::milliseconds(20))) break;
      tail_.append(piece);
    }
    pipe_ = PipeReader();
  }

  PipeReader pipe_;
  const std::atomic<int64_t>& stop_at_;
  PipeTail tail_;
  std::thread thread_;
};

}  // namespace

uint64_t PipeTail::kept_from() const { return std::max(line_starts_.front(), total_ - std::min<uint64_t>(total_, max_bytes_)); }

void PipeTail::append(std::string_view bytes) {
  const uint64_t held_from = total_ - held_.size();
  for (size_t at = 0;;) {
    const size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) break;
    line_starts_.push_back(total_ + lf + 1);
    if (line_starts_.size() > kOutputTailLines + 1) line_starts_.pop_front();
    at = lf + 1;
  }
  total_ += bytes.size();
  const uint64_t from = kept_from();
  const uint64_t kept = total_ - from;
  const uint64_t most = std::max<uint64_t>(kHeldFloor, 2 * kept);
  if (held_.size() + bytes.size() <= most) {
    held_.append(bytes);
    return;
  }
  // Dropping only once twice what is kept is held moves fewer bytes than it drops, so each byte
  // is moved a bounded number of times. A buffer left large by lines that have since gone is let
  // go of, so that what is held afterwards bounds the memory too.
  const uint64_t piece_from = total_ - bytes.size();
  std::string_view old_kept, new_kept = bytes;
  if (from < piece_from) {
    old_kept = std::string_view(held_).substr(static_cast<size_t>(from - held_from));
  } else {
    new_kept = bytes.substr(static_cast<size_t>(from - piece_from));
  }
  if (held_.capacity() > 2 * most) {
    std::string fresh;
    fresh.reserve(static_cast<size_t>(kept));
    fresh.append(old_kept);
    fresh.append(new_kept);
    held_ = std::move(fresh);
  } else {
    held_.erase(0, held_.size() - old_kept.size());
    held_.append(new_kept);
  }
}

PipeText PipeTail::text() const {
  const uint64_t held_from = total_ - held_.size();
  uint64_t from = kept_from();
  if (from > line_starts_.front()) {
    // A character's continuation bytes (three at most) go with the part that was cut.
    for (int skipped = 0; skipped < 3 && from < total_ && base::is_utf8_continuation(held_[from - held_from]);
         ++skipped) {
      ++from;
    }
  }
  return {from, base::lossy_utf8(std::string_view(held_).substr(from - held_from))};
}

namespace {

// One line of a pipe's text: `size` bytes from `at`, and `end`, where its LF is (or the text
// ends); the two differ by the CR dropped before the LF.
struct TextLine {
  const PipeText* pipe;
  size_t at, size, end;
};

// The lines of `pipe`'s text. An LF follows standard output's text when it is joined to standard
// error's, so its rest is a line even when empty, and loses a CR at its end like any other.
void split_lines(const PipeText& pipe, bool lf_follows, std::vector<TextLine>& lines) {
  const std::string_view text = pipe.text;
  for (size_t at = 0;;) {
    size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) {
      if (!lf_follows) {
        if (at < text.size()) lines.push_back({&pipe, at, text.size() - at, text.size()});
        return;
      }
      lf = text.size();
    }
    const size_t size = lf > at && text[lf - 1] == '\r' ? lf - 1 - at : lf - at;
    lines.push_back({&pipe, at, size, lf});
    if (lf == text.size()) return;
    at = lf + 1;
  }
}

std::string cut_mark(uint64_t cut) {
  // Built by appending: g++ 12 at -O3 reports a chain of string additions here as overlapping
  // copies (-Wrestrict), a false alarm of its own.
  std::string mark = "[";
  mark.append(std::to_string(cut));
  mark.append(cut == 1 ? " byte cut]" : " bytes cut]");
  return mark;
}

}  // namespace

std::string output_tail(const PipeText& output, const PipeText& error, const OutputRoom& room) {
  std::vector<TextLine> lines;
  split_lines(output, true, lines);
  split_lines(error, false, lines);
  const size_t first = lines.size() > kOutputTailLines ? lines.size() - kOutputTailLines : 0;
  const auto weight = [&](std::string_view text) {
    uint64_t sum = 0;
    for (char c : text) sum += room.weight[static_cast<unsigned char>(c)];
    return sum;
  };
  const auto text_of = [](const TextLine& line) { return std::string_view(line.pipe->text).substr(line.at, line.size); };
  const uint64_t lf_weight = room.weight['\n'];

  uint64_t rest = 0;
  for (size_t i = first; i < lines.size(); ++i) rest += weight(text_of(lines[i])) + (i > first ? lf_weight : 0);
  size_t line = first;
  size_t pos = 0;  // in the line's text
  std::string out;
  if (rest > room.bytes) {
    // The mark of the largest count either pipe could give is kept room for.
    const uint64_t most = std::max(output.before + output.text.size(), error.before + error.text.size());
    const uint64_t mark_weight = weight(cut_mark(most));
    while (line < lines.size() && rest + mark_weight > room.bytes) {
      const std::string_view text = text_of(lines[line]);
      if (pos < text.size()) {
        const size_t length = std::min(base::utf8_sequence_length(text[pos]), text.size() - pos);
        rest -= weight(text.substr(pos, length));
        pos += length;
      } else {
        if (line + 1 < lines.size()) rest -= lf_weight;
        ++line;
        pos = 0;
      }
    }
    const TextLine& at = lines[std::min(line, lines.size() - 1)];
    const size_t offset = line < lines.size() && pos < at.size ? at.at + pos : at.end;
    out = cut_mark(at.pipe->before + offset);
  }
  for (size_t i = line; i < lines.size(); ++i) {
    if (i > line) out += '\n';
    out.append(text_of(lines[i]).substr(i == line ? pos : 0));
  }
  return out;
}

std::expected<ChildRun, std::string> run_child(const ChildSpec& spec, const std::atomic<bool>* cancel,
                                              const OutputRooms& rooms) {
  auto child = start_child(spec);
  if (!child) return std::unexpected(std::move(child.error()));

  // A pipe whose last lines pass this bound takes up more than the room even so (every byte
  // weighs at least one, but for the CR before each of the 80 LFs and a split character's
  // continuation bytes), so the one cut that counts is made when the pipes are joined.
  const size_t max_bytes = static_cast<size_t>(std::min<uint64_t>(std::max(rooms.passed.bytes, rooms.failed.bytes), SIZE_MAX / 4) + kOutputTailLines + 4);
  std::atomic<int64_t> stop_at{0};
  PipeDrain output(std::move(child->output), stop_at, max_bytes);
  PipeDrain error(std::move(child->error), stop_at, max_bytes);

  ChildRun run;
  for (;;) {
    auto ended = child->try_wait();
    if (!ended) {
      // The readers are stopped rather than left behind: they borrow this frame.
      stop_at.store(Clock::now().time_since_epoch().count());
      child->finish();
      return std::unexpected(std::move(ended.error()));
    }
    if (*ended) {
      run.passed = **ended == 0;
      break;
    }
    if (cancel && cancel->load()) {
      child->terminate_group(kChildTerminateGrace);
      run.passed = false;
      break;
    }
    std::this_thread::sleep_for(kChildPollInterval);
  }
  stop_at.store((Clock::now() + kChildDrainAfterExit).time_since_epoch().count());
  const PipeText output_text = output.text();
  const PipeText error_text = error.text();
  child->finish();
  run.output = output_tail(output_text, error_text, run.passed ? rooms.passed : rooms.failed);
  return run;
}

}  // namespace moltravine::sys
