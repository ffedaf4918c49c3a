#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "CorvantisCore/Core/LimitedDispatchQueue.hpp"
#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"

namespace corvantis {
namespace {

using namespace std::chrono_literals;

// Items that stay "running" until released, so that the queue's slots stay taken.
struct HeldItems {
  platform::DispatchSemaphore release{0};
  platform::DispatchSemaphore finished{0};
  std::atomic<int> ran{0};

  std::function<void()> item() {
    return [this] {
      ++ran;
      release.wait();
      finished.signal();
    };
  }
  void releaseAndWait(int count) {
    for (int i = 0; i < count; ++i) release.signal();
    for (int i = 0; i < count; ++i) ASSERT_TRUE(finished.wait(5s));
  }
};

struct SizeCase {
  long maxQueueSize;
  int accepted;
};

TEST(LimitedDispatchQueue, DropsWorkBeyondItsSize) {
  const std::vector<SizeCase> cases = {{1, 1}, {2, 2}, {3, 3}, {0, 2}, {-4, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxQueueSize);
    LimitedDispatchQueue queue("com.corvantis.tests.limited", c.maxQueueSize);
    HeldItems held;
    for (int i = 0; i < c.accepted + 2; ++i) queue.async(held.item());
    held.releaseAndWait(c.accepted);
    EXPECT_EQ(held.ran.load(), c.accepted);
    // Once the accepted work has wholly run (slots are given back after each block), freed
    // slots take work again.
    queue.queue()->sync([] {});
    queue.async(held.item());
    held.releaseAndWait(1);
    EXPECT_EQ(held.ran.load(), c.accepted + 1);
  }
}

TEST(LimitedDispatchQueue, RunsAcceptedItemsOneAtATimeInOrder) {
  LimitedDispatchQueue queue("com.corvantis.tests.limited.order", 10);
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;
  platform::DispatchSemaphore done(0);
  for (int i = 0; i < 10; ++i) {
    queue.async([&, i] {
      if (++running > 1) overlapped = true;
      std::this_thread::sleep_for(1ms);
      order.push_back(i);
      --running;
      done.signal();
    });
  }
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(done.wait(5s));
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(LimitedDispatchQueue, DelayedItemHoldsItsSlotUntilItHasRun) {
  auto clock = std::make_shared<platform::FakeClock>();
  platform::Clock::setCurrent(clock);
  {
    LimitedDispatchQueue queue("com.corvantis.tests.limited.after", 1);
    std::atomic<int> delayed{0};
    std::atomic<int> immediate{0};
    queue.asyncAfter(platform::dispatchNow() + 5s, [&] { ++delayed; });
    queue.async([&] { ++immediate; });                                  // no slot: dropped
    queue.asyncAfter(platform::dispatchNow() + 1s, [&] { ++delayed; });  // dropped too
    clock->advance(5s);
    EXPECT_EQ(delayed.load(), 1);
    queue.queue()->sync([] {});
    platform::DispatchSemaphore ran(0);
    queue.async([&] {
      ++immediate;
      ran.signal();
    });
    EXPECT_TRUE(ran.wait(5s));
    EXPECT_EQ(immediate.load(), 1);
    EXPECT_EQ(delayed.load(), 1);
  }
  platform::Clock::setCurrent(nullptr);
}

}  // namespace
}  // namespace corvantis
