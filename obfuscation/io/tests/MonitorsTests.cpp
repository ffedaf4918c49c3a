/*
 * Runs the parent watcher and the signal stream against the real test process, using its own pids
 * and signals it sends to itself. Results arrive from other threads, so each wait has a limit in
 * seconds and a hang becomes a failed check.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "obfuscation/io/Monitors.hpp"

namespace obfuscation {
namespace {

using namespace std::chrono_literals;

TEST(ParentProcessMonitor, NoticesAGoneParentAtOnceAndStaysQuietWhenCancelled) {
  std::atomic<int> calls = 0;
  // Not our parent: the first check fires, before any sleep of the hour-long interval.
  auto task = ParentProcessMonitor(getpid(), 3'600'000'000'000ull).start([&] { ++calls; });
  ASSERT_TRUE(task->wait(5s));
  EXPECT_EQ(calls, 1);

  // The real parent is alive, so the first check passes and the task sleeps for an hour. Only the
  // cancel can end it within five seconds.
  auto watching = ParentProcessMonitor(static_cast<std::int32_t>(getppid()), 3'600'000'000'000ull).start([&] { ++calls; });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(watching->isFinished());
  watching->cancel();
  ASSERT_TRUE(watching->wait(5s));
  EXPECT_EQ(calls, 1);
}

TEST(SignalMonitor, DeliversInterruptAndTerminateAsNumbers) {
  // The stream must exist before the first kill, as the default action of SIGTERM would end the
  // test process.
  auto signals = SignalMonitor::makeSignalStream();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(signals->stream().next(std::chrono::steady_clock::now() + 5s), SIGTERM);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(signals->stream().next(std::chrono::steady_clock::now() + 5s), SIGINT);
  signals->finish();
  EXPECT_EQ(signals->stream().next(std::chrono::steady_clock::now() + 1s), std::nullopt);
}

}  // namespace
}  // namespace obfuscation
