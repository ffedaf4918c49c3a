#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/dispatch/EventStream.hpp"

using namespace std::chrono_literals;
using platform::CancellationToken;
using platform::EventStream;

namespace {
std::vector<int> drain(const EventStream<int>& stream) {
  std::vector<int> values;
  while (auto value = stream.next(std::chrono::steady_clock::now() + 1s)) values.push_back(*value);
  return values;
}
}  // namespace

TEST(EventStream, KeepsOnlyTheNewestN) {
  struct Case {
    std::size_t limit;
    std::vector<int> expected;
  };
  for (const auto& c : std::vector<Case>{{3, {3, 4, 5}}, {1, {5}}, {0, {}}, {EventStream<int>::unbounded, {1, 2, 3, 4, 5}}}) {
    SCOPED_TRACE(c.limit);
    EventStream<int> stream(c.limit);
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(stream.yield(i));
    stream.finish();
    EXPECT_FALSE(stream.yield(6));
    EXPECT_EQ(drain(stream), c.expected);  // buffered values survive finish()
  }
}

TEST(EventStream, BlockedNextReturnsAtFinish) {
  EventStream<int> stream(4);
  std::optional<int> result = 99;
  std::thread consumer([&] { result = stream.next(); });
  std::this_thread::sleep_for(20ms);
  stream.finish();
  consumer.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(stream.isFinished());
}

TEST(EventStream, ZeroLimitHandsValuesToAWaitingConsumer) {
  EventStream<int> stream(0);
  std::optional<int> result;
  std::atomic<bool> taken{false};
  std::thread consumer([&] {
    result = stream.next(std::chrono::steady_clock::now() + 5s);
    taken = true;
  });
  // Values yielded before the consumer waits are dropped; keep offering until one is taken.
  while (!taken) {
    stream.yield(7);
    std::this_thread::sleep_for(1ms);
  }
  consumer.join();
  EXPECT_EQ(result, 7);
  EXPECT_EQ(stream.bufferedCount(), 0u);
}

TEST(EventStream, NextStopsAtDeadlineOrCancellation) {
  EventStream<int> stream;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stream.next(start + 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  CancellationToken token;
  std::optional<int> result = 99;
  std::thread consumer([&] { result = stream.next(std::nullopt, token); });
  std::this_thread::sleep_for(20ms);
  token.cancel();
  consumer.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(stream.next(std::nullopt, token));  // cancelled already: returns at once
  EXPECT_FALSE(stream.isFinished());
}

TEST(EventStream, CallbackFormDeliversInOrderThenFinishes) {
  auto queue = platform::DispatchQueue::create("test.stream.callback");
  EventStream<int> stream;
  stream.yield(1);
  std::vector<int> values;  // touched only on the queue
  platform::DispatchSemaphore finished(0);
  stream.forEach(queue, [&](int v) { values.push_back(v); }, [&] { finished.signal(); });
  std::thread producer([&] {
    for (int i = 2; i <= 100; ++i) stream.yield(i);
    stream.finish();
  });
  producer.join();
  ASSERT_TRUE(finished.wait(5s));
  std::vector<int> expected;
  for (int i = 1; i <= 100; ++i) expected.push_back(i);
  EXPECT_EQ(queue->syncResult([&] { return values; }), expected);
  EXPECT_FALSE(finished.wait(20ms));  // onFinish runs once
}
