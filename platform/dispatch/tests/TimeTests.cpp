#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/dispatch/DispatchTimer.hpp"
#include "platform/dispatch/DispatchWorkItem.hpp"

using namespace std::chrono_literals;
using platform::Clock;
using platform::DispatchQueue;
using platform::DispatchTimer;
using platform::DispatchWorkItem;
using platform::FakeClock;

namespace {

// Puts the process on a fake clock for one test and records what ran, in order.
class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::setCurrent(clock); }
  void TearDown() override { Clock::setCurrent(nullptr); }

  std::function<void()> record(std::string what) {
    return [this, what] {
      std::lock_guard lock(mutex);
      events.push_back(what + "@" + std::to_string(elapsedMs()));
    };
  }
  long elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count();
  }
  std::vector<std::string> takeEvents() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Clock::TimePoint start = clock->now();
  std::mutex mutex;
  std::vector<std::string> events;
};

}  // namespace

TEST_F(FakeClockTest, AsyncAfterFiresInDeadlineOrderAcrossQueues) {
  auto a = DispatchQueue::create("test.fake.a");
  auto b = DispatchQueue::create("test.fake.b", DispatchQueue::Attributes::concurrent);
  a->asyncAfter(300ms, record("a300"));
  b->asyncAfter(100ms, record("b100"));
  a->asyncAfter(200ms, record("a200"));
  b->asyncAfter(start + 200ms, record("b200"));  // same deadline: scheduling order
  a->asyncAfter(900ms, record("a900"));
  clock->advance(250ms);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"b100@100", "a200@200", "b200@200"}));
  EXPECT_EQ(elapsedMs(), 250);
  clock->advance(100ms);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"a300@300"}));
  EXPECT_EQ(clock->pendingCount(), 1u);
}

TEST_F(FakeClockTest, ZeroDelayWaitsForTheNextAdvance) {
  auto queue = DispatchQueue::create("test.fake.zero");
  queue->asyncAfter(0ns, record("now"));
  EXPECT_TRUE(takeEvents().empty());
  clock->advance(0ns);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"now@0"}));
}

TEST_F(FakeClockTest, TimersFireOncePerPeriod) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    std::optional<std::chrono::milliseconds> interval;
    std::vector<std::string> expected;  // over 350 ms
  };
  const std::vector<Case> cases = {
      {"one-shot", 100ms, std::nullopt, {"t@100"}},
      {"repeating", 100ms, 100ms, {"t@100", "t@200", "t@300"}},
      {"at once, then repeating", 0ms, 150ms, {"t@0", "t@150", "t@300"}},
  };
  auto queue = DispatchQueue::create("test.fake.timer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start = clock->now();
    auto timer = DispatchTimer::create(queue, record("t"));
    timer->schedule(c.delay, c.interval);
    clock->advance(350ms);
    timer->cancel();
    EXPECT_EQ(takeEvents(), c.expected);
    clock->advance(1s);
    EXPECT_TRUE(takeEvents().empty());
  }
}

TEST_F(FakeClockTest, RescheduleReplacesAndReleaseStops) {
  auto queue = DispatchQueue::create("test.fake.resched");
  auto timer = DispatchTimer::create(queue, record("t"));
  timer->schedule(100ms, 100ms);
  timer->schedule(250ms);
  clock->advance(300ms);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"t@250"}));

  start = clock->now();
  timer->schedule(50ms, 50ms);
  clock->advance(60ms);
  timer.reset();  // dropping the last reference stops it
  clock->advance(500ms);
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"t@50"}));
}

TEST_F(FakeClockTest, CancelledWorkItemNeverRuns) {
  auto queue = DispatchQueue::create("test.fake.item");
  auto kept = DispatchWorkItem::create(record("kept"));
  auto dropped = DispatchWorkItem::create(record("dropped"));
  queue->asyncAfter(100ms, kept);
  queue->asyncAfter(100ms, dropped);
  platform::DispatchSemaphore release(0);
  queue->async([&] { release.wait(); });  // keeps the queued copy from starting before cancel()
  queue->async(dropped);
  dropped->cancel();
  release.signal();
  EXPECT_TRUE(dropped->isCancelled());
  EXPECT_TRUE(dropped->wait(0ns));  // a cancelled item that never started counts as finished
  clock->advance(200ms);
  queue->sync([] {});
  EXPECT_EQ(takeEvents(), (std::vector<std::string>{"kept@100"}));
  EXPECT_TRUE(kept->wait(1s));
}

TEST(SystemClock, AsyncAfterWaitsAtLeastItsDelay) {
  auto queue = DispatchQueue::create("test.real.after");
  platform::DispatchSemaphore fired(0);
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ranAt;
  queue->asyncAfter(30ms, [&] {
    ranAt = std::chrono::steady_clock::now();
    fired.signal();
  });
  ASSERT_TRUE(fired.wait(5s));
  EXPECT_GE(ranAt - start, 30ms);
}

TEST(SystemClock, RepeatingTimerKeepsFiringUntilCancelled) {
  auto queue = DispatchQueue::create("test.real.timer");
  platform::DispatchSemaphore ticks(0);
  auto timer = DispatchTimer::create(queue, [&] { ticks.signal(); });
  timer->schedule(0ms, 5ms);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticks.wait(5s));
  timer->cancel();
  queue->sync([] {});
  while (ticks.tryWait()) {
  }
  EXPECT_FALSE(ticks.wait(50ms));
}

TEST(DispatchWorkItem, CancelAfterStartLetsItFinishAndNotifies) {
  auto queue = DispatchQueue::create("test.item.notify");
  platform::DispatchSemaphore started(0), proceed(0), notified(0);
  bool finished = false;
  auto item = DispatchWorkItem::create([&] {
    started.signal();
    proceed.wait();
    finished = true;
  });
  item->notify(queue, [&] { notified.signal(); });
  queue->async(item);
  ASSERT_TRUE(started.wait(5s));
  item->cancel();
  EXPECT_FALSE(item->wait(10ms));
  proceed.signal();
  item->wait();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(notified.wait(5s));
  item->perform();  // at most once
}
