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

TEST(ConnectionPolicy, RefusalTexts) {
  EXPECT_FALSE(check_outgoing_connection("", 0));
  EXPECT_FALSE(check_outgoing_connection("Example.COM", 443));

  restrict_connections_for_testing(std::pair<std::string, uint16_t>{"API.example", 8443}, false);
  EXPECT_FALSE(check_outgoing_connection("api.EXAMPLE", 8443));
  auto other_port = check_outgoing_connection("api.example", 443);
  ASSERT_TRUE(other_port);
  EXPECT_EQ(refusal_message(*other_port),
            "outgoing connection to api.example:443 refused: this container may connect only to MOLTRAVINE_API_BASE "
            "(api.example:8443)");
  auto v6 = check_outgoing_connection("::1", 443);
  ASSERT_TRUE(v6);
  EXPECT_EQ(refusal_message(*v6).substr(0, 32), "outgoing connection to [::1]:443");

  restrict_connections_for_testing(std::nullopt, true);
  auto none = check_outgoing_connection("Host", 80);
  ASSERT_TRUE(none);
  EXPECT_EQ(refusal_message(*none),
            "outgoing connection to host:80 refused: this container has no MOLTRAVINE_API_BASE and may open no outgoing "
            "connections");
  restrict_connections_for_testing(std::nullopt, false);
  EXPECT_FALSE(check_outgoing_connection("anything", 1));
}

TEST(ConnectionPolicy, DisplayHostPort) {
  EXPECT_EQ(display_host_port("::1", 443), "[::1]:443");
  EXPECT_EQ(display_host_port("localhost", 80), "localhost:80");
}

}  // namespace
}  // namespace moltravine::core
