#include "core/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace moltravine::core {
namespace {

struct CountingWaker final : Wakeable {
  std::atomic<int> wakes{0};
  void wake() override { wakes.fetch_add(1); }
};

TEST(CancelWait, RepollReplacesWakerWithoutSecondEntry) {
  auto token = new_cancellation_token();
  auto first = std::make_shared<CountingWaker>();
  auto second = std::make_shared<CountingWaker>();
  auto wait = token.wait_cancelled();
  EXPECT_FALSE(wait.poll(Waker(first)));
  EXPECT_FALSE(wait.poll(Waker(second)));
  EXPECT_EQ(token.waiter_entries(), 1u);
  token.cancel();
  EXPECT_EQ(first->wakes.load(), 0);
  EXPECT_EQ(second->wakes.load(), 1);
  EXPECT_EQ(wait.poll(Waker(second)), std::optional<bool>(true));
}

TEST(CancelWait, DroppedWaitIsPrunedByTheNextRegistration) {
  auto token = new_cancellation_token();
  auto w = std::make_shared<CountingWaker>();
  {
    auto gone = token.wait_cancelled();
    EXPECT_FALSE(gone.poll(Waker(w)));
  }
  EXPECT_EQ(token.waiter_entries(), 1u);
  auto next = token.wait_cancelled();
  EXPECT_FALSE(next.poll(Waker(w)));
  EXPECT_EQ(token.waiter_entries(), 1u);
}

TEST(CancelWait, CancelledFromAnotherThreadEndsABlockedWait) {
  auto token = new_cancellation_token();
  auto wait = token.wait_cancelled();
  std::thread t([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.cancel();
  });
  EXPECT_TRUE(block_on(wait));
  t.join();
  EXPECT_TRUE(token.is_cancelled());
}

}  // namespace
}  // namespace moltravine::core
