#include "sys/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

namespace moltravine::sys {
namespace {

// Waits for a number of detached bodies to report.
struct Done {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return count >= n; });
  }
};

constexpr size_t kStack = 256u << 10;

#if !defined(_WIN32)
// The reuse of fixed stacks is this system's: Windows keeps no such cost to avoid.
TEST(SpawnDetachedThread, ThreadsStartedOneAfterAnotherReuseOneStack) {
  Done done;
  std::set<uintptr_t> frames;
  for (int i = 0; i < 20; ++i) {
    uintptr_t frame = 0;
    ASSERT_TRUE(spawn_detached_thread("moltravine-test", kStack, [&] {
      volatile char local = 0;
      frame = reinterpret_cast<uintptr_t>(&local);
      done.add();
    }));
    done.wait_for(i + 1);
    frames.insert(frame);
  }
  // The first start maps a stack; a later one finds an earlier thread ended and runs on its stack
  // again, at the same depth. A thread that has signalled but not yet ended when the next starts
  // makes that one map a stack of its own, so a loaded machine sees a few.
  EXPECT_LE(frames.size(), 8u);
}
#endif

TEST(SpawnDetachedThread, FixedStacksHoldTheirBytesAndRunConcurrently) {
  // Many threads alive at once, each filling most of its stack and checking it back: no two
  // share a stack, and the whole requested size is usable.
  constexpr int kThreads = 24;
  Done done;
  std::atomic<int> intact{0};
  std::mutex gate;
  std::unique_lock hold(gate);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(spawn_detached_thread("moltravine-test", kStack, [&, i] {
      char block[kStack * 3 / 4];
      std::memset(block, i, sizeof block);
      { std::lock_guard wait(gate); }  // every thread holds its block at the same time
      asm volatile("" : : "r"(block) : "memory");  // the block is read back from memory
      bool same = true;
      for (char c : block) same = same && c == static_cast<char>(i);
      if (same) intact.fetch_add(1);
      done.add();
    }));
  }
  hold.unlock();
  done.wait_for(kThreads);
  EXPECT_EQ(intact.load(), kThreads);
  // Starts after a burst join the finished threads and keep working.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(spawn_detached_thread("moltravine-test", kStack, [&] { done.add(); }));
  done.wait_for(kThreads + 10);
}

}  // namespace
}  // namespace moltravine::sys
