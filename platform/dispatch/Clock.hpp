// Time source for asyncAfter and timers.
//
// Production code never touches this: DispatchQueue::asyncAfter and DispatchTimer schedule on
// Clock::current(), the system's monotonic clock. Tests install a FakeClock:
//
//   auto clock = std::make_shared<platform::FakeClock>();
//   platform::Clock::setCurrent(clock);          // before creating the timers under test
//   queue->asyncAfter(std::chrono::seconds(5), [] { ... });
//   clock->advance(std::chrono::seconds(5));     // runs everything due, in deadline order
//   platform::Clock::setCurrent(nullptr);        // back to the system clock
//
// Blocking waits (semaphores, groups, EventStream::next) always use real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class DispatchQueue;

// A point on the dispatch clock (the monotonic clock, or a FakeClock's own time line).
using DispatchTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  using TimePoint = DispatchTime;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;

  virtual TimePoint now() const = 0;

  // Runs `work` on `queue` once `deadline` has come. The returned id is never 0.
  virtual std::uint64_t schedule(TimePoint deadline, std::shared_ptr<DispatchQueue> queue,
                                 std::function<void()> work) = 0;
  // Drops a scheduled item that has not been handed to its queue yet; unknown ids are ignored.
  virtual void cancelScheduled(std::uint64_t id) = 0;

  // The clock new asyncAfter items and timers use; the system clock unless a test set another.
  static std::shared_ptr<Clock> current();
  // nullptr restores the system clock. Items already scheduled stay on the clock they were
  // scheduled on.
  static void setCurrent(std::shared_ptr<Clock> clock);
  static std::shared_ptr<Clock> system();
};

// Convenience: Clock::current()->now().
DispatchTime dispatchNow();

// A clock that moves only when told. advance() runs each due item synchronously on its queue
// (DispatchQueue::sync), earliest deadline first (ties in scheduling order), moving now() to
// each item's deadline as it goes, so that repeating timers fire once per period. Items
// scheduled while advancing are honoured if they fall inside the window. Items due already
// (a zero delay) wait for the next advance(); advance(0) runs them.
// Call advance() from a thread that is not running on any of the target serial queues.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{} + std::chrono::hours(24));
  ~FakeClock() override;

  TimePoint now() const override;
  std::uint64_t schedule(TimePoint deadline, std::shared_ptr<DispatchQueue> queue,
                         std::function<void()> work) override;
  void cancelScheduled(std::uint64_t id) override;

  void advance(Duration by);
  // Items waiting for their deadline.
  std::size_t pendingCount() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
