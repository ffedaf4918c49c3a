/*
 * Checks the ordering and shutdown rules of a worker thread that runs closures one after another.
 * sync() blocks its caller until the closure has run, or runs it in place when called on the
 * worker itself, while async() only queues it. The tests use an empty sync() as a barrier: when it
 * returns, closures queued earlier by the same caller have run. After stopDispatch() closures are
 * dropped, and a sync() must return rather than wait for one that will not run.
 */
#include "Tamberlyn/Shell/DispatchThread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using tamberlyn::DispatchThread;
using namespace std::chrono_literals;

namespace {

// Bounded wait for the thread to leave its body.
bool finishes(const DispatchThread& thread)
{
    // 500 polls of 10 ms give about five seconds, so a body that does not end fails the test
    // instead of hanging it.
    for (int i = 0; i < 500 && !thread.isFinished(); ++i) std::this_thread::sleep_for(10ms);
    return thread.isFinished();
}

} // namespace

TEST(DispatchThread, NestedSyncRunsInlineAndNestedAsyncRunsAfterTheCurrentClosure)
{
    auto thread = DispatchThread::dispatchThread();
    std::vector<std::string> order;
    std::thread::id outer, inner, later;
    // The closures write to locals by reference, so the test must not leave this scope before the
    // nested async has run.
    thread->sync([&] {
        outer = std::this_thread::get_id();
        thread->async([&] {
            later = std::this_thread::get_id();
            order.push_back("async");
        });
        thread->sync([&] {
            inner = std::this_thread::get_id();
            order.push_back("nested sync");
        });
        order.push_back("outer end");
    });
    thread->sync([] {}); // the queued async has run once this returns
    EXPECT_EQ(order, (std::vector<std::string>{"nested sync", "outer end", "async"}));
    EXPECT_NE(outer, std::this_thread::get_id());
    EXPECT_EQ(inner, outer);
    EXPECT_EQ(later, outer);
    thread->stopDispatch();
}

TEST(DispatchThread, ClosuresFromSeveralThreadsRunOneAtATimeInOrderPerSender)
{
    auto thread = DispatchThread::dispatchThread();
    std::vector<int> seen; // touched only on the worker
    // Plain ints on purpose: they need no lock as long as closures do not overlap, which is the
    // property under test.
    int running = 0, overlaps = 0;
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < 50; ++i) {
                // Sender 2 at i = 7 gives 207, and 207 / 100 finds the sender again because i
                // stays below 100.
                auto work = [&, value = s * 100 + i] {
                    if (++running > 1) ++overlaps;
                    seen.push_back(value);
                    --running;
                };
                // Mixing both calls shows that a sender's sync does not overtake the async it
                // queued just before.
                if (i % 2) thread->async(work); else thread->sync(work);
            }
        });
    for (auto& sender : senders) sender.join();
    thread->sync([] {});
    EXPECT_EQ(overlaps, 0);
    ASSERT_EQ(seen.size(), 200u);
    for (int s = 0; s < 4; ++s) {
        int last = -1;
        for (int value : seen)
            if (value / 100 == s) {
                EXPECT_GT(value, last) << "sender " << s;
                last = value;
            }
    }
    thread->stopDispatch();
}

TEST(DispatchThread, StopEndsTheBodyAndLaterClosuresAreDroppedWithoutHanging)
{
    struct Case {
        const char* name;
        bool stopFromInside;
    };
    for (const auto& c : {Case{"stopped from another thread", false}, Case{"stopped from a closure on it", true}}) {
        auto thread = DispatchThread::dispatchThread();
        if (c.stopFromInside)
            thread->sync([&] { thread->stopDispatch(); });
        else
            thread->stopDispatch();
        EXPECT_TRUE(thread->isCancelled()) << c.name;
        EXPECT_TRUE(finishes(*thread)) << c.name;

        std::atomic<int> runs{0};
        thread->async([&] { ++runs; });
        thread->sync([&] { ++runs; }); // returns at once instead of waiting for ever
        thread->stopDispatch();        // a second stop is harmless
        EXPECT_EQ(runs, 0) << c.name;
    }
}

TEST(DispatchThread, SyncWaitingBehindAStopReturnsWithoutRunning)
{
    auto thread = DispatchThread::dispatchThread();
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    // Keeps the worker busy so that the stop and the waiter's sync can pile up behind it. The stop
    // is queued before the waiter starts, so the waiter's closure is dropped whichever way the
    // threads are scheduled.
    thread->async([&] {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    thread->async([&] { thread->stopDispatch(); });
    std::thread waiter([&] { thread->sync([&] { ++runs; }); });
    release = true;
    waiter.join(); // would hang if the dropped closure were waited for
    EXPECT_TRUE(finishes(*thread));
    EXPECT_EQ(runs, 0);
}
