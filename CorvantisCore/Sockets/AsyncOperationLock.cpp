#include "CorvantisCore/Sockets/AsyncOperationLock.hpp"

#include <algorithm>

namespace corvantis {

bool AsyncOperationLock::lock(const platform::CancellationToken& token) {
  // Registered before the mutex is taken: a token already cancelled runs the callback at once.
  auto callback = token.onCancel([this] {
    std::lock_guard guard(mutex_);
    changed_.notify_all();
  });
  bool acquired = false;
  {
    std::unique_lock guard(mutex_);
    if (!isLocked_ && waiters_.empty()) {
      isLocked_ = true;
      acquired = true;
    } else {
      const auto ticket = nextTicket_++;
      waiters_.push_back(ticket);
      changed_.wait(guard, [&] { return token.isCancelled() || (!isLocked_ && waiters_.front() == ticket); });
      if (!isLocked_ && waiters_.front() == ticket) {
        waiters_.pop_front();
        isLocked_ = true;
        acquired = true;
      } else {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
        // The next waiter may be first now.
        changed_.notify_all();
      }
    }
  }
  if (callback != 0) token.removeOnCancel(callback);
  return acquired;
}

void AsyncOperationLock::unlock() {
  std::lock_guard guard(mutex_);
  isLocked_ = false;
  changed_.notify_all();
}

bool AsyncOperationLock::isLocked() const {
  std::lock_guard guard(mutex_);
  return isLocked_;
}

std::size_t AsyncOperationLock::waiterCount() const {
  std::lock_guard guard(mutex_);
  return waiters_.size();
}

}  // namespace corvantis
