#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/dispatch/DispatchTimer.hpp"
#include "platform/dispatch/RunLoop.hpp"

using namespace std::chrono_literals;
using platform::DispatchQueue;
using platform::RunLoop;

TEST(MainQueue, SyncFromInsideMainQueueWorkRunsInline) {
  auto main = DispatchQueue::main();
  std::vector<int> order;
  bool done = false;
  main->async([&] {
    EXPECT_TRUE(DispatchQueue::isMainQueueCurrent());
    order.push_back(1);
    main->sync([&] { order.push_back(2); });
    order.push_back(3);
    done = true;
  });
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return done; }, 5s));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainQueue, SyncFromAnotherThreadRunsOnTheMainThread) {
  std::atomic<bool> finished{false};
  std::thread::id ranOn;
  int value = 0;
  std::thread worker([&] {
    EXPECT_FALSE(DispatchQueue::isMainQueueCurrent());
    value = DispatchQueue::main()->syncResult([&] {
      ranOn = std::this_thread::get_id();
      return 42;
    });
    finished = true;
  });
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return finished.load(); }, 5s));
  worker.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(value, 42);
}

TEST(MainQueue, NestedModalRunDrainsBlocksPostedFromOtherThreads) {
  auto main = DispatchQueue::main();
  std::vector<int> outside;  // touched only on the main thread
  std::atomic<bool> outerDone{false};
  main->async([&] {
    // A modal session inside main-queue work: workers post to the main queue and wait in
    // sync; without draining they would hang.
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
      workers.emplace_back([&, i] {
        DispatchQueue::main()->async([&, i] { outside.push_back(i); });
        DispatchQueue::main()->sync([&] { outside.push_back(100 + i); });
      });
    }
    int depthInside = 0;
    std::atomic<int> stopped{0};
    main->async([&] { depthInside = RunLoop::main().depth(); });
    std::thread stopper([&] {
      for (auto& worker : workers) worker.join();
      DispatchQueue::main()->async([&] {
        ++stopped;
        RunLoop::main().stop();
      });
    });
    RunLoop::main().run();  // nested: ends at the stopper's stop()
    stopper.join();
    EXPECT_EQ(stopped.load(), 1);
    EXPECT_EQ(depthInside, 2);
    outerDone = true;
  });
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return outerDone.load(); }, 10s));
  EXPECT_EQ(outside.size(), 8u);
}

TEST(MainQueue, TimersFireDuringNestedRun) {
  auto main = DispatchQueue::main();
  int fired = 0;
  bool done = false;
  auto timer = platform::DispatchTimer::create(main, [&] {
    if (++fired == 3) RunLoop::main().stop();
  });
  main->async([&] {
    timer->schedule(0ms, 5ms);
    RunLoop::main().run();
    timer->cancel();
    done = true;
  });
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return done; }, 5s));
  EXPECT_EQ(fired, 3);
}

TEST(MainQueue, RunUntilGivesUpAtItsTimeout) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunLoop::main().runUntil([] { return false; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(RunLoop::main().depth(), 0);
}
