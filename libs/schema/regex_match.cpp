// Pattern matching by simulating every thread of the program in step over the text.
//
// Two forms of the same simulation. The thread sets reached after each code point are cached as
// the states of a lazily built automaton, so that a long text costs one table lookup per byte
// once its states are known; a set depends only on the threads carried over from the previous
// position, so caching cannot change an answer. Programs with word-boundary tests (which look at
// both neighbours) and runs that would need too many states use the plain simulation, which
// keeps the thread list of each position. Both are linear in the text for a given program.
#include <algorithm>
#include <array>
#include <map>
#include <unordered_map>

#include "base/utf8.hpp"
#include "schema/regex.hpp"
#include "schema/internal/text.hpp"

namespace moltravine::schema {

namespace {

// States kept by one call before it falls back to the plain simulation.
constexpr size_t kMaxCachedStates = 1024;

bool is_word_char(uint32_t c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_line_terminator(uint32_t c) { return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029; }

bool consumes(const SchemaRegex& regex, const RegexInstruction& ins, uint32_t c) {
  switch (ins.op) {
    case RegexOp::Char: return ins.x == c;
    case RegexOp::AnyChar: return !is_line_terminator(c);
    case RegexOp::Class: return class_admits(regex.classes[ins.x], c);
    default: return false;
  }
}

// What the assertions see at a position.
struct Position {
  bool at_start = false;
  bool at_end = false;
  bool word_before = false;
  bool word_after = false;
};

// Adds threads with marks as generation stamps: bumping the generation clears every mark at
// once, so a position costs only the threads it holds, not the size of the program.
class ThreadAdder {
 public:
  explicit ThreadAdder(const SchemaRegex& regex) : program_(regex.instructions), stamps_(program_.size(), 0) {}

  void clear_marks() {
    if (++generation_ == 0) {
      // After 2^32 positions the stamps would repeat; start them afresh.
      std::fill(stamps_.begin(), stamps_.end(), 0);
      generation_ = 1;
    }
  }

  // Adds to `list` every consuming instruction (and Match) reachable from `start` without
  // consuming a code point. Returns true when Match was reached. Only the first way of a Split
  // is followed at once; the second waits on an explicit stack, so deep programs cannot
  // exhaust the call stack.
  bool add_regex_thread(std::vector<uint32_t>& list, uint32_t start, const Position& at) {
    bool matched = false;
    pending_.clear();
    pending_.push_back(start);
    while (!pending_.empty()) {
      uint32_t i = pending_.back();
      pending_.pop_back();
      for (;;) {
        if (stamps_[i] == generation_) break;
        stamps_[i] = generation_;
        const RegexInstruction& ins = program_[i];
        if (ins.op == RegexOp::Split) {
          pending_.push_back(ins.y);
          i = ins.x;
          continue;
        }
        if (ins.op == RegexOp::Jump) {
          i = ins.x;
          continue;
        }
        if (ins.op == RegexOp::AssertStart || ins.op == RegexOp::AssertEnd || ins.op == RegexOp::WordBoundary) {
          bool holds;
          if (ins.op == RegexOp::AssertStart) {
            holds = at.at_start;
          } else if (ins.op == RegexOp::AssertEnd) {
            holds = at.at_end;
          } else {
            holds = (at.word_before != at.word_after) == (ins.x != 0);
          }
          if (!holds) break;
          ++i;
          continue;
        }
        if (ins.op == RegexOp::Match) matched = true;
        list.push_back(i);
        break;
      }
    }
    return matched;
  }

 private:
  const std::vector<RegexInstruction>& program_;
  std::vector<uint32_t> stamps_;
  uint32_t generation_ = 1;
  std::vector<uint32_t> pending_;
};

Position position_in(const std::u32string& text, size_t p) {
  return {p == 0, p == text.size(), p > 0 && is_word_char(text[p - 1]), p < text.size() && is_word_char(text[p])};
}

// The plain simulation from position `p`, where the threads `seeds` are waiting to be added.
bool simulate(const SchemaRegex& regex, const std::u32string& text, size_t p, const std::vector<uint32_t>& seeds) {
  ThreadAdder threads(regex);
  std::vector<uint32_t> current;
  std::vector<uint32_t> next;
  current.reserve(regex.instructions.size());
  next.reserve(regex.instructions.size());
  bool matched = false;
  for (const uint32_t seed : seeds) matched = threads.add_regex_thread(current, seed, position_in(text, p)) || matched;
  if (matched) return true;
  for (;; ++p) {
    // The start thread shares the marks of the threads that reached p, so nothing enters twice.
    if (threads.add_regex_thread(current, 0, position_in(text, p))) return true;
    if (p == text.size()) return false;
    const uint32_t c = text[p];
    threads.clear_marks();
    next.clear();
    const Position after = position_in(text, p + 1);
    for (const uint32_t i : current) {
      // A Match reached after this code point answers yes at the next position anyway.
      if (consumes(regex, regex.instructions[i], c) && threads.add_regex_thread(next, i + 1, after)) return true;
    }
    std::swap(current, next);
  }
}

// The cached form, for programs without word-boundary tests. A state is the set of threads
// carried into a position (its seeds, sorted); its thread list is the closure of those seeds and
// the start thread at a position that is neither the start nor the end of the text.
class CachedSimulation {
 public:
  explicit CachedSimulation(const SchemaRegex& regex) : regex_(regex), threads_(regex) {}

  bool run(std::string_view text) {
    // Position 0 is the only one where `^` holds; it is simulated directly.
    std::vector<uint32_t> first;
    threads_.clear_marks();
    if (threads_.add_regex_thread(first, 0, {true, text.empty(), false, false})) return true;
    if (text.empty()) return false;
    size_t byte = 0;
    const uint32_t c0 = base::decode_utf8(text, byte);
    int32_t state = intern(step(first, c0));
    size_t p = 1;
    for (;;) {
      if (states_[state].match) return true;
      if (byte == text.size()) return matches_at_end(state);
      const auto b = static_cast<uint8_t>(text[byte]);
      uint32_t c = b;
      size_t after = byte;
      if (b < 0x80) {
        ++after;
        if (const int32_t known = states_[state].ascii[b]; known >= 0) {
          state = known;
          byte = after;
          ++p;
          continue;
        }
      } else {
        c = base::decode_utf8(text, after);
      }
      int32_t next = transition(state, c);
      if (next < 0) return simulate(regex_, decode_utf8(text), p, states_[state].seeds);
      state = next;
      byte = after;
      ++p;
    }
  }

 private:
  struct State {
    std::vector<uint32_t> seeds;
    std::vector<uint32_t> threads;
    bool match = false;
    std::array<int32_t, 128> ascii;
    std::unordered_map<uint32_t, int32_t> other;
  };

  std::vector<uint32_t> step(const std::vector<uint32_t>& threads, uint32_t c) const {
    std::vector<uint32_t> seeds;
    for (const uint32_t i : threads) {
      if (consumes(regex_, regex_.instructions[i], c)) seeds.push_back(i + 1);
    }
    std::sort(seeds.begin(), seeds.end());
    seeds.erase(std::unique(seeds.begin(), seeds.end()), seeds.end());
    return seeds;
  }

  bool close(const std::vector<uint32_t>& seeds, const Position& at, std::vector<uint32_t>& list) {
    threads_.clear_marks();
    bool matched = false;
    for (const uint32_t seed : seeds) matched = threads_.add_regex_thread(list, seed, at) || matched;
    return threads_.add_regex_thread(list, 0, at) || matched;
  }

  // The state of `seeds`, or -1 when the cache is full.
  int32_t intern(std::vector<uint32_t> seeds) {
    if (auto it = index_.find(seeds); it != index_.end()) return it->second;
    if (states_.size() >= kMaxCachedStates) return -1;
    State state;
    state.ascii.fill(-1);
    state.match = close(seeds, {}, state.threads);
    state.seeds = seeds;
    states_.push_back(std::move(state));
    const auto id = static_cast<int32_t>(states_.size() - 1);
    index_.emplace(std::move(seeds), id);
    return id;
  }

  int32_t transition(int32_t from, uint32_t c) {
    if (c >= 0x80) {
      if (auto it = states_[from].other.find(c); it != states_[from].other.end()) return it->second;
    }
    const int32_t to = intern(step(states_[from].threads, c));
    if (to < 0) return to;
    if (c < 0x80) {
      states_[from].ascii[c] = to;
    } else {
      states_[from].other.emplace(c, to);
    }
    return to;
  }

  bool matches_at_end(int32_t state) {
    std::vector<uint32_t> list;
    return close(states_[state].seeds, {false, true, false, false}, list);
  }

  const SchemaRegex& regex_;
  ThreadAdder threads_;
  std::vector<State> states_;
  std::map<std::vector<uint32_t>, int32_t> index_;
};

bool has_word_boundary(const SchemaRegex& regex) {
  return std::ranges::any_of(regex.instructions, [](const RegexInstruction& i) { return i.op == RegexOp::WordBoundary; });
}

}  // namespace

bool regex_match(const SchemaRegex& regex, std::string_view text) {
  if (has_word_boundary(regex)) return simulate(regex, decode_utf8(text), 0, {});
  CachedSimulation cached(regex);
  return cached.run(text);
}

}  // namespace moltravine::schema
