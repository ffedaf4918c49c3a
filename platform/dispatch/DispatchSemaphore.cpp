#include "platform/dispatch/DispatchSemaphore.hpp"

#include "platform/dispatch/internal/Threads.hpp"

namespace platform {

DispatchSemaphore::DispatchSemaphore(long value) : value_(value) {}

bool DispatchSemaphore::signal() {
  std::lock_guard lock(mutex_);
  ++value_;
  bool woke = waiters_ > 0;
  if (woke) changed_.notify_one();
  return woke;
}

void DispatchSemaphore::wait() {
  std::unique_lock lock(mutex_);
  ++waiters_;
  changed_.wait(lock, [this] { return value_ > 0; });
  --waiters_;
  --value_;
}

bool DispatchSemaphore::wait(std::chrono::nanoseconds timeout) {
  auto deadline = detail::deadlineAfter(timeout);
  if (!deadline) {
    wait();
    return true;
  }
  return waitUntil(*deadline);
}

bool DispatchSemaphore::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ++waiters_;
  bool got = changed_.wait_until(lock, deadline, [this] { return value_ > 0; });
  --waiters_;
  if (got) --value_;
  return got;
}

bool DispatchSemaphore::tryWait() {
  std::lock_guard lock(mutex_);
  if (value_ <= 0) return false;
  --value_;
  return true;
}

}  // namespace platform
