#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "obfuscation/core/Tasks.hpp"
#include "obfuscation/core/VpnObfsError.hpp"

namespace obfuscation {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, SleepEndsEarlyOnCancellation) {
  platform::CancellationToken token;
  const auto started = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  EXPECT_THROW(sleepNanoseconds(UINT64_MAX, token), VpnObfsError);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_THROW(sleepNanoseconds(1, token), VpnObfsError);  // already cancelled
  sleepNanoseconds(1'000'000, platform::CancellationToken::none());
}

TEST(Tasks, ContinuationDeliversValueOrErrorAcrossThreads) {
  OneShotContinuation<int> value;
  std::thread resumer([&] { value.resume(7); });
  EXPECT_EQ(value.wait(), 7);
  resumer.join();
  OneShotContinuation<int> failure;
  failure.resume(std::make_exception_ptr(VpnObfsError::io("connection closed")));
  EXPECT_THROW(failure.wait(), VpnObfsError);
}

TEST(TasksDeathTest, SecondResumeIsCaught) {
  EXPECT_DEATH(
      {
        OneShotContinuation<int> continuation;
        continuation.resume(1);
        continuation.resume(2);
      },
      "resumed twice");
}

TEST(Tasks, FirstOfTwoGivesTheFirstAndLeavesTheOtherToTheCaller) {
  std::atomic<bool> slowSawCancel = false;
  auto race = FirstOfTwo<int>::start(
      [&](const platform::CancellationToken& token) {
        while (!token.isCancelled()) std::this_thread::sleep_for(1ms);
        slowSawCancel = true;
        return 0;
      },
      [](const platform::CancellationToken&) -> int { throw VpnObfsError::io("peer closed"); });
  const auto first = race.wait();
  EXPECT_EQ(first.index, 1);
  EXPECT_THROW(first.get(), VpnObfsError);
  EXPECT_FALSE(race.task(0)->isFinished());
  race.task(0)->cancel();
  race.task(0)->wait();
  EXPECT_TRUE(slowSawCancel);
  EXPECT_EQ(race.wait().index, 1);  // a later finisher does not replace the first
}

}  // namespace
}  // namespace obfuscation
