// A counting semaphore.
//
//   platform::DispatchSemaphore slots(2);
//   if (slots.tryWait()) { ...; slots.signal(); }   // take a slot only if one is free now
//   bool got = slots.wait(std::chrono::milliseconds(500));
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(long value = 0);
  DispatchSemaphore(const DispatchSemaphore&) = delete;
  DispatchSemaphore& operator=(const DispatchSemaphore&) = delete;

  // Returns true when a waiting thread was woken.
  bool signal();
  void wait();
  // false when the timeout passed without a unit becoming free.
  bool wait(std::chrono::nanoseconds timeout);
  bool waitUntil(std::chrono::steady_clock::time_point deadline);
  // Takes a unit only if one is free at this instant.
  bool tryWait();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long value_;
  long waiters_ = 0;
};

}  // namespace platform
