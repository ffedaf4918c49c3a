#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchGroup.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"

using namespace std::chrono_literals;
using platform::DispatchGroup;
using platform::DispatchQueue;
using platform::DispatchSemaphore;

TEST(DispatchQueue, SerialQueueNeverRunsTwoBlocksAtOnceUnderLoad) {
  auto queue = DispatchQueue::create("test.serial.load");
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<int> order;  // guarded by the queue itself
  std::vector<int> perThreadLast(16, -1);
  bool perThreadInOrder = true;
  auto group = DispatchGroup::create();
  auto body = [&] {
    if (inside.fetch_add(1) != 0) ++overlaps;
    std::this_thread::yield();
    inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (i % 10 == 0) {
          queue->sync([&] { body(); order.push_back(t); });
        } else {
          queue->async(group, [&, t, i] {
            body();
            if (perThreadLast[t] >= i) perThreadInOrder = false;
            perThreadLast[t] = i;
            order.push_back(t);
          });
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(group->wait(20s));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(perThreadInOrder);  // each producer's blocks run in the order it queued them
  EXPECT_EQ(queue->syncResult([&] { return order.size(); }), 16u * 200u);
}

TEST(DispatchQueue, SyncRunsOnTheCallingThreadAfterEarlierWork) {
  auto queue = DispatchQueue::create("test.serial.sync");
  DispatchSemaphore release(0);
  std::vector<int> order;
  queue->async([&] {
    release.wait();
    order.push_back(1);
  });
  std::thread::id ranOn;
  std::thread waiter([&] {
    queue->sync([&] {
      ranOn = std::this_thread::get_id();
      order.push_back(2);
    });
  });
  std::this_thread::sleep_for(20ms);
  release.signal();
  std::thread::id waiterId = waiter.get_id();
  waiter.join();
  EXPECT_EQ(ranOn, waiterId);
  queue->async([&] { order.push_back(3); });
  queue->sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(DispatchQueue, SyncResultAndExceptionsReachTheCaller) {
  auto serial = DispatchQueue::create("test.serial.result");
  auto concurrent = DispatchQueue::create("test.concurrent.result", DispatchQueue::Attributes::concurrent);
  for (const auto& queue : {serial, concurrent}) {
    EXPECT_EQ(queue->syncResult([] { return std::string("value"); }), "value");
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // The queue is usable again after a throwing block.
    EXPECT_EQ(queue->syncResult([] { return 7; }), 7);
  }
}

TEST(DispatchQueue, ConcurrentQueueRunsBlocksInParallel) {
  auto queue = DispatchQueue::create("test.concurrent", DispatchQueue::Attributes::concurrent);
  // Both blocks must be running at once for either to get past the rendezvous.
  DispatchSemaphore first(0), second(0);
  auto group = DispatchGroup::create();
  std::atomic<bool> ok1{false}, ok2{false};
  queue->async(group, [&] { second.signal(); ok1 = first.wait(5s); });
  queue->async(group, [&] { first.signal(); ok2 = second.wait(5s); });
  ASSERT_TRUE(group->wait(10s));
  EXPECT_TRUE(ok1 && ok2);
}

TEST(DispatchQueue, WorkerThreadsCarryTheQueueLabel) {
  struct Case {
    std::string label;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{"short", "short"},
                                         {"com.corvantis.Tamberlyn.Keychain.queue", "com.corvantis.T"}}) {
    for (auto attributes : {DispatchQueue::Attributes::serial, DispatchQueue::Attributes::concurrent}) {
      auto queue = DispatchQueue::create(c.label, attributes);
      DispatchSemaphore done(0);
      std::string name;
      queue->async([&] {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        done.signal();
      });
      ASSERT_TRUE(done.wait(5s));
      EXPECT_EQ(name, c.expected);
    }
  }
}

TEST(DispatchQueue, CurrentQueueAndSpecificsFollowNestedSync) {
  static const platform::DispatchSpecificKey<std::string> key;
  auto outer = DispatchQueue::create("test.outer");
  auto inner = DispatchQueue::create("test.inner");
  outer->setSpecific(key, std::string("outer"));
  std::vector<std::string> seen;
  std::thread([&] {
    EXPECT_EQ(DispatchQueue::current(), nullptr);
    EXPECT_FALSE(DispatchQueue::getCurrentSpecific(key));
    outer->sync([&] {
      seen.push_back(DispatchQueue::getCurrentSpecific(key).value_or("-"));
      inner->sync([&] {
        EXPECT_EQ(DispatchQueue::current(), inner);
        seen.push_back(DispatchQueue::getCurrentSpecific(key).value_or("-"));
      });
      EXPECT_EQ(DispatchQueue::current(), outer);
    });
  }).join();
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "-"}));
  EXPECT_EQ(outer->getSpecific(key), "outer");
  outer->clearSpecific(key);
  EXPECT_FALSE(outer->getSpecific(key));
}

TEST(DispatchQueue, GlobalQueuesAreConcurrentAndShared) {
  EXPECT_EQ(DispatchQueue::global(), DispatchQueue::global(platform::QoS::defaultQoS));
  EXPECT_NE(DispatchQueue::global(platform::QoS::background), DispatchQueue::global(platform::QoS::utility));
  EXPECT_FALSE(DispatchQueue::global()->isSerial());
}

#ifndef NDEBUG
TEST(DispatchQueueDeathTest, SyncOntoTheRunningSerialQueueSaysSoInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = DispatchQueue::create("test.deadlock");
        queue->sync([&] { queue->sync([] {}); });
      },
      "sync onto serial queue \"test.deadlock\" from a block already running on it");
}
#endif

// Work still running while the process exits may ask for a global queue it never used before,
// after static objects are destroyed; under the sanitizers a label table torn down by then is
// a race and a use after free.
namespace {
std::atomic<bool> exiting{false};
std::atomic<bool> asking{false};
void letTheLateCallerIn() {
  exiting = true;
  while (!asking) std::this_thread::yield();
}
}  // namespace

TEST(DispatchQueueDeathTest, GlobalQueuesStillAnswerWhileTheProcessExits) {
  // A fresh process: the sanitizers watch a re-executed child, not a forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)DispatchQueue::global(platform::QoS::utility);
        // Runs at exit before whatever the first call made static is destroyed.
        std::atexit(letTheLateCallerIn);
        std::thread([] {
          while (!exiting) std::this_thread::yield();
          asking = true;
          (void)DispatchQueue::global(platform::QoS::background);
        }).detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
