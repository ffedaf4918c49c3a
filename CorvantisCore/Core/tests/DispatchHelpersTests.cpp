#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"

namespace corvantis {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWarning = "Warning: syncOnMain called on main thread but not main dispatch queue.\n";

// GoogleTest runs tests on the process's first thread, which is the main thread.
TEST(SyncOnMain, OnTheMainQueueRunsInlineAndQuietly) {
  ASSERT_TRUE(platform::DispatchQueue::isMainThread());
  bool ran = false;
  ::testing::internal::CaptureStdout();
  syncOnMain([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // Nested calls run inline too.
  int depth = 0;
  syncOnMain([&] { syncOnMain([&] { depth = 2; }); });
  EXPECT_EQ(depth, 2);
}

TEST(SyncOnMain, FromABackgroundThreadWaitsForTheMainThread) {
  std::atomic<bool> ranOnMain{false};
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    syncOnMain([&] { ranOnMain = platform::DispatchQueue::isMainThread(); });
    // The block has run by the time the call returns.
    returned = ranOnMain.load();
  });
  const bool done = platform::RunLoop::main().runUntil([&] { return returned.load(); }, 5s);
  worker.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(ranOnMain.load());
}

TEST(SyncOnMain, OnTheMainThreadInsideAnotherQueueWarnsAndRunsInline) {
  auto queue = platform::DispatchQueue::create("com.corvantis.tests.syncOnMain");
  bool ran = false;
  ::testing::internal::CaptureStdout();
  queue->sync([&] { syncOnMain([&] { ran = platform::DispatchQueue::isMainThread(); }); });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kWarning);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace corvantis
