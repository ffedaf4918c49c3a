#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/dispatch/CancellationToken.hpp"
#include "platform/dispatch/DispatchGroup.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/dispatch/Task.hpp"

using namespace std::chrono_literals;
using platform::CancellationToken;
using platform::DispatchGroup;
using platform::DispatchQueue;
using platform::DispatchSemaphore;

TEST(DispatchSemaphore, TryWaitTakesOnlyFreeUnits) {
  DispatchSemaphore slots(2);
  EXPECT_TRUE(slots.tryWait());
  EXPECT_TRUE(slots.tryWait());
  EXPECT_FALSE(slots.tryWait());
  EXPECT_FALSE(slots.wait(20ms));
  EXPECT_FALSE(slots.signal());  // nobody waiting
  EXPECT_TRUE(slots.tryWait());
}

TEST(DispatchSemaphore, SignalWakesAWaiter) {
  DispatchSemaphore semaphore(0);
  std::atomic<bool> reportedWaiter{false};
  std::thread signaller([&] {
    std::this_thread::sleep_for(50ms);
    reportedWaiter = semaphore.signal();
  });
  EXPECT_TRUE(semaphore.wait(5s));
  signaller.join();
  EXPECT_TRUE(reportedWaiter);
  EXPECT_FALSE(semaphore.tryWait());  // the one unit went to the waiter
}

TEST(DispatchGroup, WaitAndNotifyFollowTheCount) {
  auto group = DispatchGroup::create();
  auto queue = DispatchQueue::create("test.group");
  DispatchSemaphore release(0), notified(0);
  queue->async(group, [&] { release.wait(); });
  group->enter();
  group->notify(queue, [&] { notified.signal(); });
  EXPECT_FALSE(group->wait(20ms));
  release.signal();
  EXPECT_FALSE(group->wait(20ms));  // the manual enter() is still open
  EXPECT_FALSE(notified.tryWait());
  group->leave();
  EXPECT_TRUE(group->wait(5s));
  EXPECT_TRUE(notified.wait(5s));
  // An empty group notifies at once.
  group->notify(queue, [&] { notified.signal(); });
  EXPECT_TRUE(notified.wait(5s));
}

TEST(CancellationToken, CallbacksRunOnceAndRemovedOnesNever) {
  CancellationToken token;
  int first = 0, removed = 0, late = 0;
  token.onCancel([&] { ++first; });
  auto id = token.onCancel([&] { ++removed; });
  token.removeOnCancel(id);
  EXPECT_FALSE(token.isCancelled());
  CancellationToken copy = token;
  copy.cancel();
  token.cancel();
  EXPECT_TRUE(token.isCancelled());
  EXPECT_EQ(token.onCancel([&] { ++late; }), 0u);  // already cancelled: runs at once
  EXPECT_EQ(first, 1);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(late, 1);

  const CancellationToken& none = CancellationToken::none();
  int never = 0;
  none.onCancel([&] { ++never; });
  none.cancel();
  EXPECT_FALSE(none.isCancelled());
  EXPECT_EQ(never, 0);
}

TEST(Task, CancelTripsTheTokenAndWaitSeesTheEnd) {
  std::atomic<int> loops{0};
  auto task = platform::Task::detached([&](const CancellationToken& token) {
    while (!token.isCancelled()) {
      ++loops;
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_FALSE(task->wait(20ms));
  EXPECT_FALSE(task->isFinished());
  task->cancel();
  EXPECT_TRUE(task->isCancelled());
  EXPECT_TRUE(task->wait(5s));
  EXPECT_TRUE(task->isFinished());
  EXPECT_GT(loops.load(), 0);
}

TEST(Waits, ForeverTimeoutsWaitInsteadOfOverflowing) {
  constexpr auto forever = std::chrono::nanoseconds::max();
  DispatchSemaphore semaphore(0);
  auto group = DispatchGroup::create();
  group->enter();
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    semaphore.signal();
    group->leave();
  });
  EXPECT_TRUE(semaphore.wait(forever));
  EXPECT_TRUE(group->wait(forever));
  releaser.join();
}
