#include "core/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace moltravine::core {
namespace {

struct CountingWaker final : Wakeable {
  std::atomic<int> wakes{0};
  void wake() override { wakes.fetch_add(1); }
};

using Poll = CompletionPoll<std::string>::State;

TEST(Completion, SenderDroppedWithoutValueGivesNoValue) {
  auto [tx, rx] = make_completion<std::string>();
  auto w = std::make_shared<CountingWaker>();
  EXPECT_EQ(rx.poll(Waker(w)).state, Poll::Pending);
  std::thread worker([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  worker.join();
  EXPECT_EQ(w->wakes.load(), 1);
  EXPECT_EQ(rx.poll(Waker(w)).state, Poll::NoValue);
}

TEST(Completion, SendAfterReceiverGoneHandsTheValueBack) {
  auto [tx, rx] = make_completion<std::string>();
  { auto gone = std::move(rx); }
  auto back = tx.send("response");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "response");
}

TEST(Completion, KeepsOnlyTheLatestWakerAndWakesItOnce) {
  auto [tx, rx] = make_completion<std::string>();
  auto first = std::make_shared<CountingWaker>();
  auto second = std::make_shared<CountingWaker>();
  EXPECT_EQ(rx.poll(Waker(first)).state, Poll::Pending);
  EXPECT_EQ(rx.poll(Waker(second)).state, Poll::Pending);
  EXPECT_FALSE(tx.send("ok"));
  EXPECT_EQ(first->wakes.load(), 0);
  EXPECT_EQ(second->wakes.load(), 1);
  auto got = rx.poll(Waker(second));
  EXPECT_EQ(got.state, Poll::Value);
  EXPECT_EQ(got.value, std::optional<std::string>("ok"));
  EXPECT_EQ(second->wakes.load(), 1);
}

TEST(Completion, MisuseIsAnInternalFault) {
  auto [tx, rx] = make_completion<std::string>();
  EXPECT_FALSE(tx.send("a"));
  EXPECT_THROW(tx.send("b"), std::logic_error);
  auto w = std::make_shared<CountingWaker>();
  EXPECT_EQ(rx.poll(Waker(w)).state, Poll::Value);
  try {
    rx.poll(Waker(w));
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "completion receiver polled after completion");
  }
}

}  // namespace
}  // namespace moltravine::core
