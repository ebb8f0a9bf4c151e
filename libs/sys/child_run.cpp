// Running a child to its end: the pipes drained on threads of their own into bounded tails, the
// child polled, its group ended on cancellation.

#include <thread>

#include "base/utf8.hpp"
#include "sys/child_process.hpp"

namespace moltravine::sys {

namespace {

using Clock = std::chrono::steady_clock;

// Reads one pipe until its end, or until `stop_at` (set once the child has ended) has passed.
class PipeDrain {
 public:
  PipeDrain(PipeReader pipe, const std::atomic<int64_t>& stop_at)
      : pipe_(std::move(pipe)), stop_at_(stop_at), thread_([this] { run(); }) {}
  ~PipeDrain() {
    if (thread_.joinable()) thread_.join();
  }
  std::string text() {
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

void PipeTail::append(std::string_view bytes) {
  for (size_t at = 0;;) {
    const size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) break;
    line_starts_.push_back(total_ + lf + 1);
    if (line_starts_.size() > kOutputTailLines + 1) line_starts_.pop_front();
    at = lf + 1;
  }
  total_ += bytes.size();
  held_.append(bytes);
  // Dropping only once twice the bound is held moves each byte at most once.
  if (held_.size() > 2 * kOutputTailBytes) held_.erase(0, held_.size() - kOutputTailBytes);
}

std::string PipeTail::text() const {
  const uint64_t held_from = total_ - held_.size();
  uint64_t from = line_starts_.front();
  if (total_ - from <= kOutputTailBytes) return base::lossy_utf8(std::string_view(held_).substr(from - held_from));
  from = total_ - kOutputTailBytes;
  // A character's continuation bytes (three at most) go with the part that was cut.
  for (int skipped = 0; skipped < 3 && from < total_ && base::is_utf8_continuation(held_[from - held_from]);
       ++skipped) {
    ++from;
  }
  // Built by appending: g++ 12 at -O3 reports a chain of string additions here as overlapping
  // copies (-Wrestrict), a false alarm of its own.
  std::string text = "[";
  text.append(std::to_string(from));
  text.append(from == 1 ? " byte cut]" : " bytes cut]");
  text.append(base::lossy_utf8(std::string_view(held_).substr(from - held_from)));
  return text;
}

std::string output_tail(std::string_view output, std::string_view error) {
  std::string joined;
  joined.reserve(output.size() + 1 + error.size());
  joined.append(output);
  joined += '\n';
  joined.append(error);
  std::vector<std::string_view> lines;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(lf + 1);
  }
  const size_t first = lines.size() > kOutputTailLines ? lines.size() - kOutputTailLines : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

std::expected<ChildRun, std::string> run_child(const ChildSpec& spec, const std::atomic<bool>* cancel) {
  auto child = start_child(spec);
  if (!child) return std::unexpected(std::move(child.error()));

  std::atomic<int64_t> stop_at{0};
  PipeDrain output(std::move(child->output), stop_at);
  PipeDrain error(std::move(child->error), stop_at);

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
  std::string output_text = output.text();
  std::string error_text = error.text();
  child->finish();
  run.output = output_tail(output_text, error_text);
  return run;
}

}  // namespace moltravine::sys
